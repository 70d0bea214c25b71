// The sixteen PC colours as a terminal draws them: which kind of colour the
// terminal gets (its theme's palette, fixed entries of 256, or direct RGB)
// and, for the fixed kinds, the terminal colour of each PC colour. Pure:
// the ncurses writer asks this with what the terminal description says.
#pragma once
#include <cstdint>

namespace pc_colours {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// The VGA values in PC colour order: each channel 0x00, 0x55, 0xAA or
// 0xFF, and brown's green halved.
inline constexpr Rgb kVga[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// The colour of entry 16-255 of the 256-colour palette: a 6x6x6 cube, then
// 24 greys. These entries are not themed, unlike the first sixteen.
Rgb fixed_entry(int index);
// The entry 16-255 nearest to c (least squared distance).
int nearest_fixed(Rgb c);

// How the PC colours reach the terminal.
enum class Kind {
    none,       // no colour: the monochrome look
    palette8,   // the theme's first eight, bold for bright
    palette16,  // the theme's first sixteen
    fixed256,   // the nearest fixed entries
    direct,     // the VGA values as direct colour
};

// What decides it.
struct Facts {
    bool no_color = false;    // NO_COLOR is set and not empty
    bool keep_theme = false;  // the user asked for the terminal's own palette
    int colours = 0;          // colours of the terminal description (0: none)
    int pairs = 0;            // its colour pairs
    bool rgb = false;         // its RGB capability: colour numbers are 0xRRGGBB
};

// The kind for those facts.
Kind kind_of(const Facts& f);

// The terminal colour of PC colour pc (0-15) for a fixed kind: an entry
// 16-255, or 0xRRGGBB for direct colour (black as #010101: a direct value
// below 8 is a palette index to such descriptions).
int terminal_colour(Kind k, int pc);

// Whether a terminal description of 8 colours stands for a terminal of 256:
// a shell of xterm has TERM=xterm, whose description has 8, and
// XTERM_VERSION, which xterm sets. Other names (screen's, the console's)
// keep their description even where XTERM_VERSION was inherited.
bool xterm_has_256(const char* term, const char* xterm_version);

// The setting that keeps the terminal's palette: QUENDLE_PALETTE=theme.
bool keep_theme_wanted(const char* value);

}  // namespace pc_colours
