#include "host/pc_colours.h"

#include <cstring>

namespace pc_colours {

namespace {

constexpr uint8_t kCubeLevel[6] = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};

int distance(Rgb a, Rgb b) {
    const int dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
    return dr * dr + dg * dg + db * db;
}

}  // namespace

Rgb fixed_entry(int index) {
    if (index >= 232) {
        const auto v = static_cast<uint8_t>(8 + 10 * (index - 232));
        return {v, v, v};
    }
    const int i = index - 16;
    return {kCubeLevel[i / 36], kCubeLevel[i / 6 % 6], kCubeLevel[i % 6]};
}

int nearest_fixed(Rgb c) {
    int best = 16;
    for (int i = 17; i < 256; ++i)
        if (distance(fixed_entry(i), c) < distance(fixed_entry(best), c)) best = i;
    return best;
}

Kind kind_of(const Facts& f) {
    if (f.no_color || f.colours < 8) return Kind::none;
    // The fixed kinds take a pair for each of 16 foregrounds by 8
    // backgrounds besides pair 0, which stays the terminal's default.
    if (!f.keep_theme && f.pairs > 16 * 8) {
        if (f.rgb) return Kind::direct;
        if (f.colours >= 256) return Kind::fixed256;
    }
    // The theme's first 16 or 8, the writer folding pair 0 in where the
    // description has no pair to spare. A direct-colour description
    // reaches only the first 8: its numbers from 8 on are RGB values.
    const Kind k = f.colours >= 16 && !f.rgb ? Kind::palette16 : Kind::palette8;
    return f.pairs >= (k == Kind::palette16 ? 16 : 8) * 8 ? k : Kind::none;
}

int terminal_colour(Kind k, int pc) {
    const Rgb c = kVga[pc & 15];
    if (k == Kind::direct) {
        const int v = c.r << 16 | c.g << 8 | c.b;
        return v < 8 ? 0x010101 : v;
    }
    return nearest_fixed(c);
}

bool xterm_has_256(const char* term, const char* xterm_version) {
    return term != nullptr && std::strcmp(term, "xterm") == 0 && xterm_version != nullptr &&
           xterm_version[0] != '\0';
}

bool keep_theme_wanted(const char* value) { return value != nullptr && std::strcmp(value, "theme") == 0; }

}  // namespace pc_colours
