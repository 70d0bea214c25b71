// The cell diff over fake video memory: which cells a frame sends, the
// cursor, a full redraw after a resize, and what attributes look like.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cell_diff.h"

namespace {

using cell_diff::Cell;
using cell_diff::CellDiff;
using cell_diff::Frame;
using cell_diff::Look;
using cell_diff::Screen;

// Video memory of `stride` cells a row, blank in light grey on black.
struct FakeVideo {
    int stride;
    std::vector<uint8_t> mem;
    explicit FakeVideo(int stride_cells = 80) : stride(stride_cells), mem(static_cast<size_t>(stride_cells) * 25 * 2) {
        for (size_t i = 0; i < mem.size(); i += 2) {
            mem[i] = ' ';
            mem[i + 1] = 0x07;
        }
    }
    void put(int col, int row, uint8_t ch, uint8_t attr) {
        mem[static_cast<size_t>((row * stride + col) * 2)] = ch;
        mem[static_cast<size_t>((row * stride + col) * 2 + 1)] = attr;
    }
    Screen screen(bool cursor = false, int col = 0, int row = 0, bool mono = false) const {
        Screen s;
        s.cells = mem.data();
        s.stride = stride;
        s.mono = mono;
        s.cursor_visible = cursor;
        s.cursor_col = col;
        s.cursor_row = row;
        return s;
    }
};

std::string cells(const Frame& f) {
    std::string s;
    for (const Cell& c : f.cells) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%d,%d:%c/%02X ", c.col, c.row, c.ch, c.attr);
        s += buf;
    }
    return s;
}

TEST(CellDiff, FirstFrameSendsEveryCellThenOnlyChanges) {
    FakeVideo v;
    CellDiff d;
    EXPECT_EQ(d.diff(v.screen()).cells.size(), 2000u);
    // Nothing changed: nothing is sent.
    const Frame& same = d.diff(v.screen());
    EXPECT_TRUE(same.empty());
    EXPECT_EQ(cells(same), "");
}

TEST(CellDiff, ChangedCellsAttributesAndCursor) {
    struct Case {
        const char* name;
        void (*change)(FakeVideo&);
        std::string want;
    };
    const Case cases[] = {
        {"one cell", [](FakeVideo& v) { v.put(5, 3, 'Q', 0x07); }, "5,3:Q/07 "},
        {"an attribute only", [](FakeVideo& v) { v.put(79, 24, ' ', 0x70); }, "79,24: /70 "},
        {"a character only", [](FakeVideo& v) { v.put(0, 0, 'a', 0x07); }, "0,0:a/07 "},
        {"cells on two rows, in order",
         [](FakeVideo& v) {
             v.put(10, 20, 'y', 0x0E);
             v.put(2, 1, 'x', 0x0F);
             v.put(3, 1, 'z', 0x0F);
         },
         "2,1:x/0F 3,1:z/0F 10,20:y/0E "},
        {"a cell written with what it held", [](FakeVideo& v) { v.put(7, 7, ' ', 0x07); }, ""},
    };
    for (const Case& c : cases) {
        FakeVideo v;
        CellDiff d;
        d.diff(v.screen());
        c.change(v);
        const Frame& f = d.diff(v.screen());
        EXPECT_EQ(cells(f), c.want) << c.name;
        EXPECT_FALSE(f.cursor_changed) << c.name;
    }
}

TEST(CellDiff, RowsAreReadAtTheStrideOfTheColumnCount) {
    FakeVideo v(132);
    CellDiff d;
    d.diff(v.screen());
    v.put(100, 2, '#', 0x07);  // beyond the 80 columns shown
    v.put(1, 2, '+', 0x07);
    EXPECT_EQ(cells(d.diff(v.screen())), "1,2:+/07 ");
}

TEST(CellDiff, Cursor) {
    FakeVideo v;
    CellDiff d;
    const Frame& hidden = d.diff(v.screen());
    EXPECT_FALSE(hidden.cursor_visible);
    EXPECT_FALSE(hidden.cursor_changed);  // the device's cursor starts hidden

    const Frame& shown = d.diff(v.screen(true, 4, 9));
    EXPECT_TRUE(shown.cells.empty());
    EXPECT_TRUE(shown.cursor_changed);
    EXPECT_TRUE(shown.cursor_visible);
    EXPECT_EQ(shown.cursor_col, 4);
    EXPECT_EQ(shown.cursor_row, 9);

    EXPECT_TRUE(d.diff(v.screen(true, 4, 9)).empty());

    const Frame& moved = d.diff(v.screen(true, 5, 9));
    EXPECT_TRUE(moved.cursor_changed);
    EXPECT_EQ(moved.cursor_col, 5);

    // A position off the screen leaves the cursor where it was.
    const Frame& off = d.diff(v.screen(true, 80, 30));
    EXPECT_FALSE(off.cursor_changed);
    EXPECT_EQ(off.cursor_col, 5);
    EXPECT_EQ(off.cursor_row, 9);

    // Moving a hidden cursor sends nothing; hiding it does.
    const Frame& off_again = d.diff(v.screen(false, 5, 9));
    EXPECT_TRUE(off_again.cursor_changed);
    EXPECT_FALSE(off_again.cursor_visible);
    EXPECT_TRUE(d.diff(v.screen(false, 50, 20)).empty());
}

// A position off the screen, just past any edge, leaves the cursor where it
// was; before it ever had a place on the screen, that is the top left.
TEST(CellDiff, OffScreenCursorPositions) {
    struct Pos {
        int col, row;
    };
    const Pos off[] = {{80, 9}, {5, 25}, {-1, 9}, {5, -1}, {80, 25}};
    for (const Pos& p : off) {
        FakeVideo v;
        CellDiff first;
        const Frame& f = first.diff(v.screen(true, p.col, p.row));
        EXPECT_TRUE(f.cursor_visible);
        EXPECT_TRUE(f.cursor_changed);
        EXPECT_EQ(f.cursor_col, 0) << p.col << "," << p.row << " as the first position";
        EXPECT_EQ(f.cursor_row, 0) << p.col << "," << p.row << " as the first position";

        CellDiff d;
        d.diff(v.screen(true, 79, 24));
        const Frame& moved = d.diff(v.screen(true, p.col, p.row));
        EXPECT_FALSE(moved.cursor_changed) << p.col << "," << p.row;
        EXPECT_EQ(moved.cursor_col, 79) << p.col << "," << p.row;
        EXPECT_EQ(moved.cursor_row, 24) << p.col << "," << p.row;
    }
}

TEST(CellDiff, FullRedrawAfterAResizeOrAnotherVideoMode) {
    FakeVideo v;
    CellDiff d;
    d.diff(v.screen());
    d.invalidate();  // the terminal was resized
    const Frame& all = d.diff(v.screen());
    ASSERT_EQ(all.cells.size(), 2000u);
    EXPECT_EQ(all.cells.front(), (Cell{0, 0, ' ', 0x07}));
    EXPECT_EQ(all.cells.back(), (Cell{24, 79, ' ', 0x07}));
    EXPECT_TRUE(d.diff(v.screen()).empty());
    // The same bytes in video mode 7 look otherwise: every cell again.
    const Frame& mono = d.diff(v.screen(false, 0, 0, true));
    EXPECT_EQ(mono.cells.size(), 2000u);
    EXPECT_TRUE(mono.mono);
    EXPECT_TRUE(d.diff(v.screen(false, 0, 0, true)).empty());
}

std::string look(const Look& l) {
    std::string s = std::to_string(l.fg) + "/" + std::to_string(l.bg);
    if (l.bold) s += " bold";
    if (l.blink) s += " blink";
    if (l.reverse) s += " reverse";
    if (l.underline) s += " underline";
    if (l.hidden) s += " hidden";
    return s;
}

TEST(CellDiff, AttributeLooks) {
    struct Case {
        uint8_t attr;
        bool mono;
        int colours;
        const char* want;
    };
    const Case cases[] = {
        // 16 colours: the PC's numbers as they stand; bit 7 blinks.
        {0x07, false, 16, "7/0"},
        {0x70, false, 16, "0/7"},
        {0x7F, false, 16, "15/7"},
        {0x0E, false, 16, "14/0"},
        {0x09, false, 16, "9/0"},
        {0x9E, false, 16, "14/1 blink"},
        // 8 colours: bright as bold.
        {0x0F, false, 8, "7/0 bold"},
        {0x7F, false, 8, "7/7 bold"},
        {0x1E, false, 8, "6/1 bold"},
        {0x70, false, 8, "0/7"},
        // No colours: as a monochrome monitor shows the colour screen.
        {0x70, false, 0, "7/0 reverse"},
        {0x0F, false, 0, "7/0 bold"},
        {0x07, false, 0, "7/0"},
        {0x09, false, 0, "7/0 bold underline"},
        {0x00, false, 0, "7/0 hidden"},
        {0x9E, false, 0, "7/0 bold blink reverse"},
        // Video mode 7: grey on black with underline, reverse, invisible.
        {0x07, true, 16, "7/0"},
        {0x01, true, 16, "7/0 underline"},
        {0x09, true, 16, "7/0 bold underline"},
        {0x70, true, 16, "7/0 reverse"},
        {0x00, true, 16, "7/0 hidden"},
        {0x80, true, 16, "7/0 blink hidden"},
        {0x0F, true, 0, "7/0 bold"},
    };
    for (const Case& c : cases) {
        char name[48];
        std::snprintf(name, sizeof name, "0x%02X %s %d colours", c.attr, c.mono ? "mono" : "colour", c.colours);
        EXPECT_EQ(look(cell_diff::attribute_look(c.attr, c.mono, c.colours)), c.want) << name;
    }
}

}  // namespace
