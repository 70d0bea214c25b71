// Support for tests of the program on a real terminal: a tmux server of
// the test's own, keys sent to it, the screen read back (with its colours
// through colour_support.h), and the terminal checked after the program
// has gone. Every wait is bounded, and the server and the programs in its
// panes end with the test, however it ends.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/colour_support.h"
#include "support/process_support.h"

namespace tt {

inline bool tmux_available() { return run({"tmux", "-V"}).status == 0; }

inline const char* quendle_bin() { return std::getenv("QUENDLE_BIN"); }

inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> lines;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// One screen row, padded with blanks to 80 cells.
inline std::string row_text(const std::vector<std::string>& lines, size_t row) {
    std::string text = row < lines.size() ? lines[row] : "";
    const size_t n = utf8_cells(text).size();
    if (n < 80) text.append(80 - n, ' ');
    return text;
}

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// When the test process began (as near as its static initialisation).
inline const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// The tmux servers this process runs, for the deadline to end.
inline std::atomic<pid_t> g_tmux_servers[16];

inline void register_server(pid_t pid, bool add) {
    for (auto& slot : g_tmux_servers) {
        pid_t expected = add ? 0 : pid;
        if (slot.compare_exchange_strong(expected, add ? pid : 0)) return;
    }
}

// A test's own deadline, shorter than the timeout CTest gives it
// (QUENDLE_TEST_TIMEOUT seconds from the start of the process, as the
// build defines it): then the test fails with a message, its servers are
// killed (their panes' programs see the terminal hang up) and the process
// ends, before CTest kills it without a word.
inline void arm_test_deadline() {
#ifdef QUENDLE_TEST_TIMEOUT
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            constexpr int timeout = QUENDLE_TEST_TIMEOUT;
            constexpr int own = timeout - (timeout / 6 > 5 ? timeout / 6 : 5);
            std::this_thread::sleep_until(kProcessStart + std::chrono::seconds(own));
            const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
            char msg[400];
            const int n = std::snprintf(msg, sizeof msg,
                                        "\nFAILED: %s.%s ran past its own deadline of %d s (CTest's timeout is %d s);"
                                        " its tmux servers and their programs are ended\n",
                                        t ? t->test_suite_name() : "the test", t ? t->name() : "", own, timeout);
            std::fflush(stdout);  // what the test has printed so far
            if (n > 0 && write(2, msg, static_cast<size_t>(n)) < 0) {}
            for (auto& slot : g_tmux_servers)
                if (const pid_t pid = slot.load(); pid > 0) kill(pid, SIGKILL);
            _exit(1);
        }).detach();
    });
#endif
}

// A tmux server of our own with one 80 x 25 (or other) window running sh.
// The server runs in the foreground (-D) as a child of the test: CTest's
// timeout, which kills the test's whole process tree, ends it and the
// programs in its panes with the test, and a test process that dies
// without tearing down kills it as well (the parent-death signal).
class Tmux {
public:
    Tmux(int width, int height, const std::string& dir, const std::string& bin,
         const std::string& term = "xterm-256color", const std::string& locale = "C.UTF-8") {
        arm_test_deadline();
        static int counter = 0;
        // The time in the name keeps a server that some other run left
        // behind under a reused process id out of this test's way.
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        name_ = "quendle-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
                std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000000);
        if (!start_server()) return;
        std::string env = "env -i PATH=/usr/bin:/bin HOME='" + dir + "' TERM=" + term + " LC_ALL=" + locale + " ";
        for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char* v = std::getenv(var)) env += std::string(var) + "='" + v + "' ";
        // A library the test preloads into the program (slow_disk.h).
        if (const char* v = std::getenv("QUENDLE_TEST_PRELOAD")) env += "LD_PRELOAD='" + std::string(v) + "' ";
        if (const char* v = std::getenv("QUENDLE_SLOW_WRITE_US")) env += "QUENDLE_SLOW_WRITE_US=" + std::string(v) + " ";
        env += "Q='" + bin + "' PS1='$ ' sh";
        const Proc made = tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y",
                                std::to_string(height), "-c", dir, env});
        if (made.status != 0) {
            error_ = "new-session failed: " + made.err;
            return;
        }
        ok_ = true;
        tmux({"set-option", "-g", "status", "off"});
    }
    ~Tmux() {
        if (server_ <= 0) return;
        const std::string socket = tmux({"display-message", "-p", "#{socket_path}"}).out;
        run({"tmux", "-L", name_, "kill-server"});
        // The server is ours to reap; one that does not go is killed.
        int st;
        if (!wait_until([&] { return waitpid(server_, &st, WNOHANG) == server_; }, "the tmux server to end", 5000)) {
            kill(server_, SIGKILL);
            waitpid(server_, &st, 0);
        }
        register_server(server_, false);
        // The server leaves its socket file behind when it is killed.
        if (socket.size() > 1) std::remove(socket.substr(0, socket.size() - 1).c_str());
    }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
    bool ok() const { return ok_; }
    // Why the server or its session could not be made.
    const std::string& error() const { return error_; }

    Proc tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-u", "-L", name_});
        return run(args);
    }
    // Types a line into the shell.
    void type(const std::string& line) {
        tmux({"send-keys", "-t", "t", "-l", line});
        tmux({"send-keys", "-t", "t", "Enter"});
    }
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), names.begin(), names.end());
        tmux(args);
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
    Grid colours() { return parse_sgr(tmux({"capture-pane", "-p", "-e", "-t", "t"}).out); }
    std::string flags() {
        return tmux({"display-message", "-p", "-t", "t", "#{alternate_on} #{keypad_flag} #{cursor_flag}"}).out;
    }
    // Bytes sent to the pane that its program has not read yet (the input
    // queue of the pane's terminal), or -1 when that cannot be seen.
    long input_pending() {
        std::string tty = tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"}).out;
        if (!tty.empty() && tty.back() == '\n') tty.pop_back();
        const int fd = tty.empty() ? -1 : open(tty.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        int n = -1;
        const int got = ioctl(fd, FIONREAD, &n);
        close(fd);
        return got == 0 ? n : -1;
    }
    // Polls the screen until pred holds, at most timeout_ms; gives the last
    // screen. The caller asserts on the result (some waits are allowed to
    // run out).
    bool wait_for(const std::function<bool(const std::string&)>& pred, std::string* last = nullptr,
                  int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string s;
        for (;;) {
            s = screen();
            if (pred(s)) break;
            if (std::chrono::steady_clock::now() > end) {
                if (last) *last = s;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (last) *last = s;
        return true;
    }
    bool wait_text(const std::string& text, std::string* last = nullptr) {
        return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, last);
    }

private:
    // Starts the server and waits until it answers; a client command before
    // then would start a daemon of its own.
    bool start_server() {
        unsetenv("TMUX");
        const std::vector<std::string> argv = {"tmux", "-u", "-L", name_, "-D", "-f", "/dev/null"};
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t parent = getpid();
        server_ = fork();
        if (server_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (server_ < 0) {
            error_ = "could not fork the tmux server";
            return false;
        }
        register_server(server_, true);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int st;
            if (waitpid(server_, &st, WNOHANG) == server_) {
                register_server(server_, false);
                server_ = -1;
                error_ = "the tmux server ended at once";
                return false;
            }
            if (run({"tmux", "-L", name_, "list-sessions"}).status == 0) return true;
            if (std::chrono::steady_clock::now() > end) {
                error_ = "the tmux server did not answer within 10 s";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string name_;
    pid_t server_ = -1;
    bool ok_ = false;
    std::string error_;
};

inline const char* const kMarkerLine = "$ stty -g > before.stty; ulimit -c 0; echo MARKER-$((6*7))";
// Starts the program through a shell that records its process id. (An
// interactive shell drops the rest of a line whose job Ctrl-C ended, so
// the status is asked for on a line of its own.)
inline std::string launch_line(const std::string& archive) {
    return "sh -c 'echo $$ > q.pid; exec \"$Q\" " + archive + "'";
}
inline const char* const kStatusLine = "echo status=$?; stty -g > after.stty";

// The status the shell printed after the program, or -1.
inline int shown_status(const std::string& screen, const char* prefix = "status=") {
    for (const auto& line : split_lines(screen))
        if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + std::strlen(prefix));
    return -1;
}

// The shell prompts again: its last line that is not blank is "$".
inline bool at_prompt(const std::string& screen) {
    const auto lines = split_lines(screen);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!it->empty()) return *it == "$";
    return false;
}

class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        if (!quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
        if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
        char tmpl[] = "/tmp/quendle-term-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/src");
        std::ofstream(dir_ + "/readme.txt") << "Quendle test\n";                // 13 bytes
        std::ofstream(dir_ + "/src/main.c") << "int main(void) { return 0; }\n";  // 29 bytes
        const Proc tar = run({"tar", "--format=gnu", "-cf", "demo.tar", "readme.txt", "src/main.c"}, dir_);
        ASSERT_EQ(tar.status, 0) << tar.err;
    }
    void TearDown() override {
        tmux_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    // A shell in tmux that has printed the marker, then the program on its
    // main screen.
    Tmux& start(int width = 80, int height = 25, const std::string& archive = "demo.tar",
                const std::string& term = "xterm-256color", const std::string& locale = "C.UTF-8") {
        archive_ = archive;
        return start_line(launch_line(archive), width, height, term, locale);
    }
    // A shell in tmux that has printed the marker, `before` has its say,
    // then `line` is typed into it (the program started the way
    // launch_line() does it, with extras).
    Tmux& start_line(const std::string& line, int width = 80, int height = 25,
                     const std::string& term = "xterm-256color", const std::string& locale = "C.UTF-8",
                     const std::function<void(Tmux&)>& before = {}) {
        marked_shell(width, height, term, locale);
        if (before) before(*tmux_);
        tmux_->type(line);
        return *tmux_;
    }
    // A fresh shell in tmux that has printed the marker, so that what is
    // read afterwards is what came after it; the files that earlier runs'
    // shells wrote are gone.
    Tmux& marked_shell(int width = 80, int height = 25, const std::string& term = "xterm-256color",
                       const std::string& locale = "C.UTF-8") {
        tmux_.reset();
        for (const char* f : {"q.pid", "before.stty", "after.stty", "bg.stty", "resumed.stty"})
            std::filesystem::remove(dir_ + "/" + f);
        tmux_ = std::make_unique<Tmux>(width, height, dir_, quendle_bin(), term, locale);
        EXPECT_TRUE(tmux_->ok()) << tmux_->error();
        std::string s;
        EXPECT_TRUE(tmux_->wait_for(at_prompt, &s)) << "timed out waiting for the shell's first prompt\n" << s;
        tmux_->type(kMarkerLine + 2);
        EXPECT_TRUE(tmux_->wait_for([](const std::string& t) { return t.find("\nMARKER-42\n") != std::string::npos; }, &s)) << s;
        return *tmux_;
    }
    bool wait_main_screen(std::string* s) {
        const std::string title = " QUENDLE:" + archive_;
        return tmux_->wait_for(
            [&](const std::string& t) { return t.rfind(title, 0) == 0 && t.find("10Quit") != std::string::npos; }, s);
    }
    // Once the program has gone and the shell prompts: the status it ended
    // with, and the terminal's modes written to after.stty.
    int status_after_exit(std::string* s) {
        if (!tmux_->wait_for([](const std::string& x) { return at_prompt(x) && x.find("QUENDLE:") == std::string::npos; }, s)) {
            ADD_FAILURE() << "timed out waiting for the shell's prompt after the program";
            return -1;
        }
        tmux_->type(kStatusLine);
        if (!tmux_->wait_for([](const std::string& x) { return shown_status(x) >= 0; }, s)) {
            ADD_FAILURE() << "timed out waiting for the shell to print the program's status";
            return -1;
        }
        return shown_status(*s);
    }
    // The program's process id once its main screen is up, or 0 (the test
    // then failed, with the screen in *s).
    pid_t main_screen_pid(std::string* s) {
        if (!wait_main_screen(s)) {
            ADD_FAILURE() << "timed out waiting for the main screen\n" << *s;
            return 0;
        }
        return program_pid();
    }
    // The process id the launch line wrote to q.pid (bounded wait), or 0.
    pid_t program_pid() {
        std::string pid;
        wait_until([&] { return !(pid = slurp(dir_ + "/q.pid")).empty(); }, "the program's process id in q.pid");
        return static_cast<pid_t>(std::atoi(pid.c_str()));
    }
    // After the program: the shell's earlier lines are back, the terminal's
    // modes are as before, and it is out of the program's screen modes.
    void expect_terminal_back(const std::string& screen, const std::string& modes_file = "after.stty") {
        const auto lines = split_lines(screen);
        ASSERT_GE(lines.size(), 2u) << screen;
        EXPECT_EQ(lines[0], kMarkerLine) << screen;
        EXPECT_EQ(lines[1], "MARKER-42") << screen;
        EXPECT_EQ(screen.find("QUENDLE:"), std::string::npos) << screen;
        std::string after;
        wait_until([&] { return !(after = slurp(dir_ + "/" + modes_file)).empty(); },
                   "the terminal's modes in " + modes_file);
        EXPECT_EQ(after, slurp(dir_ + "/before.stty"));
        EXPECT_EQ(tmux_->flags(), "0 0 1\n") << "alternate screen, keypad transmit, cursor shown";
    }

    std::string dir_;
    std::string archive_ = "demo.tar";
    std::unique_ptr<Tmux> tmux_;
};

}  // namespace tt
