// The test support itself: commands run with a time bound, bounded waits
// that fail with what they waited for, and the terminal colour parser.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include "support/golden.h"
#include "support/hostile_support.h"
#include "support/tmux_support.h"

std::string second_unit_look(const std::string& text);  // support_second_unit.cpp

namespace {

using namespace tt;

TEST(Support, RunGivesOutputErrorsAndStatus) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out, err;
    } cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
        {{"sh", "-c", "cat; pwd"}, 0, "/\n", ""},  // input is /dev/null; the directory given
        {{"/nonexistent/quendle-test-command"}, 127, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(command_text(c.argv));
        const Proc p = run(c.argv, "/");
        EXPECT_EQ(p.status, c.status);
        EXPECT_FALSE(p.timed_out);
        EXPECT_EQ(p.out, c.out);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(Support, RunStopsACommandThatOutlivesItsBound) {
    Proc p;
    EXPECT_NONFATAL_FAILURE(p = run({"sh", "-c", "echo begun; exec sleep 60"}, "", 300),
                            "timed out after 300 ms waiting for the command to end: sh -c echo begun; exec sleep 60");
    EXPECT_TRUE(p.timed_out);
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.out, "begun\n");
}

TEST(Support, WaitUntilFailsNamingWhatItWaitedFor) {
    int polls = 0;
    EXPECT_TRUE(wait_until([&] { return ++polls == 3; }, "the third poll", 10000, std::chrono::milliseconds(1)));
    EXPECT_EQ(polls, 3);
    bool result = true;
    EXPECT_NONFATAL_FAILURE(result = wait_until([] { return false; }, "a condition that never holds", 50),
                            "timed out after 50 ms waiting for a condition that never holds");
    EXPECT_FALSE(result);
}

TEST(Support, ColourParserReadsSgrAndLineDrawing) {
    const Grid g = parse_sgr("\x1b[1;33;44mA\x1b[0mB\x1b[38;5;200;48;5;17mC\x1b[39;49mD\n\x0eqx\x0f" "é\x1b[97;100mE");
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(look(g, 0, 0), "A 3/4");
    EXPECT_EQ(pc_look(g, 0, 0), "A 11/4");  // bold yellow is the PC's bright yellow
    EXPECT_EQ(look(g, 0, 1), "B -1/-1");
    EXPECT_EQ(look(g, 0, 2), "C 200/17");
    EXPECT_EQ(look(g, 0, 3), "D -1/-1");
    EXPECT_EQ(look(g, 0, 4), "(none)");
    EXPECT_EQ(pc_look(g, 1, 0), "─ -1/-1");
    EXPECT_EQ(pc_look(g, 1, 1), "│ -1/-1");
    EXPECT_EQ(pc_look(g, 1, 2), "é -1/-1");  // after SI: not the line-drawing set
    EXPECT_EQ(look(g, 1, 3), "E 15/8");
    EXPECT_EQ(first_char_look(parse_sgr("   \x1b[31mx"), 0, 0), "x 1/-1");
    EXPECT_EQ(utf8_cells("a┌é"), (std::vector<std::string>{"a", "┌", "é"}));
    EXPECT_EQ(second_unit_look("\x1b[32mZ"), "Z 2/-1");
}

TEST(Support, ColourParserReadsFixedAndDirectColours) {
    // Fixed entries and direct colour near a VGA value read as the palette
    // entry of that PC colour; the theme's own entries only in look().
    const Grid g = parse_sgr("\x1b[38;5;231;48;5;248mA\x1b[38;2;170;85;0;48;2;0;0;171mB\x1b[38;5;7mC"
                             "\x1b[38;2;120;120;120;48;5;200mD\x1b[39mE\x1b[0mF");
    EXPECT_EQ(look(g, 0, 0), "A 15/7");
    EXPECT_EQ(fixed_look(g, 0, 0), "A 15/7");
    EXPECT_EQ(fixed_look(g, 0, 1), "B 3/4");  // brown on blue
    EXPECT_EQ(look(g, 0, 2), "C 7/4");
    EXPECT_EQ(fixed_look(g, 0, 2), "C p7/4");
    EXPECT_EQ(look(g, 0, 3), "D -2/200");
    EXPECT_EQ(fixed_look(g, 0, 3), "D p-2/p200");
    EXPECT_EQ(fixed_look(g, 0, 4), "E p-1/p200");
    EXPECT_EQ(fixed_look(g, 0, 5), "F p-1/p-1");
    EXPECT_EQ(pc_look(parse_sgr("\x1b[1;38;5;16mG"), 0, 0), "G 8/-1");  // bold black: dark grey
    // The palette's fixed entries: the cube's corners and the grey ramp's ends.
    EXPECT_EQ(palette256_rgb(16), 0x000000);
    EXPECT_EQ(palette256_rgb(130), 0xAF5F00);
    EXPECT_EQ(palette256_rgb(231), 0xFFFFFF);
    EXPECT_EQ(palette256_rgb(232), 0x080808);
    EXPECT_EQ(palette256_rgb(255), 0xEEEEEE);
    EXPECT_EQ(vga_colour(0xAA5500 + 0x101010), 3);
    EXPECT_EQ(vga_colour(0xAA5500 + 0x110000), -1);  // 17 off
}

TEST(Support, ColourParserReadsVideoAttributesAndColourParameters) {
    std::set<int> colours;
    const Grid g = parse_sgr("\x1b[4mA\x1b[7mB\x1b[24mC\n\x1b[27;1mD\x1b[0mE\x1b[39;49mF", &colours);
    ASSERT_EQ(g.size(), 2u);
    const auto attrs = [&](size_t row, size_t col) {
        const Cell& c = g[row][col];
        return std::string(c.bold ? "b" : "-") + (c.underline ? "u" : "-") + (c.reverse ? "r" : "-");
    };
    EXPECT_EQ(attrs(0, 0), "-u-");
    EXPECT_EQ(attrs(0, 1), "-ur");
    EXPECT_EQ(attrs(0, 2), "--r");
    EXPECT_EQ(attrs(1, 0), "b--");  // carried over the line, then changed
    EXPECT_EQ(attrs(1, 1), "---");
    EXPECT_TRUE(colours.empty()) << "the default colours are no colour, SGR " << *colours.begin();
    parse_sgr("\x1b[1mx\x1b[38;5;200my\x1b[0;44mz", &colours);
    EXPECT_EQ(colours, (std::set<int>{38, 44}));
}


// The input queue of a pane's terminal: keys a program that does not read
// leaves there are counted (a line, in the shell's line mode), and Ctrl-C
// discards them.
TEST(Support, InputPendingCountsKeysNotReadYet) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/quendle-support-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    {
        Tmux t(80, 25, tmpl, "/bin/true");
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t.wait_for(at_prompt));
        t.type("sleep 1000");
        ASSERT_TRUE(wait_until([&] { return t.tmux({"display-message", "-p", "-t", "t", "#{pane_current_command}"}).out ==
                                            "sleep\n"; },
                               "sleep to run in the pane"));
        EXPECT_EQ(t.input_pending(), 0);
        t.keys({"a", "b", "c", "Enter"});
        EXPECT_TRUE(wait_until([&] { return t.input_pending() == 4; }, "4 bytes in the pane's input queue"));
        t.keys({"C-c"});
        EXPECT_TRUE(wait_until([&] { return t.input_pending() == 0; }, "an empty input queue after Ctrl-C"));
    }
    std::filesystem::remove_all(tmpl);
}

// A test's tmux server is its child, and the server and the program in its
// pane end with the test: when the Tmux goes, and when the process that
// made it dies without tearing down.
TEST(Support, TmuxServerAndItsPaneEndWithTheTest) {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    char tmpl[] = "/tmp/quendle-support-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The server's and the pane's sleep's process ids, once sleep runs.
    const auto start_sleep = [&](Tmux& t, pid_t* server, pid_t* sleeper) {
        if (!t.ok() || !t.wait_for(at_prompt)) return false;
        t.type("exec sleep 1000");
        if (!wait_until([&] { return t.tmux({"display-message", "-p", "-t", "t", "#{pane_current_command}"}).out ==
                                     "sleep\n"; },
                        "sleep to run in the pane"))
            return false;
        *server = std::atoi(t.tmux({"display-message", "-p", "#{pid}"}).out.c_str());
        *sleeper = std::atoi(t.tmux({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out.c_str());
        return *server > 0 && *sleeper > 0;
    };
    const auto parent_of = [](pid_t pid) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        return paren == std::string::npos ? -1 : std::atoi(stat.c_str() + paren + 4);
    };
    pid_t server = 0, sleeper = 0;
    {
        Tmux t(80, 25, tmpl, "/bin/true");
        ASSERT_TRUE(start_sleep(t, &server, &sleeper)) << t.error();
        EXPECT_EQ(parent_of(server), getpid());
    }
    EXPECT_TRUE(process_gone(server));
    EXPECT_TRUE(wait_until([&] { return process_gone(sleeper); }, "the pane's program to end with its server"));

    // A test process that dies at once: its server goes with it.
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ids[0]);
        Tmux t(80, 25, tmpl, "/bin/true");
        pid_t got[2] = {0, 0};
        if (start_sleep(t, &got[0], &got[1]) && write(ids[1], got, sizeof got) == sizeof got) _exit(0);
        _exit(1);
    }
    close(ids[1]);
    pid_t got[2] = {0, 0};
    const bool read_ids = read(ids[0], got, sizeof got) == sizeof got;
    close(ids[0]);
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(read_ids) << "the child's server and pane did not start";
    EXPECT_TRUE(wait_until([&] { return process_gone(got[0]); }, "the dead test's tmux server to end"));
    EXPECT_TRUE(wait_until([&] { return process_gone(got[1]); }, "the dead test's pane program to end"));
    std::filesystem::remove_all(tmpl);
}

}  // namespace
