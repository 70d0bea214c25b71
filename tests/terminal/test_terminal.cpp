// The program on a real terminal: tmux at 80 x 25, keys sent to it, the
// screen read back with its colours, and the terminal checked after the
// program has gone.
#include "support/slow_disk.h"
#include "support/tmux_support.h"

namespace {

using namespace tt;

TEST_F(Terminal, MainScreenTextAndColours) {
    Tmux& t = start();
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
    const auto lines = split_lines(s);
    EXPECT_EQ(row_text(lines, 0), std::string(" QUENDLE:demo.tar") + std::string(63, ' '));
    std::string header = "│   Size       MTime      T                       Name";
    header += std::string(79 - utf8_cells(header).size(), ' ') + "│";
    EXPECT_EQ(row_text(lines, 2), header);
    EXPECT_EQ(row_text(lines, 21), "│" + repeat("─", 78) + "│");
    EXPECT_EQ(row_text(lines, 24),
              "1Help   2       3View   4Extr   5ExCurD 6       7       8Delete 9       10Quit  ");
    EXPECT_NE(row_text(lines, 3).find("readme.txt"), std::string::npos) << s;

    const Grid g = t.colours();
    EXPECT_EQ(look(g, 0, 1), "Q 0/7");   // title bar black on grey
    EXPECT_EQ(look(g, 1, 0), "┌ 15/7");  // frame lit from the upper left
    EXPECT_EQ(look(g, 23, 0), "└ 15/7");
    EXPECT_EQ(look(g, 1, 79), "┐ 0/7");
    EXPECT_EQ(look(g, 23, 79), "┘ 0/7");
    EXPECT_EQ(look(g, 2, 4), "S 11/0");  // column header yellow on black
    EXPECT_EQ(look(g, 2, 50), "N 11/0");
    EXPECT_EQ(look(g, 21, 1), "─ 7/0");  // separator
    EXPECT_EQ(look(g, 24, 0), "1 7/0");  // key number
    EXPECT_EQ(look(g, 24, 1), "H 0/7");  // key label
    EXPECT_EQ(first_char_look(g, 3, 1), "1 0/7");  // highlight bar on the first entry (13 bytes)
    EXPECT_EQ(first_char_look(g, 4, 1), "2 7/0");  // the second entry (29 bytes)
    t.keys({"Escape"});
}

TEST_F(Terminal, HelpBoxOpensAndAKeyClosesIt) {
    Tmux& t = start();
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"F1"});
    // The box may reach the terminal in pieces: wait for all of it, its
    // first and last row.
    const auto box_drawn = [](const std::string& x) {
        const auto lines = split_lines(x);
        return x.find("Tar archive browser") != std::string::npos && x.find("Version 1.00") != std::string::npos &&
               utf8_cells(row_text(lines, 3))[4] == "┌" && utf8_cells(row_text(lines, 20))[74] == "┘";
    };
    ASSERT_TRUE(t.wait_for(box_drawn, &s)) << "timed out waiting for the whole help box\n" << s;
    EXPECT_EQ(look(t.colours(), 3, 4), "┌ 15/7");
    t.keys({"Enter"});
    // Gone, and the list drawn again where it was.
    ASSERT_TRUE(t.wait_for(
        [](const std::string& x) {
            return x.find("Tar archive browser") == std::string::npos &&
                   row_text(split_lines(x), 3).find("readme.txt") != std::string::npos;
        },
        &s))
        << "timed out waiting for the help box to go and the list to show again\n" << s;
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
}

TEST_F(Terminal, QuitKeysGiveTheTerminalBack) {
    for (const char* key : {"Escape", "F10"}) {
        SCOPED_TRACE(key);
        Tmux& t = start();
        std::string s;
        ASSERT_TRUE(wait_main_screen(&s)) << s;
        // Shift-F10 is a word of its own and does not quit.
        t.keys({"S-F10", "Down"});
        ASSERT_TRUE(t.wait_for([&](const std::string&) { return first_char_look(t.colours(), 4, 1) == "2 0/7"; }));
        t.keys({key});
        EXPECT_EQ(status_after_exit(&s), 0) << s;
        expect_terminal_back(s);
    }
}

TEST_F(Terminal, SignalsGiveTheTerminalBack) {
    struct Case {
        const char* name;
        const char* key;  // typed, or
        int sig;          // sent
        int status;
    };
    const Case cases[] = {
        {"Ctrl-C", "C-c", 0, 128 + SIGINT},
        {"SIGTERM", nullptr, SIGTERM, 128 + SIGTERM},
        {"SIGHUP", nullptr, SIGHUP, 128 + SIGHUP},
        {"SIGSEGV", nullptr, SIGSEGV, 128 + SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tmux& t = start();
        std::string s;
        const pid_t pid = main_screen_pid(&s);
        ASSERT_GT(pid, 0);
        if (c.key) t.keys({c.key});
        else kill(pid, c.sig);
        EXPECT_EQ(status_after_exit(&s), c.status) << s;
        expect_terminal_back(s);
        EXPECT_TRUE(process_gone(pid));
    }
}

TEST_F(Terminal, SmallWindowShowsANoticeUntilResized) {
    // One short of the screen in either direction, or in both.
    const struct { int width, height; } sizes[] = {{79, 24}, {80, 24}, {79, 25}};
    for (const auto& size : sizes) {
        const std::string shown = std::to_string(size.width) + " x " + std::to_string(size.height);
        SCOPED_TRACE(shown);
        Tmux& t = start(size.width, size.height);
        std::string s;
        ASSERT_TRUE(t.wait_text("this one is " + shown, &s)) << s;
        EXPECT_NE(s.find("at least 80 x 25"), std::string::npos) << s;
        EXPECT_EQ(s.find("QUENDLE:"), std::string::npos) << s;
        t.tmux({"resize-window", "-t", "t", "-x", "80", "-y", "25"});
        ASSERT_TRUE(wait_main_screen(&s)) << s;
        EXPECT_EQ(s.find("at least 80 x 25"), std::string::npos) << s;
        EXPECT_EQ(row_text(split_lines(s), 21), "│" + repeat("─", 78) + "│");
        t.keys({"Escape"});
        EXPECT_EQ(status_after_exit(&s), 0) << s;
    }
}

TEST_F(Terminal, SuspendAndResume) {
    Tmux& t = start();
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"C-z"});
    // The terminal's modes are taken while the program is stopped.
    EXPECT_EQ(status_after_exit(&s), 128 + SIGTSTP) << s;
    expect_terminal_back(s);
    // Continued in the background it leaves the terminal to the shell.
    t.type("bg; sleep 0.3; stty -g > bg.stty; echo bg=done");
    ASSERT_TRUE(t.wait_text("\nbg=done", &s)) << s;
    expect_terminal_back(s, "bg.stty");
    t.type("fg");
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
    EXPECT_EQ(row_text(split_lines(s), 21), "│" + repeat("─", 78) + "│");
    EXPECT_EQ(look(t.colours(), 2, 4), "S 11/0");
    EXPECT_EQ(t.flags(), "1 1 0\n");
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return at_prompt(x) && x.find("QUENDLE:") == std::string::npos; }, &s)) << s;
    t.type("echo done=$?; stty -g > resumed.stty");
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return shown_status(x, "done=") >= 0; }, &s)) << s;
    EXPECT_EQ(shown_status(s, "done="), 0) << s;
    expect_terminal_back(s, "resumed.stty");
}

// Modes the user set with stty while the program was suspended are the
// shell's from then on: they are the ones given back at the end, not the
// ones the program found at its start.
TEST_F(Terminal, ModesSetWhileSuspendedAreKept) {
    Tmux& t = start();
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"C-z"});
    EXPECT_EQ(status_after_exit(&s), 128 + SIGTSTP) << s;
    t.type("stty -echoe -echok; stty -g > changed.stty; echo changed=done");
    ASSERT_TRUE(t.wait_text("\nchanged=done", &s)) << s;
    const std::string changed = slurp(dir_ + "/changed.stty");
    ASSERT_FALSE(changed.empty());
    ASSERT_NE(changed, slurp(dir_ + "/before.stty"));
    t.type("fg");
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
    t.keys({"Escape"});
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return at_prompt(x) && x.find("QUENDLE:") == std::string::npos; }, &s)) << s;
    t.type("echo done=$?; stty -g > resumed.stty");
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return shown_status(x, "done=") >= 0; }, &s)) << s;
    EXPECT_EQ(shown_status(s, "done="), 0) << s;
    std::string after;
    wait_until([&] { return !(after = slurp(dir_ + "/resumed.stty")).empty(); }, "the terminal's modes in resumed.stty");
    EXPECT_EQ(after, changed);
    EXPECT_EQ(t.flags(), "0 0 1\n") << "alternate screen, keypad transmit, cursor shown";
}

TEST_F(Terminal, GreyPlusFromTheKeypadAndAltPlus) {
    Tmux& t = start();
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    // The very first key: keypad transmit mode is on from the start.
    t.keys({"KP+"});
    ASSERT_TRUE(t.wait_text("42 bytes in 2 selected files.", &s)) << s;
    const Grid g = t.colours();
    EXPECT_EQ(first_char_look(g, 3, 1), "1 12/0");  // selected, under the bar
    EXPECT_EQ(first_char_look(g, 4, 1), "2 15/0");  // selected
    t.keys({"Insert"});
    ASSERT_TRUE(t.wait_text("29 bytes in 1 selected files.", &s)) << s;
    // The main keyboard's '+' is another key word: it selects nothing.
    t.keys({"-l", "+"});
    t.keys({"Up"});
    ASSERT_TRUE(t.wait_for([&](const std::string&) { return first_char_look(t.colours(), 3, 1) == "1 0/7"; }));
    EXPECT_NE(t.screen().find("29 bytes in 1 selected files."), std::string::npos);
    t.keys({"M-+"});
    ASSERT_TRUE(t.wait_text("42 bytes in 2 selected files.", &s)) << s;
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
}

TEST_F(Terminal, EndsWhenTheTerminalGoesAway) {
    Tmux& t = start();
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"Escape"});
    ASSERT_EQ(status_after_exit(&s), 0) << s;
    // Ignoring SIGHUP (as under nohup) must not keep it running unseen.
    // (The leak checker of a sanitizer build stops the process to look at
    // it at exit; the hangup's SIGCONT cancels that stop and the checker
    // would wait for ever, so it stays off here.)
    t.type("rm -f q.pid; sh -c 'trap \"\" HUP; echo $$ > q.pid; exec env ASAN_OPTIONS=detect_leaks=0 \"$Q\" demo.tar'");
    const pid_t pid = main_screen_pid(&s);
    ASSERT_GT(pid, 0);
    t.tmux({"new-window", "-d", "-t", "t:9", "sleep 30"});  // keeps the server up
    t.tmux({"kill-window", "-t", "t:0"});
    const bool gone = wait_until([&] { return process_gone(pid); }, "the program to end with its terminal gone");
    EXPECT_TRUE(gone);
    if (!gone) kill(pid, SIGKILL);
}

// The list of a real GNU-format archive as the user sees it: rows, the
// highlight bar, selection with Insert and grey +, the status line.
TEST_F(Terminal, ListRowsNavigationAndSelection) {
    // 24 members with a dot and one without; 04:05 UTC is 23:05 of the day
    // before in the default zone (5 hours west, no daylight saving in February).
    std::filesystem::create_directories(dir_ + "/list/sub");
    std::vector<std::string> names;
    for (int i = 1; i <= 24; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "sub/f%02d.txt", i);
        std::ofstream(dir_ + "/list/" + name) << std::string(static_cast<size_t>(i * 100), 'x');
        names.push_back(name);
    }
    std::ofstream(dir_ + "/list/NOEXT") << "no dot here";  // 11 bytes
    names.push_back("NOEXT");
    std::vector<std::string> cmd = {"tar", "--format=gnu", "--mtime=2001-02-03 04:05:06 UTC", "-C", "list",
                                    "-cf", "list.tar"};
    cmd.insert(cmd.end(), names.begin(), names.end());
    ASSERT_EQ(run(cmd, dir_).status, 0);

    Tmux& t = start(80, 25, "list.tar");
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("sub/f18.txt", &s)) << s;
    auto lines = split_lines(s);
    // A list row: window column 1 blank, the entry line from column 2, the
    // rest of the inside blank up to the frame.
    auto row = [](const std::string& line) { return "│ " + line + std::string(77 - line.size(), ' ') + "│"; };
    // Rows 4 to 21: the first 18 members, the 19th not shown.
    EXPECT_EQ(row_text(lines, 3), row("     100 02/02/01 23:05 0 sub/f01.txt"));
    EXPECT_EQ(row_text(lines, 20), row("    1800 02/02/01 23:05 0 sub/f18.txt"));
    EXPECT_EQ(s.find("sub/f19.txt"), std::string::npos) << s;
    // The status line shows the current member.
    EXPECT_EQ(row_text(lines, 22), row("     100 02/02/01 23:05 0 sub/f01.txt"));

    // Three rows down, then a page: the bar on the last row, then scrolling.
    t.keys({"Down", "Down", "Down"});
    ASSERT_TRUE(t.wait_for([&](const std::string&) { return first_char_look(t.colours(), 6, 1) == "4 0/7"; }));
    t.keys({"PPage", "NPage"});
    ASSERT_TRUE(t.wait_for([&](const std::string&) { return first_char_look(t.colours(), 20, 1) == "1 0/7"; }));
    t.keys({"NPage"});  // 7 members below: the last page, the bar on NOEXT
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return row_text(split_lines(x), 20).find("NOEXT") != std::string::npos; }, &s)) << s;
    lines = split_lines(s);
    EXPECT_NE(row_text(lines, 20).find("NOEXT"), std::string::npos) << s;
    EXPECT_NE(row_text(lines, 3).find("sub/f08.txt"), std::string::npos) << s;
    EXPECT_EQ(first_char_look(t.colours(), 20, 1), "1 0/7");

    // Insert selects the current member; the status line shows the totals.
    t.keys({"Insert"});
    ASSERT_TRUE(t.wait_text("11 bytes in 1 selected files.", &s)) << s;
    EXPECT_EQ(first_char_look(t.colours(), 20, 1), "1 12/0");  // selected under the bar
    // Grey + adds every name with a dot and keeps NOEXT.
    t.keys({"Home", "KP+"});
    ASSERT_TRUE(t.wait_text("30011 bytes in 25 selected files.", &s)) << s;
    const Grid g = t.colours();
    EXPECT_EQ(first_char_look(g, 3, 1), "1 12/0");
    EXPECT_EQ(first_char_look(g, 4, 1), "2 15/0");
    EXPECT_EQ(first_char_look(g, 22, 1), "3 11/0");  // the totals in yellow
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
}

// F4 on a real archive: the progress box while a large member is copied,
// then the files on disk. The copy goes to a slow disk, so it lasts long
// enough for the box to be seen.
TEST_F(Terminal, ExtractionShowsItsProgressAndWritesTheFiles) {
    std::filesystem::create_directories(dir_ + "/ex/docs");
    constexpr size_t kBig = 8 * 1024 * 1024 + 300;
    std::string pattern(4096, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 3);
    {
        std::ofstream big(dir_ + "/ex/big.bin", std::ios::binary);
        for (size_t done = 0; done < kBig; done += pattern.size())
            big.write(pattern.data(), static_cast<std::streamsize>(std::min(pattern.size(), kBig - done)));
    }
    std::ofstream(dir_ + "/ex/docs/read.me") << "read me first\n";
    ASSERT_EQ(run({"tar", "--format=gnu", "-C", "ex", "-cf", "ex.tar", "docs/read.me", "big.bin"}, dir_).status, 0);
    // Each write of the copy to the disk waits 100 ms: the 64 writes of the
    // large member last about six seconds, so the screen read just after the
    // box appears still shows the empty end of the track on a busy machine.
    SlowDisk slow(100000);
    if (!slow.available()) GTEST_SKIP() << "QUENDLE_SLOW_DISK is not set";

    Tmux& t = start(80, 25, "ex.tar");
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"KP+", "F4"});
    const bool seen = t.wait_for([](const std::string& x) { return x.find("BIG.BIN") != std::string::npos; }, &s);
    const Grid g = t.colours();
    // The bar grows over the track as the copy goes on.
    const bool grew = t.wait_for([&](const std::string&) { return look(t.colours(), 9, 32) == "  0/7"; });
    ASSERT_TRUE(seen) << s;
    auto lines = split_lines(s);
    // A box of 20 columns on screen columns 31 to 50, rows 5 to 11.
    EXPECT_EQ(utf8_cells(row_text(lines, 4))[30], "┌") << s;
    EXPECT_EQ(utf8_cells(row_text(lines, 10))[49], "┘") << s;
    EXPECT_NE(row_text(lines, 5).find("Extracting"), std::string::npos) << s;
    EXPECT_NE(row_text(lines, 6).find("big.bin"), std::string::npos) << s;
    EXPECT_NE(row_text(lines, 7).find("to"), std::string::npos) << s;
    EXPECT_EQ(look(g, 4, 30), "┌ 15/7");
    EXPECT_EQ(look(g, 6, 36), "b 11/0");  // the name in yellow
    EXPECT_EQ(look(g, 9, 47), "░ 7/0");   // the end of the empty track
    EXPECT_TRUE(grew);

    // The box goes before the status line is drawn again: the extraction
    // has ended once nothing is selected any more and the status line
    // shows the current member.
    ASSERT_TRUE(t.wait_for(
        [](const std::string& x) {
            return x.find("Extracting") == std::string::npos &&
                   row_text(split_lines(x), 22).find("docs/read.me") != std::string::npos;
        },
        &s, 30000))
        << "timed out waiting for the box to go and the status line to show the current member\n" << s;
    EXPECT_TRUE(slurp(dir_ + "/BIG.BIN") == slurp(dir_ + "/ex/big.bin"));
    EXPECT_EQ(slurp(dir_ + "/DOCS/READ.ME"), "read me first\n");
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
}

// Without tmux: what needs no terminal, and what is refused without one.
TEST(TerminalEntry, UsageNeedsNoTerminal) {
    if (!quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
    const Proc p = run({quendle_bin()});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out,
              "Quendle \xE2\x96\xA0 v1.00 \xE2\x96\xA0 tar archive browser and extractor\n\n"
              "Syntax: QUENDLE.EXE <filename>.TAR\n\n");
}

TEST(TerminalEntry, OutputThatIsNotATerminalIsRefused) {
    if (!quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
    const Proc p = run({quendle_bin(), "demo.tar"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err.find("not a terminal"), std::string::npos) << p.err;
}

}  // namespace
