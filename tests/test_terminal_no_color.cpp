// The screen without colour (NO_COLOR): the monochrome look of each PC
// attribute as a table, and the program in tmux with and without it.
#include <set>

#include "colour_support.h"
#include "host/no_color.h"
#include "env_terminal.h"

namespace {

std::string flags(const MonoLook& m) {
    std::string s;
    if (m.bold) s += "bold ";
    if (m.underline) s += "underline ";
    if (m.reverse) s += "reverse ";
    if (m.blink) s += "blink ";
    if (m.hidden) s += "hidden ";
    if (s.empty()) return "plain";
    s.pop_back();
    return s;
}

TEST(MonoLook, EachAttributeTheProgramUsesAndTheEdges) {
    struct Case {
        uint8_t attr;
        const char* look;
        const char* what;
    };
    const Case cases[] = {
        {0x07, "plain", "light grey on black: list rows, box insides"},
        {0x0F, "bold", "bright white on black: a selected row"},
        {0x0E, "bold", "yellow on black: column header, counts"},
        {0x09, "bold underline", "light blue on black: the bar on a selected row"},
        {0x01, "underline", "blue on black"},
        {0x70, "reverse", "black on light grey: title bar, bar, labels, shaded edges"},
        {0x7F, "bold reverse", "bright white on light grey: lit edges"},
        {0x1F, "bold reverse", "bright white on blue"},
        {0x71, "underline reverse", "blue on light grey"},
        {0x08, "bold", "dark grey on black is seen on the colour screen"},
        {0x00, "hidden", "black on black"},
        {0x77, "reverse hidden", "light grey on light grey"},
        {0x87, "blink", "blinking light grey on black"},
        {0xF0, "reverse blink", "blinking black on light grey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(flags(mono_look(c.attr)), c.look) << "attribute " << int(c.attr);
    }
}

TEST(MonoLook, NoColorWhenSetAndNotEmpty) {
    EXPECT_FALSE(no_color_wanted(nullptr));
    EXPECT_FALSE(no_color_wanted(""));
    EXPECT_TRUE(no_color_wanted("1"));
    EXPECT_TRUE(no_color_wanted("0"));  // any value that is not empty
    EXPECT_TRUE(no_color_wanted("yes"));
}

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
