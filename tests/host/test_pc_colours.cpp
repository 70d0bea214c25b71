// The choice of the terminal's colours for the sixteen PC colours: the
// fixed entries nearest to the VGA values, direct colour, the theme's
// palette where asked for or where the terminal has no more.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/colour_support.h"
#include "host/pc_colours.h"

namespace {

using namespace pc_colours;

// Checks how PC colours become terminal colours. Each PC colour is matched against palette entries
// 16 to 255, the match is compared with the test support's palette, and the result is read back as
// a PC colour. Further tables check which kind of colour output follows from the terminal's facts
// and which settings count. Colours travel in two forms, an Rgb and a 0xRRGGBB integer; packed
// turns the first into the second.
int packed(Rgb c) { return c.r << 16 | c.g << 8 | c.b; }

// The gap is the largest difference in one channel, not the sum: 0xAA5500 against 0xAF5F00 differs
// by 5, 10 and 0, which gives 10. The second colour comes packed, and the narrowing casts drop its
// higher channels.
int channel_gap(Rgb a, int rgb) {
    const Rgb b{static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

TEST(PcColours, FixedEntriesAreThoseOfThe256ColourPalette) {
    // Entries 0 to 15 are left out because a theme may set them.
    for (int i = 16; i < 256; ++i) EXPECT_EQ(packed(fixed_entry(i)), tt::palette256_rgb(i)) << "entry " << i;
}

TEST(PcColours, EachPcColourGetsTheNearestFixedEntry) {
    struct Case {
        int pc;
        int entry;
        const char* what;
    };
    const Case spots[] = {
        {0, 16, "black"},          {1, 19, "blue #0000AF"},        {6, 130, "brown #AF5F00, not yellow"},
        {7, 248, "light grey #A8A8A8"}, {8, 240, "dark grey #585858"}, {9, 63, "light blue #5F5FFF"},
        {14, 227, "yellow #FFFF5F"}, {15, 231, "white"},
    };
    for (const Case& c : spots) EXPECT_EQ(nearest_fixed(kVga[c.pc]), c.entry) << c.what;
    // The search reaches both ends of the fixed entries.
    EXPECT_EQ(nearest_fixed({0xEE, 0xEE, 0xEE}), 255);
    EXPECT_EQ(nearest_fixed({0x08, 0x08, 0x08}), 232);
    EXPECT_EQ(nearest_fixed({0x00, 0x00, 0x01}), 16);
    for (int pc = 0; pc < 16; ++pc) {
        const int got = nearest_fixed(kVga[pc]);
        ASSERT_GE(got, 16) << "PC colour " << pc;
        ASSERT_LE(got, 255) << "PC colour " << pc;
        EXPECT_LE(channel_gap(kVga[pc], tt::palette256_rgb(got)), 10) << "PC colour " << pc;
        // No entry of the palette is nearer (squared distance).
        auto dist = [&](int rgb) {
            const int dr = kVga[pc].r - (rgb >> 16), dg = kVga[pc].g - (rgb >> 8 & 0xFF), db = kVga[pc].b - (rgb & 0xFF);
            return dr * dr + dg * dg + db * db;
        };
        // Equal distance is allowed, so a tie passes whichever entry the search picks.
        for (int i = 16; i < 256; ++i) EXPECT_LE(dist(tt::palette256_rgb(got)), dist(tt::palette256_rgb(i))) << pc << " vs " << i;
        // The fixed colour reads back as the PC colour it stands for.
        EXPECT_EQ(tt::vga_colour(tt::palette256_rgb(got)), tt::vga_colour(packed(kVga[pc]))) << "PC colour " << pc;
        // Two lookups with the same negative result would also compare equal above; this rules
        // that out.
        EXPECT_GE(tt::vga_colour(packed(kVga[pc])), 0) << "PC colour " << pc;
        EXPECT_EQ(terminal_colour(Kind::fixed256, pc), got);
    }
}

TEST(PcColours, DirectColourIsTheVgaValueAndNeverAPaletteIndex) {
    for (int pc = 1; pc < 16; ++pc) EXPECT_EQ(terminal_colour(Kind::direct, pc), packed(kVga[pc])) << pc;
    // Direct values below 8 select the theme's first eight: black is sent
    // one step off.
    EXPECT_EQ(terminal_colour(Kind::direct, 0), 0x010101);
    EXPECT_EQ(tt::vga_colour(0x010101), 0);
}

TEST(PcColours, KindOfTerminal) {
    struct Case {
        Facts facts;
        Kind kind;
        const char* what;
    };
    // The facts stand in the order no colour, theme wanted, colours, pairs, RGB. 8 colours need 8
    // by 8 = 64 pairs, so 63 give none. With 256 colours, 128 pairs fall back to palette16 and 129
    // are enough for fixed256, which leaves pair 0 alone. No colour wins over the colour count.
    const Case cases[] = {
        {{false, false, 256, 65536, false}, Kind::fixed256, "xterm-256color, tmux-256color, screen-256color"},
        {{false, false, 0x1000000, 65536, true}, Kind::direct, "a description with RGB"},
        {{false, true, 256, 65536, false}, Kind::palette16, "256 colours, the theme asked for"},
        {{false, true, 0x1000000, 65536, true}, Kind::palette8, "direct colour, the theme asked for: 8 reachable"},
        {{true, false, 256, 65536, false}, Kind::none, "NO_COLOR"},
        {{false, false, 16, 256, false}, Kind::palette16, "16 colours"},
        {{false, false, 8, 64, false}, Kind::palette8, "screen, the console, xterm without XTERM_VERSION"},
        {{false, false, 16, 64, false}, Kind::none, "16 colours and too few pairs for them"},
        {{false, false, 8, 63, false}, Kind::none, "too few pairs for 8 by 8"},
        {{false, false, 256, 128, false}, Kind::palette16, "256 colours but no pair beside pair 0: folded theme"},
        {{false, false, 256, 129, false}, Kind::fixed256, "just enough pairs"},
        {{false, false, 0, 0, false}, Kind::none, "no colours"},
        {{false, false, 2, 0, false}, Kind::none, "two colours"},
    };
    // The enum is cast to int so that a failure prints its number.
    for (const Case& c : cases) EXPECT_EQ(static_cast<int>(kind_of(c.facts)), static_cast<int>(c.kind)) << c.what;
}

TEST(PcColours, XtermShellsAndTheThemeSetting) {
    struct Case {
        const char* term;
        const char* version;
        bool want;
    };
    const Case cases[] = {
        {"xterm", "XTerm(379)", true},    {"xterm", "", false},        {"xterm", nullptr, false},
        {"screen", "XTerm(379)", false},  {"tmux-256color", "XTerm(379)", false},
        {"xterm-color", "XTerm(379)", false}, {nullptr, "XTerm(379)", false},
    };
    // The name must be exactly xterm and the version present and not empty; the same version under
    // screen or tmux does not count.
    for (const Case& c : cases)
        EXPECT_EQ(xterm_has_256(c.term, c.version), c.want)
            << (c.term ? c.term : "(no TERM)") << " " << (c.version ? c.version : "(unset)");
    EXPECT_TRUE(keep_theme_wanted("theme"));
    // The cast gives the list one element type, as a bare nullptr beside string literals would not
    // deduce. The match is exact, case included.
    for (const char* v : {static_cast<const char*>(nullptr), "", "pc", "Theme", "1"}) EXPECT_FALSE(keep_theme_wanted(v)) << (v ? v : "(unset)");
}

}  // namespace
