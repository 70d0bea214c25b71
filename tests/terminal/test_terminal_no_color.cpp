// The screen without colour (NO_COLOR): the program in tmux with and
// without it.
#include <set>

#include "support/colour_support.h"
#include "support/env_terminal.h"

namespace {

// `capture-pane -e` output read by its video attributes, with the SGR
// parameters that set a colour.
struct MonoCapture {
    tt::Grid rows;
    std::set<int> colours;
};

MonoCapture parse_mono(const std::string& text) {
    MonoCapture cap;
    cap.rows = tt::parse_sgr(text, &cap.colours);
    return cap;
}

// "ch flags" of the cell, or of the first cell that is not a blank from col on.
std::string mono(const MonoCapture& cap, size_t row, size_t col, bool first_char = false) {
    if (row >= cap.rows.size()) return "(none)";
    const auto& r = cap.rows[row];
    if (first_char)
        while (col < r.size() && r[col].ch == " ") ++col;
    if (col >= r.size()) return "(none)";
    const tt::Cell& c = r[col];
    std::string s = c.ch;
    if (c.bold) s += " bold";
    if (c.underline) s += " underline";
    if (c.reverse) s += " reverse";
    return c.bold || c.underline || c.reverse ? s : s + " plain";
}

class NoColorTerminal : public tt::EnvTerminal {
protected:
    // The program started with NO_COLOR=value in its environment (not
    // set when value is null).
    tt::Tmux& start_with(const char* value) {
        return EnvTerminal::start_with(value ? std::string("NO_COLOR='") + value + "'" : "");
    }
};

TEST_F(NoColorTerminal, EveryStateShowsWithoutColour) {
    tt::Tmux& t = start_with("1");
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
    auto capture = [&] { return parse_mono(t.tmux({"capture-pane", "-p", "-e", "-t", "t"}).out); };

    // readme.txt selected; the bar moves on to src/main.c.
    t.keys({"IC"});
    MonoCapture cap;
    ASSERT_TRUE(t.wait_for([&](const std::string&) {
        cap = capture();
        return mono(cap, 4, 1, true) == "2 reverse";
    })) << "the bar on the second row, waited for: " << mono(cap, 4, 1, true);
    EXPECT_TRUE(cap.colours.empty()) << "a colour was set, SGR " << *cap.colours.begin();
    EXPECT_EQ(mono(cap, 0, 1), "Q reverse");             // title bar
    EXPECT_EQ(mono(cap, 3, 1, true), "1 bold");         // the selected row
    EXPECT_EQ(mono(cap, 4, 1, true), "2 reverse");      // the bar
    EXPECT_EQ(mono(cap, 2, 4), "S bold");               // column header, yellow
    EXPECT_EQ(mono(cap, 21, 1), "─ plain");             // separator
    EXPECT_EQ(mono(cap, 1, 0), "┌ bold reverse");       // lit frame edge
    EXPECT_EQ(mono(cap, 1, 79), "┐ reverse");           // shaded frame edge
    EXPECT_EQ(mono(cap, 24, 0), "1 plain");             // key number
    EXPECT_EQ(mono(cap, 24, 1), "H reverse");           // key label

    // Back up: the bar on the selected row.
    t.keys({"Up"});
    ASSERT_TRUE(t.wait_for([&](const std::string&) {
        cap = capture();
        return mono(cap, 4, 1, true) == "2 plain";
    })) << "the bar off the second row, waited for: " << mono(cap, 4, 1, true);
    EXPECT_TRUE(cap.colours.empty()) << "a colour was set, SGR " << *cap.colours.begin();
    EXPECT_EQ(mono(cap, 3, 1, true), "1 bold underline");
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

// Set but empty is not set; without NO_COLOR the same states in colour.
TEST_F(NoColorTerminal, ColoursWhenNotSetOrEmpty) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "NO_COLOR empty" : "NO_COLOR unset");
        tt::Tmux& t = start_with(value);
        std::string s;
        ASSERT_TRUE(wait_main_screen(&s)) << s;
        ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
        t.keys({"IC"});
        ASSERT_TRUE(t.wait_for([&](const std::string&) { return tt::first_char_look(t.colours(), 4, 1) == "2 0/7"; }))
            << "the bar on the second row";
        const tt::Grid g = t.colours();
        EXPECT_EQ(tt::look(g, 0, 1), "Q 0/7");
        EXPECT_EQ(tt::first_char_look(g, 3, 1), "1 15/0");
        EXPECT_FALSE(parse_mono(t.tmux({"capture-pane", "-p", "-e", "-t", "t"}).out).colours.empty());
        t.keys({"Up"});
        ASSERT_TRUE(t.wait_for([&](const std::string&) { return tt::first_char_look(t.colours(), 3, 1) == "1 12/0"; }))
            << "the bar on the selected row in light blue";
        t.keys({"Escape"});
        EXPECT_EQ(status_after_exit(&s), 0) << s;
    }
}

}  // namespace
