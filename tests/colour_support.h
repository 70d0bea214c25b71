// The screen of a terminal as `tmux capture-pane -e` prints it, read back
// into cells: each character with the colours its SGR sequences set, and
// the line-drawing set shown as its Unicode form.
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

// A cell of `capture-pane -e` output: its character and the colours the
// SGR sequences before it set (-1: the terminal's default).
struct Cell {
    std::string ch;
    int fg = -1, bg = -1;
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
    int fg = -1, bg = -1;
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
                    if (p == 0) fg = bg = -1, bold = underline = reverse = false;
                    else if (p == 1) bold = true;
                    else if (p == 4) underline = true;
                    else if (p == 7) reverse = true;
                    else if (p == 22) bold = false;
                    else if (p == 24) underline = false;
                    else if (p == 27) reverse = false;
                    else if (p >= 30 && p <= 37) fg = p - 30;
                    else if (p >= 90 && p <= 97) fg = p - 90 + 8;
                    else if (p >= 40 && p <= 47) bg = p - 40;
                    else if (p >= 100 && p <= 107) bg = p - 100 + 8;
                    else if (p == 39) fg = -1;
                    else if (p == 49) bg = -1;
                    else if ((p == 38 || p == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
                        (p == 38 ? fg : bg) = ps[k + 2];
                        k += 2;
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
        grid.back().push_back({text.substr(i, len), fg, bg, bold, acs, underline, reverse});
        i += len;
    }
    return grid;
}

// "ch fg/bg" of a cell, for readable comparisons.
inline std::string look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size() || col >= g[row].size()) return "(none)";
    const Cell& c = g[row][col];
    return c.ch + " " + std::to_string(c.fg) + "/" + std::to_string(c.bg);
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
// of 8 colours a bright foreground is shown as bold.
inline std::string pc_look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size() || col >= g[row].size()) return "(none)";
    const Cell& c = g[row][col];
    const int fg = c.bold && c.fg >= 0 && c.fg < 8 ? c.fg + 8 : c.fg;
    return glyph(c) + " " + std::to_string(fg) + "/" + std::to_string(c.bg);
}

// Colours of the first character that is not a blank from col on.
inline std::string first_char_look(const Grid& g, size_t row, size_t col) {
    if (row >= g.size()) return "(none)";
    for (size_t c = col; c < g[row].size(); ++c)
        if (g[row][c].ch != " ") return look(g, row, c);
    return "(blank)";
}

}  // namespace tt
