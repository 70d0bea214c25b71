// The screen of a terminal as `tmux capture-pane -e` prints it, read back
// into cells: each character with the colours its SGR sequences set (the
// theme's palette entries, fixed entries of 256, or direct RGB), and the
// line-drawing set shown as its Unicode form.
#pragma once
#include <set>
#include <string>
#include <vector>

namespace tt {

// UTF-8 text as one string per character.
inline std::vector<std::string> utf8_cells(const std::string& s) {
    std::vector<std::string> cells;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        cells.push_back(s.substr(i, len));
        i += len;
    }
    return cells;
}

// The colour of entry 16-255 of the 256-colour palette as 0xRRGGBB: a
// 6x6x6 cube of levels 0, 95, 135, ... 255, then 24 greys from 8 by 10.
inline int palette256_rgb(int index) {
    if (index >= 232) return (8 + 10 * (index - 232)) * 0x010101;
    const int i = index - 16, level[6] = {0, 95, 135, 175, 215, 255};
    return level[i / 36] << 16 | level[i / 6 % 6] << 8 | level[i % 6];
}

// The PC colour whose VGA value lies within 16 of rgb on each channel, as
// the number of the palette entry that stands for it (the terminal's
// order: black, red, green, brown, blue, magenta, cyan, light grey, then
// the bright eight), or -1.
inline int vga_colour(int rgb) {
    static const int kVga[16] = {0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
                                 0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF};
    if (rgb < 0) return -1;
    for (int n = 0; n < 16; ++n) {
        bool near = true;
        for (int shift : {16, 8, 0}) {
            const int d = (rgb >> shift & 0xFF) - (kVga[n] >> shift & 0xFF);
            near = near && d >= -16 && d <= 16;
        }
        if (near) return n;
    }
    return -1;
}

// A cell of `capture-pane -e` output: its character and the colours the
// SGR sequences before it set (-1: the terminal's default).
struct Cell {
    std::string ch;
    int fg = -1, bg = -1;  // palette index, or -2 for direct colour
    int fg_rgb = -1, bg_rgb = -1;  // 0xRRGGBB of a fixed entry (16-255) or direct colour, else -1
    bool bold = false;  // SGR 1
    bool acs = false;   // drawn from the line-drawing set (between SO and SI)
    bool underline = false;  // SGR 4
    bool reverse = false;    // SGR 7
};
using Grid = std::vector<std::vector<Cell>>;

// tmux carries the attributes from one line to the next, so the state runs
// on. When colour_params is given, every SGR parameter that sets a colour
// (not 39 and 49, the default colours tmux writes after every reset) is
// added to it.
inline Grid parse_sgr(const std::string& text, std::set<int>* colour_params = nullptr) {
    Grid grid(1);
    int fg = -1, bg = -1, fg_rgb = -1, bg_rgb = -1;
    bool bold = false, acs = false, underline = false, reverse = false;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        // tmux marks runs of line-drawing characters with SO ... SI.
        if (c == '\x0e' || c == '\x0f') {
            acs = c == '\x0e';
            ++i;
            continue;
        }
        if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) ++j;
            if (j < text.size() && text[j] == 'm') {
                std::vector<int> ps;
                std::string num;
                for (size_t k = i + 2; k <= j; ++k) {
                    if (k == j || text[k] == ';') {
                        ps.push_back(num.empty() ? 0 : std::stoi(num));
                        num.clear();
                    } else {
                        num += text[k];
                    }
                }
                for (size_t k = 0; k < ps.size(); ++k) {
                    const int p = ps[k];
                    if (colour_params && ((p >= 30 && p <= 38) || (p >= 40 && p <= 48) || (p >= 90 && p <= 107)))
                        colour_params->insert(p);
                    if (p == 0) fg = bg = fg_rgb = bg_rgb = -1, bold = underline = reverse = false;
                    else if (p == 1) bold = true;
                    else if (p == 4) underline = true;
                    else if (p == 7) reverse = true;
                    else if (p == 22) bold = false;
                    else if (p == 24) underline = false;
                    else if (p == 27) reverse = false;
                    else if (p >= 30 && p <= 37) fg = p - 30, fg_rgb = -1;
                    else if (p >= 90 && p <= 97) fg = p - 90 + 8, fg_rgb = -1;
                    else if (p >= 40 && p <= 47) bg = p - 40, bg_rgb = -1;
                    else if (p >= 100 && p <= 107) bg = p - 100 + 8, bg_rgb = -1;
                    else if (p == 39) fg = fg_rgb = -1;
                    else if (p == 49) bg = bg_rgb = -1;
                    else if ((p == 38 || p == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
                        const int n = ps[k + 2];
                        (p == 38 ? fg : bg) = n;
                        (p == 38 ? fg_rgb : bg_rgb) = n >= 16 && n <= 255 ? palette256_rgb(n) : -1;
                        k += 2;
                    } else if ((p == 38 || p == 48) && k + 4 < ps.size() && ps[k + 1] == 2) {
                        (p == 38 ? fg : bg) = -2;
                        (p == 38 ? fg_rgb : bg_rgb) = (ps[k + 2] & 0xFF) << 16 | (ps[k + 3] & 0xFF) << 8 | (ps[k + 4] & 0xFF);
                        k += 4;
                    }
                }
            }
            i = j + 1;
            continue;
        }
        if (c == '\n') {
            grid.emplace_back();
            ++i;
            continue;
        }
        const auto b = static_cast<unsigned char>(c);
        const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
        grid.back().push_back({text.substr(i, len), fg, bg, fg_rgb, bg_rgb, bold, acs, underline, reverse});
        i += len;
    }
    return grid;
}

// A colour as a number: the PC colour a fixed or direct colour shows (its
// VGA value), else the palette index, -1 for the default, or -2 for a
// direct colour that is no PC colour.
inline int shown_colour(int index, int rgb) {
    const int pc = vga_colour(rgb);
    return pc >= 0 ? pc : index;
}

// "ch fg/bg" of a cell, for readable comparisons: the palette's entries
// or the PC colours that fixed colours show, which read alike.
inline std::string look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size() || col >= g[row].size()) return "(none)";
    const Cell& c = g[row][col];
    return c.ch + " " + std::to_string(shown_colour(c.fg, c.fg_rgb)) + "/" + std::to_string(shown_colour(c.bg, c.bg_rgb));
}

// The character a terminal shows for a cell: one of the line-drawing set
// as its Unicode form (the VT100 special graphics characters).
inline std::string glyph(const Cell& c) {
    if (!c.acs || c.ch.size() != 1) return c.ch;
    switch (c.ch[0]) {
        case 'j': return "┘";
        case 'k': return "┐";
        case 'l': return "┌";
        case 'm': return "└";
        case 'n': return "┼";
        case 'q': return "─";
        case 't': return "├";
        case 'u': return "┤";
        case 'v': return "┴";
        case 'w': return "┬";
        case 'x': return "│";
        case 'a': return "▒";
        case '0': return "█";
        case '`': return "◆";
        case '~': return "·";
        default: return c.ch;
    }
}

// "glyph fg/bg" of a cell as the PC colours it stands for: on a terminal
// of 8 colours a bright foreground is shown as bold; fixed colours read
// as the PC colours they show.
inline std::string pc_look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size() || col >= g[row].size()) return "(none)";
    const Cell& c = g[row][col];
    const int shown = shown_colour(c.fg, c.fg_rgb);
    const int fg = c.bold && shown >= 0 && shown < 8 ? shown + 8 : shown;
    return glyph(c) + " " + std::to_string(fg) + "/" + std::to_string(shown_colour(c.bg, c.bg_rgb));
}

// "glyph fg/bg" of a cell as the PC colours its fixed or direct colours
// show; a palette entry, the default or another colour reads as "p" and
// its index (p-1 the default, p-2 direct).
inline std::string fixed_look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size() || col >= g[row].size()) return "(none)";
    const Cell& c = g[row][col];
    auto one = [](int index, int rgb) {
        const int pc = vga_colour(rgb);
        return pc >= 0 ? std::to_string(pc) : "p" + std::to_string(index);
    };
    return glyph(c) + " " + one(c.fg, c.fg_rgb) + "/" + one(c.bg, c.bg_rgb);
}

// One of the look functions above.
using LookFn = std::string (*)(const Grid&, size_t, size_t);

// Colours of the first character that is not a blank from col on.
inline std::string first_char_look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size()) return "(none)";
    for (size_t c = col; c < g[row].size(); ++c)
        if (g[row][c].ch != " ") return look(g, row, c);
    return "(blank)";
}

}  // namespace tt
