// Support for tests that run other programs: a command run with a time
// bound, files read whole, and bounded waits on a condition. A wait that
// runs out is a test failure that names what it waited for.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tt {

struct Proc {
    int status = -1;  // exit status, or 128 + signal; -1 when it could not run or ran out of time
    bool timed_out = false;
    std::string out, err;
};

// The time a command run by the tests may take unless told otherwise.
constexpr int kRunTimeoutMs = 20000;

inline std::string command_text(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Runs argv without a shell, standard input from /dev/null. Output is read until the command has ended: a daemon it
// leaves behind (the tmux server) may keep the pipes open. A command still
// running after timeout_ms is killed and the test fails.
inline Proc run(const std::vector<std::string>& argv, const std::string& dir = "", int timeout_ms = kRunTimeoutMs) {
    Proc p;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe to run: " << command_text(argv);
        return p;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        ADD_FAILURE() << "no pipe to run: " << command_text(argv);
        return p;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        unsetenv("TMUX");
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "could not fork to run: " << command_text(argv);
        return p;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    bool ended = false;
    for (;;) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        poll(fds, 2, ended ? 0 : 20);
        bool got = false;
        for (int i = 0; i < 2; ++i) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fds[i].fd, buf, sizeof buf)) > 0) {
                (i == 0 ? p.out : p.err).append(buf, static_cast<size_t>(n));
                got = true;
            }
        }
        if (ended && !got) break;
        if (!ended && waitpid(pid, &st, WNOHANG) == pid) ended = true;
        if (std::chrono::steady_clock::now() > end) {
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                p.timed_out = true;
            }
            break;  // whatever else still writes to the pipes is not waited for
        }
    }
    close(out[0]);
    close(err[0]);
    if (p.timed_out) {
        ADD_FAILURE() << "timed out after " << timeout_ms << " ms waiting for the command to end: "
                      << command_text(argv);
        return p;
    }
    p.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return p;
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls cond at intervals of `every` for at most timeout_ms. When it never
// holds, the test fails with "timed out ... waiting for <what>".
inline bool wait_until(const std::function<bool()>& cond, const std::string& what, int timeout_ms = 10000,
                       std::chrono::microseconds every = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(every);
    }
    ADD_FAILURE() << "timed out after " << timeout_ms << " ms waiting for " << what;
    return false;
}

inline bool process_gone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // An orphan that nobody reaps: a zombie has ended too.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace tt
