// Which cells of the emulated text screen must be sent to a device so that
// it shows what video memory holds, and what a PC attribute looks like on a
// device of so many colours. Device-independent and pure: a writer for the
// real device (curses_writer.h) sends what this says.
#pragma once
#include <cstdint>
#include <vector>

#include "pc/pc.h"

namespace cell_diff {

inline constexpr int kRows = PC_ROWS;
inline constexpr int kCols = PC_COLUMNS;

// A PC attribute as a device shows it. Colours are PC colour numbers
// (black, blue, green, cyan, red, magenta, brown, light grey, then the
// bright eight), not the device's.
struct Look {
    uint8_t fg = 7;  // 0-15 on a device of 16 colours, 0-7 otherwise
    uint8_t bg = 0;  // 0-7; bit 7 of the attribute blinks instead
    bool bold = false;       // bright foreground where the device has 8 colours or none
    bool blink = false;
    bool reverse = false;    // mode 7's 0x70; a background where the device has no colours
    bool underline = false;  // mode 7's 0x01; blue where the device has no colours
    bool hidden = false;     // mode 7's invisible 0x00 and 0x80; text in its background's colour without colours
    bool operator==(const Look&) const = default;
};

// The look of attribute attr in video mode 7 (mono) or a colour mode, on a
// device of `colours` colours: 16, 8, or 0 for none (or NO_COLOR), where a
// colour mode looks as a monochrome monitor shows it (no_color.h).
Look attribute_look(uint8_t attr, bool mono, int colours);

// The screen as the emulated machine holds it.
struct Screen {
    const uint8_t* cells = nullptr;  // row after row, character then attribute
    int stride = kCols;              // cells a row takes in memory (at least 80)
    bool mono = false;               // video mode 7
    bool cursor_visible = false;
    int cursor_col = 0, cursor_row = 0;  // 0-based screen position
};

struct Cell {
    int row, col;
    uint8_t ch, attr;
    bool operator==(const Cell&) const = default;
};

// What to send: the cells that differ from what the device shows, row by
// row, and where its cursor goes.
struct Frame {
    std::vector<Cell> cells;
    bool mono = false;
    bool cursor_visible = false;
    int cursor_col = 0, cursor_row = 0;  // the last position on the screen it had
    bool cursor_changed = false;         // shown, hidden or moved since the last frame
    bool empty() const { return cells.empty() && !cursor_changed; }
};

// Keeps a copy of the cells as last sent.
class CellDiff {
public:
    // The device was cleared or resized: the next frame sends every cell.
    void invalidate() { valid_ = false; }
    // The frame that brings the device from what it shows to s; from then
    // on s counts as shown. The frame is valid until the next call.
    const Frame& diff(const Screen& s);

private:
    uint8_t shown_[kRows * kCols * 2] = {};
    bool valid_ = false;
    bool mono_ = false;
    bool cursor_visible_ = false;  // the device's cursor starts hidden
    int cursor_col_ = -1, cursor_row_ = -1;
    Frame frame_;
};

}  // namespace cell_diff
