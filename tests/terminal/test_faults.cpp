// Faults around the program on a real terminal: signals at pseudo-random
// moments (while the catalogue is read, while the list is browsed, while a
// large member is copied), and a FIFO at a member's name.
#include <linux/fs.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <random>
#include <set>

#include "app/state.h"
#include "dos/dos.h"
#include "pc/bios_keys.h"
#include "support/support.h"
#include "support/tmux_support.h"

namespace fs = std::filesystem;

namespace {

using namespace tt;

// ---- Signals on a real terminal ----

enum class Phase { Reading, Browsing, Extracting };

struct SignalCase {
    Phase phase;
    int sig;
};

const char* phase_name(Phase p) {
    return p == Phase::Reading ? "Reading" : p == Phase::Browsing ? "Browsing" : "Extracting";
}

void PrintTo(const SignalCase& c, std::ostream* os) { *os << phase_name(c.phase) << " " << strsignal(c.sig); }

std::string case_name(const ::testing::TestParamInfo<SignalCase>& info) {
    const char* sig = info.param.sig == SIGINT ? "SIGINT" : info.param.sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    return std::string(phase_name(info.param.phase)) + "_" + sig;
}

// The names in a directory.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Bytes the process has read so far (rchar of /proc/PID/io), or -1.
long long bytes_read(pid_t pid) {
    const std::string io = slurp("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// The seed of the moments: QUENDLE_FAULT_SEED, else a fixed one, so that
// a failure can be run again.
unsigned fault_seed() {
    const char* s = std::getenv("QUENDLE_FAULT_SEED");
    return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : 20261223u;
}

constexpr int kManyMembers = 40000;               // the reading stops at 32767 with "Too many files."
constexpr uint64_t kBigMember = 384ull << 20;     // a hole in a sparse archive
constexpr long long kReadEnd = 32767ll * 512;     // headers read up to the limit

class Signals : public Terminal, public ::testing::WithParamInterface<SignalCase> {
protected:
    void SetUp() override {
        Terminal::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (bytes_read(getpid()) < 0) GTEST_SKIP() << "/proc/PID/io is not available: no way to time the signals";
        std::string path = dir_ + "/t.tar";
        if (GetParam().phase == Phase::Extracting) {
            // One large member whose data is a hole; a link to /dev/null
            // stands at the member's DOS name and is to be replaced.
            shm_ = qt::sparse_dir("quendle-faults");
            if (!shm_.empty()) {
                path = shm_ + "/t.tar";
                fs::create_symlink(path, dir_ + "/t.tar");
            }
            const std::string h = qt::tar_header("big.bin", kBigMember) + qt::tar_header("after.txt", 0);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, h.data(), 512, 0), 512);
            ASSERT_EQ(::pwrite(fd, h.data() + 512, 512, static_cast<off_t>(512 + kBigMember)), 512);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(512 + kBigMember + 512 + 1024)), 0);
            ::close(fd);
            fs::create_symlink("/dev/null", dir_ + "/BIG.BIN");
        } else {
            const int n = GetParam().phase == Phase::Reading ? kManyMembers : 2000;
            const std::string first = qt::tar_header("m00000", 0);
            std::string all;
            all.reserve(static_cast<size_t>(n) * 512 + 1024);
            char name[16];
            for (int i = 0; i < n; ++i) {
                all += first;
                std::snprintf(name, sizeof name, "m%05d", i);
                std::memcpy(&all[all.size() - 512], name, 6);
            }
            all += qt::tar_end();
            qt::write_file(path, all);
        }
    }

    void TearDown() override {
        Terminal::TearDown();
        if (!shm_.empty()) fs::remove_all(shm_);
    }
    std::string shm_;

    // The program's process once the shell has become it (exec done).
    pid_t program_started() {
        const std::string bin = fs::canonical(quendle_bin()).string();
        pid_t pid = 0;
        const bool started = wait_until(
            [&] {
                if (pid == 0) pid = static_cast<pid_t>(std::atoi(slurp(dir_ + "/q.pid").c_str()));
                std::error_code ec;
                return pid > 0 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == bin;
            },
            "the shell in q.pid to become " + bin, 20000, std::chrono::microseconds(200));
        return started ? pid : 0;
    }

    // Sends sig as soon as the process has read `target` bytes in all;
    // returns the count last seen before, or -1 when the process ended or
    // stopped reading first.
    static long long signal_at_bytes(pid_t pid, long long target, int sig) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (long long got; (got = bytes_read(pid)) >= 0;) {
            if (got >= target) return kill(pid, sig) == 0 ? got : -1;
            if (std::chrono::steady_clock::now() > end) return -1;
        }
        return -1;
    }

    // Checks the way back after sig: the status it gives, the terminal as
    // before, no process left.
    void expect_ended_by(pid_t pid, int sig) {
        std::string s;
        EXPECT_EQ(status_after_exit(&s), 128 + sig) << s;
        expect_terminal_back(s);
        EXPECT_TRUE(process_gone(pid));
        if (!process_gone(pid)) kill(pid, SIGKILL);
    }
};

TEST_P(Signals, TerminalRestoredAndProgramGoneAtRandomMoments) {
    const SignalCase c = GetParam();
    const unsigned seed = fault_seed() + static_cast<unsigned>(c.phase) * 100 + static_cast<unsigned>(c.sig);
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QUENDLE_FAULT_SEED=" + std::to_string(fault_seed()) + ")");
    auto uniform = [&](long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); };

    enum class When { AtExec, BytesRead, AfterWait };
    struct Moment {
        When when;
        long long value;  // bytes read, or milliseconds
    };
    std::vector<Moment> moments;
    std::set<std::string> entries_before;
    switch (c.phase) {
        case Phase::Reading:
            moments.push_back({When::AtExec, 0});
            for (int i = 0; i < 6; ++i) moments.push_back({When::BytesRead, uniform(1 << 20, kReadEnd - (1 << 20))});
            moments.push_back({When::AfterWait, uniform(0, 30)});  // over "Too many files."
            break;
        case Phase::Browsing:
            for (int i = 0; i < 4; ++i) moments.push_back({When::AfterWait, uniform(0, 40)});  // after the keys
            break;
        case Phase::Extracting:
            for (int i = 0; i < 6; ++i)
                moments.push_back({When::BytesRead, uniform(4 << 20, static_cast<long long>(kBigMember * 5 / 6))});
            break;
    }
    // On a busy machine the reading can run past a moment before it is
    // seen; of those given in bytes at least one must fall inside.
    int inside = 0, by_bytes = 0;
    for (const Moment& m : moments) {
        SCOPED_TRACE(std::string(m.when == When::AtExec ? "at exec" : m.when == When::BytesRead ? "bytes read " : "ms ") +
                     std::to_string(m.value));
        start(80, 25, "t.tar");
        const pid_t pid = program_started();
        ASSERT_GT(pid, 0);
        std::string s;
        if (c.phase == Phase::Reading) {
            if (m.when == When::BytesRead) {
                const long long got = signal_at_bytes(pid, m.value, c.sig);
                ASSERT_GE(got, 0);
                ++by_bytes;
                if (got < kReadEnd) ++inside;
            } else {
                if (m.when == When::AfterWait) {
                    ASSERT_TRUE(tmux_->wait_text("Too many files.", &s)) << s;
                    std::this_thread::sleep_for(std::chrono::milliseconds(m.value));
                }
                ASSERT_EQ(kill(pid, c.sig), 0);
            }
        } else if (c.phase == Phase::Browsing) {
            ASSERT_TRUE(wait_main_screen(&s)) << s;
            tmux_->keys({"NPage", "NPage", "End", "Down", "PPage", "Insert", "Home", "Insert", "Up", "NPage", "F1",
                         "Enter", "KP+", "Down", "Down", "End"});
            // Keys the program has not read when it ends would go to the
            // shell and spoil the line that asks for its status.
            ASSERT_TRUE(wait_until([&] { return tmux_->input_pending() == 0; }, "the program to read the keys sent",
                                   20000, std::chrono::microseconds(200)));
            std::this_thread::sleep_for(std::chrono::milliseconds(m.value));
            ASSERT_EQ(kill(pid, c.sig), 0);
        } else {
            ASSERT_TRUE(wait_main_screen(&s)) << s;
            entries_before = entries(dir_);
            const long long before = bytes_read(pid);
            tmux_->keys({"F4"});
            const long long got = signal_at_bytes(pid, before + m.value, c.sig);
            ASSERT_GE(got, 0);
            ++by_bytes;
            if (got < before + static_cast<long long>(kBigMember)) ++inside;
        }
        expect_ended_by(pid, c.sig);
        if (c.phase == Phase::Extracting) {
            // The copy cut short leaves nothing: no temporary beside the old
            // BIG.BIN, which is still the link it was. A signal that came
            // only after the copy was done finds the whole member renamed
            // over the link: never a part of it.
            std::set<std::string> added = entries(dir_);
            for (const std::string& e : entries_before) added.erase(e);
            added.erase("after.stty");
            EXPECT_EQ(added, std::set<std::string>{});
            const std::string big = dir_ + "/BIG.BIN";
            if (fs::is_symlink(fs::symlink_status(big))) {
                EXPECT_EQ(fs::read_symlink(big), "/dev/null");
            } else {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(big))) << big;
                EXPECT_EQ(fs::file_size(big), kBigMember) << "a part of the member replaced the link";
            }
        }
        if (HasFailure()) return;  // one moment that fails is enough to look at
    }
    if (by_bytes > 0) {
        EXPECT_GE(inside, 1) << "no signal came while the "
                             << (c.phase == Phase::Reading ? "catalogue was read" : "member was copied");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Signals,
                         ::testing::Values(SignalCase{Phase::Reading, SIGINT}, SignalCase{Phase::Reading, SIGTERM},
                                           SignalCase{Phase::Reading, SIGHUP}, SignalCase{Phase::Browsing, SIGINT},
                                           SignalCase{Phase::Browsing, SIGTERM}, SignalCase{Phase::Browsing, SIGHUP},
                                           SignalCase{Phase::Extracting, SIGINT},
                                           SignalCase{Phase::Extracting, SIGTERM},
                                           SignalCase{Phase::Extracting, SIGHUP}),
                         case_name);

// A FIFO at a member's name is replaced by the member's file and never
// opened: its reader gets no byte, nothing is reported, the next member is
// extracted, and the program ends normally with the terminal given back.
class TerminalFaults : public Terminal {};

TEST_F(TerminalFaults, FifoAtTheNameReplacedNotOpened) {
    std::string data(1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    const std::string archive = qt::tar_member("pipe.dat", data) + qt::tar_member("next.txt", "after the pipe\n") +
                                qt::tar_end();
    qt::write_file(dir_ + "/p.tar", archive);
    ASSERT_EQ(mkfifo((dir_ + "/PIPE.DAT").c_str(), 0644), 0);
    const int fifo = open((dir_ + "/PIPE.DAT").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);

    Tmux& t = start(80, 25, "p.tar");
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"KP+", "F4"});
    wait_until([&] { return !slurp(dir_ + "/NEXT.TXT").empty(); }, "NEXT.TXT to be written", 20000);
    EXPECT_EQ(slurp(dir_ + "/NEXT.TXT"), "after the pipe\n");
    char buf[16];
    EXPECT_EQ(read(fifo, buf, sizeof buf), 0) << "the FIFO was opened for writing";
    close(fifo);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ + "/PIPE.DAT")));
    EXPECT_TRUE(slurp(dir_ + "/PIPE.DAT") == data);
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return x.find("Extracting") == std::string::npos; }, &s)) << s;
    EXPECT_EQ(s.find("Disk write error."), std::string::npos) << s;
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

}  // namespace
