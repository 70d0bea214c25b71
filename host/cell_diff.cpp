/*
 * Translates PC attributes into looks and finds the cells in which the machine's text memory
 * differs from a stored copy of what was last reported. The diff updates that copy while it fills
 * the frame, so a frame that is returned but not drawn is not reported again until the copy is
 * invalidated. One frame object is refilled on each call.
 */
#include "host/cell_diff.h"

#include <cstring>

#include "host/no_color.h"

namespace cell_diff {

Look attribute_look(uint8_t a, bool mono, int colours) {
    Look l;
    l.blink = (a & 0x80) != 0;
    if (mono) {
        // Video mode 7: underline, reverse, invisible and intensity on grey.
        const int base = a & 0x77;
        // The mask has dropped blink and intensity, so 0x89 still matches 0x01 here: underlined,
        // bold and blinking.
        if (base == 0x00) l.hidden = true;
        else if (base == 0x70) l.reverse = true;
        else if (base == 0x01) l.underline = true;
        l.bold = (a & 0x08) != 0;
        return l;
    }
    const uint8_t fg = a & 0x0F, bg = (a >> 4) & 0x07;
    if (colours >= 16) {
        l.fg = fg;
        l.bg = bg;
    } else if (colours >= 8) {
        // Attribute 0x1E has foreground 14 and background 1; with eight colours it becomes
        // foreground 6, bold, on 1.
        l.fg = fg & 7;
        l.bg = bg;
        l.bold = (fg & 8) != 0;
    } else {
        // No colour: as a monochrome monitor shows the colour screen.
        const MonoLook m = mono_look(a);
        l.bold = m.bold;
        l.underline = m.underline;
        l.reverse = m.reverse;
        l.blink = m.blink;
        l.hidden = m.hidden;
    }
    return l;
}

const Frame& CellDiff::diff(const Screen& s) {
    frame_.cells.clear();
    if (s.mono != mono_) valid_ = false;  // the same bytes look otherwise
    mono_ = s.mono;
    for (int row = 0; row < kRows; ++row) {
        // The stride counts cells of two bytes, so rows in memory may be wider than the kCols
        // compared.
        const uint8_t* line = s.cells + row * s.stride * 2;
        uint8_t* shown = shown_ + row * kCols * 2;
        if (valid_ && std::memcmp(line, shown, kCols * 2) == 0) continue;
        for (int col = 0; col < kCols; ++col) {
            const uint8_t ch = line[col * 2], at = line[col * 2 + 1];
            if (valid_ && shown[col * 2] == ch && shown[col * 2 + 1] == at) continue;
            shown[col * 2] = ch;
            shown[col * 2 + 1] = at;
            frame_.cells.push_back({row, col, ch, at});
        }
    }
    valid_ = true;

    frame_.cursor_changed = s.cursor_visible != cursor_visible_;
    cursor_visible_ = s.cursor_visible;
    if (s.cursor_visible && s.cursor_col >= 0 && s.cursor_col < kCols && s.cursor_row >= 0 && s.cursor_row < kRows) {
        // A position off the screen leaves the cursor where it was.
        if (s.cursor_col != cursor_col_ || s.cursor_row != cursor_row_) frame_.cursor_changed = true;
        cursor_col_ = s.cursor_col;
        cursor_row_ = s.cursor_row;
    }
    frame_.mono = s.mono;
    frame_.cursor_visible = s.cursor_visible;
    // Until a first position on the screen has been seen the members hold -1, which goes out as 0.
    frame_.cursor_col = cursor_col_ < 0 ? 0 : cursor_col_;
    frame_.cursor_row = cursor_row_ < 0 ? 0 : cursor_row_;
    return frame_;
}

}  // namespace cell_diff
