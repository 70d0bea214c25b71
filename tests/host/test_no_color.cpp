// The screen without colour (NO_COLOR): the monochrome look of each PC
// attribute as a table, and when the variable asks for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/no_color.h"

namespace {

// Spells a monochrome look as words and checks it attribute by attribute, so that a failure reads
// as text and not as five booleans. The words come in a fixed order, which the table has to
// follow. Each word brings a trailing blank that is cut at the end; a look with no flag returns
// "plain" before that, because pop_back on an empty string is undefined.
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
    // Bit 7 is blink and stands apart from the colours: 0x87 is 0x07 with that bit, so plain
    // becomes blink. Equal foreground and background hide the text, as 0x77 shows.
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
    // A null pointer stands for a variable that is not set.
    EXPECT_FALSE(no_color_wanted(nullptr));
    EXPECT_FALSE(no_color_wanted(""));
    EXPECT_TRUE(no_color_wanted("1"));
    EXPECT_TRUE(no_color_wanted("0"));  // any value that is not empty
    EXPECT_TRUE(no_color_wanted("yes"));
}

}  // namespace
