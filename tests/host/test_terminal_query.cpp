// The start's query of the terminal: its answers taken apart from keys
// typed meanwhile, xterm told from the rest, and the bounded wait.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "host/terminal_query.h"

namespace {

using terminal_query::parse_replies;

TEST(TerminalQuery, RepliesTakenApartFromKeys) {
    struct Case {
        const char* bytes;
        bool fenced;
        const char* version;
        const char* typed;
        const char* what;
    };
    const Case cases[] = {
        {"\x1bP>|XTerm(388)\x1b\\\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c", true, "XTerm(388)", "", "xterm"},
        {"\x1bP>|tmux 3.3a\x1b\\\x1b[?1;2c", true, "tmux 3.3a", "", "tmux"},
        {"\x1b[?1;2c", true, "", "", "screen, the console: DA1 only"},
        {"a\x1b[A\x1bP>|XTerm(379)\x9c" "b\x1b[?6cc", true, "XTerm(379)", "a\x1b[Ab" "c", "keys around, 8-bit ST"},
        {"\x1bP>|XTerm(388)", false, "", "\x1bP>|XTerm(388)", "cut short: no ST, no fence"},
        {"\x1b[?1;2", false, "", "\x1b[?1;2", "DA1 cut short"},
        {"\x1b[?25h\x1b[c", false, "", "\x1b[?25h\x1b[c", "not answers"},
        {"", false, "", "", "nothing"},
    };
    for (const Case& c : cases) {
        const terminal_query::Replies r = parse_replies(c.bytes);
        EXPECT_EQ(r.fenced, c.fenced) << c.what;
        EXPECT_EQ(r.version, c.version) << c.what;
        EXPECT_EQ(r.typed, c.typed) << c.what;
    }
}

TEST(TerminalQuery, OnlyXtermCountsAsXterm) {
    EXPECT_TRUE(terminal_query::names_xterm("XTerm(388)"));
    EXPECT_TRUE(terminal_query::names_xterm("xterm(2)"));
    for (const char* v : {"", "tmux 3.3a", "XTerm", "st(0.9)", "VTE(7600)", "kitty(0.26.5)", " XTerm(388)"})
        EXPECT_FALSE(terminal_query::names_xterm(v)) << v;
}

// The query on pipes standing in for the terminal: what it writes, what
// it reads, and that it stops at the fence or at the bound.
struct Pipes {
    int in[2], out[2];
    Pipes() {
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    }
    ~Pipes() {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    }
    void answer(const std::string& s) { ASSERT_EQ(write(in[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    std::string asked() {
        char buf[64];
        const ssize_t n = read(out[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

TEST(TerminalQuery, AsksAndStopsAtTheFence) {
    struct Case {
        const char* answer;
        bool xterm;
        const char* typed;
    };
    const Case cases[] = {
        {"q\x1bP>|XTerm(388)\x1b\\\x1b[?64;1c", true, "q"},
        {"\x1bP>|tmux 3.3a\x1b\\\x1b[?1;2c", false, ""},
        {"\x1b[?6c", false, ""},
    };
    for (const Case& c : cases) {
        Pipes p;
        p.answer(c.answer);
        std::string typed;
        // The write end stays open: only the fence ends the wait early.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(terminal_query::ask_is_xterm(p.in[0], p.out[1], 20000, &typed), c.xterm) << c.answer;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << "the wait went on after the fence";
        EXPECT_EQ(typed, c.typed);
        EXPECT_EQ(p.asked(), "\x1b[>0q\x1b[c");
    }
}

TEST(TerminalQuery, ATerminalThatNeverAnswersIsWaitedForBoundedly) {
    Pipes p;
    p.answer("\x1bP>|XTerm(388)\x1b\\k");  // the version but no fence: taken all the same
    std::string typed;
    EXPECT_TRUE(terminal_query::ask_is_xterm(p.in[0], p.out[1], 50, &typed));
    EXPECT_EQ(typed, "k");
    Pipes silent;
    EXPECT_FALSE(terminal_query::ask_is_xterm(silent.in[0], silent.out[1], 50, &typed));
    EXPECT_EQ(typed, "");
    // A terminal that has gone (end of file) ends the wait too.
    Pipes gone;
    close(gone.in[1]);
    gone.in[1] = -1;
    EXPECT_FALSE(terminal_query::ask_is_xterm(gone.in[0], gone.out[1], 20000, &typed));
}

}  // namespace
