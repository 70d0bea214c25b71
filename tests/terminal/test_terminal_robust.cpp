// The program on a real terminal against what can go wrong around it:
// every signal that ends a process, a file-size limit, a terminal that
// cannot show the screen or is too small for it, keys typed while it is
// busy, and hostile bytes in its argument.
#include "support/slow_disk.h"
#include "support/support.h"
#include "support/tmux_support.h"

namespace fs = std::filesystem;

namespace {

using namespace tt;

// Bytes the process has read so far (rchar of /proc/PID/io), or -1.
long long bytes_read(pid_t pid) {
    const std::string io = slurp("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// Polls until the process has read at least target bytes in all
// (bounded; a failure names what was waited for).
bool wait_bytes_read(pid_t pid, long long target, const std::string& what) {
    return wait_until([&] { return bytes_read(pid) >= target; }, what, 10000, std::chrono::microseconds(200));
}

class Robust : public Terminal {
protected:
    // The terminal's modes the shell wrote to after.stty (bounded wait).
    std::string modes_after() {
        std::string after;
        wait_until([&] { return !(after = slurp(dir_ + "/after.stty")).empty(); }, "the terminal's modes in after.stty");
        return after;
    }

    // An archive of one member of `size` bytes whose data is a hole (read
    // as zeros without taking room), then a small one.
    void sparse_archive(const std::string& name, const std::string& member, uint64_t size) {
        const std::string h = qt::tar_header(member, size) + qt::tar_header("after.txt", 0);
        const int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const off_t data_end = static_cast<off_t>(512 + (size + 511) / 512 * 512);
        ASSERT_EQ(::pwrite(fd, h.data(), 512, 0), 512);
        ASSERT_EQ(::pwrite(fd, h.data() + 512, 512, data_end), 512);
        ASSERT_EQ(::ftruncate(fd, data_end + 512 + 1024), 0);
        ::close(fd);
    }
};

// Every signal that ends a process: on the main screen and while a member
// is copied, the program ends by that very signal and the terminal is as
// it was (modes, main screen, cursor shown, keypad local).
TEST_F(Robust, EverySignalThatEndsTheProcessGivesTheTerminalBack) {
    if (bytes_read(getpid()) < 0) GTEST_SKIP() << "/proc/PID/io is not available: no way to time the signals";
    constexpr uint64_t kBig = 384ull << 20;
    sparse_archive("big.tar", "big.bin", kBig);
    struct Sig {
        const char* name;
        int sig;
    };
    const Sig sigs[] = {
        {"SIGXCPU", SIGXCPU}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},   {"SIGALRM", SIGALRM},   {"SIGVTALRM", SIGVTALRM},
        {"SIGPROF", SIGPROF}, {"SIGSYS", SIGSYS},   {"SIGRTMIN", SIGRTMIN}, {"SIGRTMAX", SIGRTMAX}, {"SIGTERM", SIGTERM},
    };
    for (const bool extracting : {false, true}) {
        for (const Sig& c : sigs) {
            SCOPED_TRACE(std::string(c.name) + (extracting ? " while a member is copied" : " on the main screen"));
            fs::remove(dir_ + "/BIG.BIN");
            Tmux& t = start(80, 25, "big.tar");
            std::string s;
            const pid_t pid = main_screen_pid(&s);
            ASSERT_GT(pid, 0);
            if (extracting) {
                // Once 4 MiB of the member are read, 380 MiB are still to go.
                const long long before = bytes_read(pid);
                t.keys({"F4"});
                ASSERT_TRUE(wait_bytes_read(pid, before + (4 << 20), "the copy of big.bin to begin"));
            }
            ASSERT_EQ(kill(pid, c.sig), 0);
            EXPECT_EQ(status_after_exit(&s), 128 + c.sig) << s;
            expect_terminal_back(s);
            // The copy cut short leaves nothing: no temporary, no BIG.BIN.
            for (const auto& e : fs::directory_iterator(dir_))
                EXPECT_NE(e.path().filename().string().rfind(".quendle-", 0), 0u) << e.path();
            EXPECT_FALSE(fs::exists(dir_ + "/BIG.BIN"));
            EXPECT_TRUE(process_gone(pid));
            if (!process_gone(pid)) kill(pid, SIGKILL);
            if (HasFailure()) return;
        }
    }
}

// A file-size limit below a member's size: the write fails with "Disk
// write error.", the next member is still extracted, and the program and
// the terminal come through.
TEST_F(Robust, FileSizeLimitIsAWriteError) {
    std::string tar = qt::tar_member("big.bin", std::string(200 * 1024, 'b'));
    tar += qt::tar_member("next.txt", "after the limit\n");
    qt::write_file(dir_ + "/lim.tar", tar + qt::tar_end());
    // 100 blocks of 512 bytes: 51200 bytes a file.
    Tmux& t = start_line("sh -c 'ulimit -f 100; echo $$ > q.pid; exec \"$Q\" lim.tar'");
    archive_ = "lim.tar";
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"KP+", "F4"});
    ASSERT_TRUE(t.wait_text("Disk write error.", &s)) << s;
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return x.find("Disk write error.") == std::string::npos &&
                                                             x.find("Extracting") == std::string::npos; }, &s))
        << s;
    EXPECT_EQ(slurp(dir_ + "/NEXT.TXT"), "after the limit\n");
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

// A terminal that cannot place the cursor is refused before anything is
// drawn: a message, status 1, the terminal as it was.
TEST_F(Robust, TerminalWithoutCursorAddressingIsRefused) {
    for (const char* term : {"dumb"}) {
        SCOPED_TRACE(term);
        Tmux& t = start(80, 25, "demo.tar", term);
        std::string s;
        EXPECT_EQ(status_after_exit(&s), 1) << s;
        EXPECT_NE(s.find(std::string("quendle: the terminal type '") + term + "' cannot place the cursor"),
                  std::string::npos)
            << s;
        expect_terminal_back(s);
        EXPECT_EQ(t.flags(), "0 0 1\n");
    }
}

// Keys typed while the too-small notice stands are dropped: after the
// resize nothing was extracted or selected, and keys act again.
TEST_F(Robust, KeysTypedOnTheSmallTerminalNoticeAreDropped) {
    Tmux& t = start(60, 20);
    std::string s;
    ASSERT_TRUE(t.wait_text("this one is 60 x 20", &s)) << s;
    const pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    const long long before = bytes_read(pid);
    if (before < 0) GTEST_SKIP() << "/proc/PID/io is not available: no way to see the keys read";
    // F4 (ESC O S), Enter, Insert (ESC [ 2 ~), grey + (ESC O k): 11 bytes.
    t.keys({"F4", "Enter", "Insert", "KP+"});
    ASSERT_TRUE(wait_bytes_read(pid, before + 11, "the program to read the keys"));
    t.tmux({"resize-window", "-t", "t", "-x", "80", "-y", "25"});
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
    EXPECT_EQ(s.find("selected files"), std::string::npos) << s;
    EXPECT_NE(row_text(split_lines(s), 22).find("readme.txt"), std::string::npos) << s;
    EXPECT_FALSE(fs::exists(dir_ + "/README.TXT"));
    EXPECT_FALSE(fs::exists(dir_ + "/SRC"));
    EXPECT_EQ(first_char_look(t.colours(), 3, 1), "1 0/7");  // the bar on the first entry, not selected
    // Now keys act.
    t.keys({"Insert"});
    ASSERT_TRUE(t.wait_text("13 bytes in 1 selected files.", &s)) << s;
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    // (tmux rewraps the shell's lines on the resize: only the modes are compared.)
    EXPECT_EQ(modes_after(), slurp(dir_ + "/before.stty"));
    EXPECT_EQ(t.flags(), "0 0 1\n") << "alternate screen, keypad transmit, cursor shown";
}

// Esc, then F10 a second later, typed while a member is copied: the
// message box after the copy takes the Esc, then F10 ends the program.
// Read together late they would be one key (Alt-F10) and the program
// would wait on.
TEST_F(Robust, KeysTypedWhileBusyKeepTheirMeaning) {
    constexpr size_t kBig = 8 * 1024 * 1024;
    qt::write_file(dir_ + "/BLOCKED", "a file where a directory would be");
    std::string tar = qt::tar_header("big.bin", kBig) + std::string(kBig, 'z');
    tar += qt::tar_member("blocked/x.txt", "cannot be written\n");
    qt::write_file(dir_ + "/busy.tar", tar + qt::tar_end());
    // Each write of the copy to the disk waits 40 ms: the 64 writes of the
    // large member last about 2.5 seconds.
    SlowDisk slow(40000);
    if (!slow.available()) GTEST_SKIP() << "QUENDLE_SLOW_DISK is not set";

    Tmux& t = start(80, 25, "busy.tar");
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"KP+", "F4"});
    ASSERT_TRUE(t.wait_text("BIG.BIN", &s)) << s;
    t.keys({"Escape"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    t.keys({"F10"});
    s = t.screen();
    EXPECT_NE(s.find("BIG.BIN"), std::string::npos) << "the copy was over before F10 was typed\n" << s;
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return x.find("Extracting") == std::string::npos; }, &s)) << s;
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
    EXPECT_TRUE(slurp(dir_ + "/BIG.BIN") == std::string(kBig, 'z'));
}

// The key strings of the terminal description are the terminal's own: on
// a VT100, ESC O x is F10 (elsewhere the keypad's 8), which quits.
TEST_F(Robust, KeyStringsOfTheTerminalDescriptionAreTaken) {
    Tmux& t = start(80, 25, "demo.tar", "vt100");
    std::string s;
    const pid_t pid = main_screen_pid(&s);
    ASSERT_GT(pid, 0);
    t.tmux({"send-keys", "-t", "t", "-H", "1b", "4f", "78"});
    // A VT100 has no screen of its own to leave: the program's cells stay
    // on the shell's, so its end is seen on the process.
    if (!wait_until([&] { return process_gone(pid); }, "F10 (ESC O x) to end the program")) {
        kill(pid, SIGKILL);
        return;
    }
    t.type(kStatusLine);
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return shown_status(x) >= 0; }, &s)) << s;
    EXPECT_EQ(shown_status(s), 0) << s;
    EXPECT_EQ(modes_after(), slurp(dir_ + "/before.stty"));
}

// ---- Stops, ignored signals, crashes and the handover ----

// The process's state letter in /proc/PID/stat ('T' stopped), or 0.
char process_state(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : 0;
}

class Stops : public Robust {
protected:
    // The pane's terminal set to the shell's modes from outside, as a shell
    // that keeps its modes does when a job stops (sh does not).
    void shell_modes_on_pane() {
        std::string tty = tmux_->tmux({"display-message", "-p", "-t", "t", "#{pane_tty}"}).out;
        std::string modes = slurp(dir_ + "/before.stty");
        for (std::string* v : {&tty, &modes})
            while (!v->empty() && v->back() == '\n') v->pop_back();
        ASSERT_FALSE(modes.empty());
        const Proc p = run({"stty", "-F", tty, modes});
        ASSERT_EQ(p.status, 0) << p.err;
    }
    // Stops the program with SIGSTOP and waits until it is stopped.
    void stop_without_notice(pid_t pid) {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return process_state(pid) == 'T'; }, "the program to stop"));
    }
};

// Stopped from outside, the terminal's modes set back to the shell's, then
// continued in the foreground: the program sets its own modes again and
// Esc quits. Also when the terminal is not its controlling one (a session
// of its own): no foreground group can be asked for, and it counts as in
// the foreground.
TEST_F(Stops, StoppedWithoutNoticeTakesItsModesAgainInTheForeground) {
    const struct {
        const char* name;
        const char* line;
        bool typed_fg;  // continued by the shell's fg, else by SIGCONT
    } cases[] = {
        {"a job of the shell, fg", "sh -c 'echo $$ > q.pid; exec \"$Q\" demo.tar'", true},
        {"a session of its own, SIGCONT", "setsid -w sh -c 'echo $$ > q.pid; exec \"$Q\" demo.tar'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tmux& t = start_line(c.line);
        std::string s;
        const pid_t pid = main_screen_pid(&s);
        ASSERT_GT(pid, 0);
        stop_without_notice(pid);
        shell_modes_on_pane();
        if (c.typed_fg) {
            t.type("fg");
            ASSERT_TRUE(wait_main_screen(&s)) << s;
        } else {
            ASSERT_EQ(kill(pid, SIGCONT), 0);
            ASSERT_TRUE(wait_until([&] { return process_state(pid) != 'T'; }, "the program to go on"));
        }
        t.keys({"Escape"});
        EXPECT_EQ(status_after_exit(&s), 0) << s;
        expect_terminal_back(s);
        if (!process_gone(pid)) kill(pid, SIGKILL);
        if (HasFailure()) return;
    }
}

// Stopped from outside and sent on in the background: the shell's modes
// stay as they are and the screen is not drawn over the shell's. Then fg
// brings the program back and Esc quits, the terminal given back in the
// modes seen at the start, also when the shell left the program's modes
// on the terminal all along (its lines then end with Ctrl-J). Or a signal
// ends it in the background: its screen is left all the same.
TEST_F(Stops, StoppedWithoutNoticeStaysOffTheTerminalInTheBackground) {
    const struct {
        const char* name;
        bool shell_sets_modes;
        bool ended_in_background;  // by SIGTERM, else fg and Esc
    } cases[] = {
        {"the shell's modes set, fg", true, false},
        {"the program's modes left on, fg", false, false},
        {"the shell's modes set, SIGTERM", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tmux& t = start();
        std::string s;
        const pid_t pid = main_screen_pid(&s);
        ASSERT_GT(pid, 0);
        stop_without_notice(pid);
        if (c.shell_sets_modes) shell_modes_on_pane();
        const auto type = [&](const std::string& line) {
            t.tmux({"send-keys", "-t", "t", "-l", line});
            t.keys({c.shell_sets_modes ? "Enter" : "C-j"});
        };
        type("printf '\\033[H\\033[2J'; bg; sleep 0.3; stty -g > bg.stty; echo bg=done");
        // (In the program's modes the line typed is not echoed, and a new
        // line does not go back to the first column.)
        ASSERT_TRUE(t.wait_text(c.shell_sets_modes ? "\nbg=done" : "bg=done", &s)) << s;
        EXPECT_EQ(s.find("QUENDLE:"), std::string::npos) << s;
        if (c.shell_sets_modes) {
            std::string bg;
            wait_until([&] { return !(bg = slurp(dir_ + "/bg.stty")).empty(); }, "the terminal's modes in bg.stty");
            EXPECT_EQ(bg, slurp(dir_ + "/before.stty"));
        }
        if (c.ended_in_background) {
            ASSERT_EQ(kill(pid, SIGTERM), 0);
            ASSERT_EQ(kill(pid, SIGCONT), 0);  // as a shell's kill does for a stopped job
            ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, "the program to end by SIGTERM"));
            ASSERT_TRUE(t.wait_for([](const std::string& x) { return x.find("QUENDLE:") == std::string::npos; }, &s));
            t.type("stty -g > after.stty");
            ASSERT_TRUE(t.wait_for(at_prompt, &s)) << s;
        } else {
            type("fg");
            ASSERT_TRUE(wait_main_screen(&s)) << s;
            ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
            t.keys({"Escape"});
            EXPECT_EQ(status_after_exit(&s), 0) << s;
        }
        expect_terminal_back(s);
        if (!process_gone(pid)) kill(pid, SIGKILL);
        if (HasFailure()) return;
    }
}

// A signal the starting shell ignores stays ignored: the program runs on,
// keys act, and Esc quits normally.
TEST_F(Robust, SignalTheShellIgnoresLeavesTheProgramRunning) {
    const struct {
        const char* name;
        int sig;
    } sigs[] = {{"USR1", SIGUSR1}, {"TERM", SIGTERM}};
    for (const auto& c : sigs) {
        SCOPED_TRACE(c.name);
        Tmux& t = start_line(std::string("trap '' ") + c.name + "; " + launch_line("demo.tar"));
        std::string s;
        const pid_t pid = main_screen_pid(&s);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, c.sig), 0);
        t.keys({"Insert"});
        ASSERT_TRUE(t.wait_text("13 bytes in 1 selected files.", &s)) << s;
        t.keys({"Escape"});
        EXPECT_EQ(status_after_exit(&s), 0) << s;
        expect_terminal_back(s);
        if (!process_gone(pid)) kill(pid, SIGKILL);
        if (HasFailure()) return;
    }
}

// A stack overflow, in the main thread or in a worker thread (keys of the
// tests' variant of the program), on the main screen or while a member is
// copied: the terminal is given back, the copy cut short leaves nothing,
// and the process ends by SIGSEGV.
TEST_F(Robust, StackOverflowGivesTheTerminalBack) {
#ifndef QUENDLE_FAULTING_BIN
    GTEST_SKIP() << "the tests' variant of the program is not built";
#else
    constexpr uint64_t kBig = 384ull << 20;
    sparse_archive("big.tar", "big.bin", kBig);
    for (const bool extracting : {false, true}) {
        for (const char* key : {"!", "@"}) {
            SCOPED_TRACE(std::string(key) == "!" ? "main thread" : "worker thread");
            SCOPED_TRACE(extracting ? "while a member is copied" : "on the main screen");
            Tmux& t = start_line(std::string("sh -c 'echo $$ > q.pid; exec ") + QUENDLE_FAULTING_BIN + " big.tar'");
            archive_ = "big.tar";
            std::string s;
            ASSERT_TRUE(wait_main_screen(&s)) << s;
            ASSERT_EQ(t.flags(), "1 1 0\n");
            const pid_t pid = program_pid();
            ASSERT_GT(pid, 0);
            if (extracting) {
                const long long before = bytes_read(pid);
                if (before < 0) GTEST_SKIP() << "/proc/PID/io is not available: no way to see the copy begin";
                t.keys({"F4"});
                ASSERT_TRUE(wait_bytes_read(pid, before + (4 << 20), "the copy of big.bin to begin"));
            }
            t.keys({"-l", key});
            EXPECT_EQ(status_after_exit(&s), 128 + SIGSEGV) << s;
            expect_terminal_back(s);
            for (const auto& e : fs::directory_iterator(dir_))
                EXPECT_NE(e.path().filename().string().rfind(".quendle-", 0), 0u) << e.path();
            EXPECT_FALSE(fs::exists(dir_ + "/BIG.BIN"));
            if (!process_gone(pid)) kill(pid, SIGKILL);
            if (HasFailure()) return;
        }
    }
#endif
}

// A signal that comes while the terminal changes hands (here right as it
// is set to the program's modes) waits until the way back is known: the
// program ends by it with the terminal as it was.
TEST_F(Robust, SignalDuringTheHandoverGivesTheTerminalBack) {
#ifndef QUENDLE_RAISE_ON_RAW_LIB
    GTEST_SKIP() << "the signal-raising library is not built";
#else
    start_line(std::string("sh -c 'echo $$ > q.pid; exec env LD_PRELOAD=") + QUENDLE_RAISE_ON_RAW_LIB +
               " QUENDLE_RAISE_ON_RAW=" + std::to_string(SIGTERM) +
               " ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0 \"$Q\" demo.tar'");
    std::string s;
    EXPECT_EQ(status_after_exit(&s), 128 + SIGTERM) << s;
    expect_terminal_back(s);
#endif
}

}  // namespace

// Without tmux: an argument's control bytes reach standard error escaped.
TEST(TerminalEntry, ArgumentIsEscapedOnStandardError) {
    if (!quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
    const std::string name = "x\x1b]0;owned\x07y\x1b[2Jz\xff.tar";
    const Proc p = run({quendle_bin(), name});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.find('\x1b'), std::string::npos) << p.err;
    EXPECT_EQ(p.err.find('\x07'), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("x\\x1b]0;owned\\x07y\\x1b[2Jz\\xff.tar"), std::string::npos) << p.err;
}
