// The I/O loops of base/: whole reads and writes over short and
// interrupted calls, and the count they give back at an error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
    return s;
}

std::atomic<int> g_alarms{0};
void count_alarm(int) { g_alarms.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

TEST(BaseIo, PreadAllReadsWholeOrRefusesPastTheEnd) {
    char path[] = "/tmp/quendle-base-io.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const std::string data = pattern(1000);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    struct Case {
        size_t n;
        int64_t at;
        bool ok;
    };
    const Case cases[] = {
        {1000, 0, true}, {1, 999, true}, {500, 250, true},
        {1001, 0, false},  // one byte past the end
        {1, 1000, false},  // at the end
        {0, 5000, true},   // nothing asked: nothing to fail
    };
    for (const Case& c : cases) {
        std::vector<char> got(c.n + 1, '#');
        EXPECT_EQ(base::pread_all(fd, got.data(), c.n, c.at), c.ok) << c.n << " at " << c.at;
        if (c.ok && c.n > 0) {
            EXPECT_EQ(std::string(got.data(), c.n), data.substr(static_cast<size_t>(c.at), c.n));
        }
    }
    EXPECT_EQ(base::pread_retrying(fd, path, 10, 995), 5);  // short at the end, as pread is
    close(fd);
}

// A pipe that fills: without waiting the write stops where the pipe is full
// and says how much went; with a slow reader and a timer interrupting the
// writer, every byte arrives, once and in order.
TEST(BaseIo, WriteAllGoesOnOverShortAndInterruptedWrites) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string big = pattern(4 << 20);  // well above a pipe's capacity
    errno = 0;
    const size_t went = base::write_all(p[1], big.data(), big.size());
    EXPECT_GT(went, 0u);
    EXPECT_LT(went, big.size());
    EXPECT_EQ(errno, EAGAIN);
    close(p[0]);
    close(p[1]);

    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = count_alarm;  // no SA_RESTART: a blocked write is cut short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    const std::string data = pattern(1 << 20);
    std::string got;
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the writer takes them
        char buf[4096];
        for (ssize_t r; (r = read(p[0], buf, sizeof buf)) != 0;) {
            if (r < 0) continue;
            got.append(buf, static_cast<size_t>(r));
            usleep(50);
        }
    });
    g_alarms = 0;
    itimerval every_ms = {{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    const size_t wrote = base::write_all(p[1], data.data(), data.size());
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    close(p[1]);
    reader.join();
    close(p[0]);
    sigaction(SIGALRM, &old_sa, nullptr);
    EXPECT_EQ(wrote, data.size());
    EXPECT_TRUE(got == data) << got.size() << " bytes arrived of " << data.size();
    EXPECT_GT(g_alarms.load(), 0) << "the timer never interrupted the write";
}
