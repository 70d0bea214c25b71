// The text screen library (WIN_OBJ, WIN, KEYB) on the emulated video memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "pc/bios_keys.h"
#include "pc/conio.h"
#include "host/headless.h"
#include "screen/keyb.h"
#include "pc/pc.h"
#include "screen/win.h"
#include "screen/win_obj.h"

namespace {

constexpr int kCols = 80;
constexpr int kRows = 25;
constexpr size_t kPageBytes = kCols * kRows * 2;

using Page = std::vector<uint8_t>;

Page page(uint16_t seg = SEG_COLOR) {
    const uint8_t* p = MK_FP(seg, 0);
    return Page(p, p + kPageBytes);
}

void set_page(const Page& pg, uint16_t seg = SEG_COLOR) { std::memcpy(MK_FP(seg, 0), pg.data(), pg.size()); }

// A page whose every cell differs from its neighbours and from anything the
// tests write: character 0x80 + (col + row) % 64, attribute 0x01 + row % 4.
Page pattern_page() {
    Page pg(kPageBytes);
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            pg[(r * kCols + c) * 2] = static_cast<uint8_t>(0x80 + (c + r) % 64);
            pg[(r * kCols + c) * 2 + 1] = static_cast<uint8_t>(0x01 + r % 4);
        }
    return pg;
}

// 0-based screen cell of an 80-column page.
uint8_t ch_at(const Page& pg, int col, int row) { return pg[(row * kCols + col) * 2]; }
uint8_t at_at(const Page& pg, int col, int row) { return pg[(row * kCols + col) * 2 + 1]; }
void put(Page& pg, int col, int row, uint8_t ch, uint8_t attr) {
    pg[(row * kCols + col) * 2] = ch;
    pg[(row * kCols + col) * 2 + 1] = attr;
}
void put_run(Page& pg, int col, int row, const std::string& s, uint8_t attr) {
    for (size_t i = 0; i < s.size(); ++i) put(pg, col + static_cast<int>(i), row, static_cast<uint8_t>(s[i]), attr);
}

// The cells that differ, as readable lines (empty when the pages agree).
std::string diff(const Page& got, const Page& want) {
    std::string out;
    int shown = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); i += 2) {
        if (got[i] == want[i] && got[i + 1] == want[i + 1]) continue;
        if (++shown > 12) {
            out += "...\n";
            break;
        }
        char line[96];
        std::snprintf(line, sizeof line, "col %zu row %zu: got %02X/%02X want %02X/%02X\n", (i / 2) % kCols,
                      (i / 2) / kCols, got[i], got[i + 1], want[i], want[i + 1]);
        out += line;
    }
    if (got.size() != want.size()) out += "sizes differ\n";
    return out;
}

struct ConsoleWindow {
    int left, top, right, bottom;
    bool operator==(const ConsoleWindow&) const = default;
};
ConsoleWindow console_window() {
    text_info ti;
    gettextinfo(&ti);
    return {ti.winleft, ti.wintop, ti.winright, ti.winbottom};
}
std::ostream& operator<<(std::ostream& os, const ConsoleWindow& w) {
    return os << "(" << w.left << "," << w.top << "," << w.right << "," << w.bottom << ")";
}

// A saved window state as a whole, and the active window beside it.
struct Saved {
    int wind_min, wind_max, where_x, where_y, text_attr, cursor;
    bool operator==(const Saved&) const = default;
};
Saved saved(const WinState& s) {
    return {static_cast<uint16_t>(s.WindMin), static_cast<uint16_t>(s.WindMax), s.WhereX, s.WhereY,
            static_cast<uint8_t>(s.TextAttr), static_cast<uint16_t>(s.Cursor)};
}
std::ostream& operator<<(std::ostream& os, const Saved& s) {
    return os << std::hex << "{WindMin " << s.wind_min << ", WindMax " << s.wind_max << std::dec << ", at "
              << s.where_x << "," << s.where_y << std::hex << ", attr " << s.text_attr << ", cursor " << s.cursor
              << std::dec << "}";
}
struct Active {
    int wind_min, wind_max;
    bool operator==(const Active&) const = default;
};
Active active() { return {WindMin, WindMax}; }
std::ostream& operator<<(std::ostream& os, const Active& a) {
    return os << std::hex << "{WindMin " << a.wind_min << ", WindMax " << a.wind_max << "}" << std::dec;
}

class Screen : public ::testing::Test {
protected:
    void SetUp() override {
        pc_reset();
        SaveWin(&start_);  // the whole screen becomes the active window
    }
    void TearDown() override { pc_reset(); }
    WinState start_{};
};

// ---- WIN_OBJ: row writes and clipping ----

struct ClipCase {
    const char* name;
    uint8_t x1, y1, x2, y2;      // Window(); all zero: whole screen
    std::function<void()> write;
    std::vector<std::tuple<int, int, std::string>> runs;  // 0-based col, row, chars expected
    uint8_t attr;
};

TEST_F(Screen, RowWritesAreClippedToTheWindowAndNeverWrap) {
    // Window(10, 5, 20, 8): screen columns 9..19 and rows 4..7 (0-based), 11 x 4.
    const std::string s255(255, 'L');
    const std::vector<ClipCase> cases = {
        {"first cell at the window's left column", 10, 5, 20, 8, [] { WriteStr(1, 1, "abc", 0x1E); },
         {{9, 4, "abc"}}, 0x1E},
        {"x equal to the width: one character", 10, 5, 20, 8, [] { WriteStr(11, 1, "xyz", 0x1E); },
         {{19, 4, "x"}}, 0x1E},
        {"cut at the window's right edge", 10, 5, 20, 8, [] { WriteStr(9, 2, "hello", 0x2F); },
         {{17, 5, "hel"}}, 0x2F},
        {"WriteChar cut at the right edge", 10, 5, 20, 8, [] { WriteChar(1, 4, 255, '#', 0x4E); },
         {{9, 7, std::string(11, '#')}}, 0x4E},
        {"x of 0", 10, 5, 20, 8, [] { WriteStr(0, 1, "a", 0x1E); }, {}, 0},
        {"y of 0", 10, 5, 20, 8, [] { WriteStr(1, 0, "a", 0x1E); }, {}, 0},
        {"x past the width", 10, 5, 20, 8, [] { WriteStr(12, 1, "a", 0x1E); }, {}, 0},
        {"y past the height", 10, 5, 20, 8, [] { WriteStr(1, 5, "a", 0x1E); }, {}, 0},
        {"x of 255 (negative)", 10, 5, 20, 8, [] { WriteStr(255, 1, "a", 0x1E); }, {}, 0},
        {"count 255 at x 0", 10, 5, 20, 8, [] { WriteChar(0, 1, 255, '#', 0x1E); }, {}, 0},
        {"count 255 at y 0", 10, 5, 20, 8, [] { WriteChar(1, 0, 255, '#', 0x1E); }, {}, 0},
        {"count 255 past the width", 10, 5, 20, 8, [] { WriteChar(12, 1, 255, '#', 0x1E); }, {}, 0},
        {"count 255 past the height", 10, 5, 20, 8, [] { WriteChar(1, 5, 255, '#', 0x1E); }, {}, 0},
        {"count 0", 10, 5, 20, 8, [] { WriteChar(3, 2, 0, '#', 0x1E); }, {}, 0},
        {"empty string", 10, 5, 20, 8, [] { WriteStr(3, 2, "", 0x1E); }, {}, 0},
        {"screen's right edge, no wrap", 0, 0, 0, 0, [] { WriteStr(78, 1, "abcdef", 0x70); },
         {{77, 0, "abc"}}, 0x70},
        {"last cell of the screen", 0, 0, 0, 0, [] { WriteChar(80, 25, 255, '#', 0x70); },
         {{79, 24, "#"}}, 0x70},
        {"255 characters in a full row", 0, 0, 0, 0, [&s255] { WriteStr(1, 3, s255.c_str(), 0x07); },
         {{0, 2, std::string(80, 'L')}}, 0x07},
        // WriteText takes its length from the caller: its run ends there, or
        // at the window's edge, whatever follows in the buffer.
        {"WriteText: n characters only", 10, 5, 20, 8, [] { WriteText(2, 1, "abcdef", 4, 0x1E); },
         {{10, 4, "abcd"}}, 0x1E},
        {"WriteText cut at the right edge", 10, 5, 20, 8, [] { WriteText(9, 3, "hello", 5, 0x2F); },
         {{17, 6, "hel"}}, 0x2F},
        {"WriteText of 0", 10, 5, 20, 8, [] { WriteText(3, 2, "abc", 0, 0x1E); }, {}, 0},
        {"WriteText outside the window", 10, 5, 20, 8, [] { WriteText(12, 1, "abc", 3, 0x1E); }, {}, 0},
        {"WriteText of 256 in a full row", 0, 0, 0, 0, [&s255] { WriteText(1, 3, (s255 + "M").c_str(), 256, 0x07); },
         {{0, 2, std::string(80, 'L')}}, 0x07},
    };
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Page before = pattern_page();
        set_page(before);
        if (c.x1) Window(c.x1, c.y1, c.x2, c.y2);
        else Window(1, 1, 80, 25);
        gotoxy(2, 2);
        c.write();
        Page want = before;
        for (const auto& [col, row, chars] : c.runs) put_run(want, col, row, chars, c.attr);
        EXPECT_EQ(diff(page(), want), "");
        EXPECT_EQ(wherex(), 2);  // the hardware cursor does not move
        EXPECT_EQ(wherey(), 2);
    }
}

TEST_F(Screen, PositionPastColumnOrRow255WritesNothing) {
    // Corners near the 8-bit limit: a sum that passes 255 must not wrap to
    // column or row 0.
    const Page before = pattern_page();
    set_page(before);
    WindMin = 0x00FE;  // columns 254..255 of row 0
    WindMax = 0x00FF;
    WriteStr(3, 1, "Z", 0x70);
    WriteChar(3, 1, 5, 'Z', 0x70);
    WindMin = 0xFE00;  // rows 254..255
    WindMax = 0xFF4F;
    WriteStr(1, 3, "Z", 0x70);
    WriteChar(1, 3, 5, 'Z', 0x70);
    EXPECT_EQ(diff(page(), before), "");
}

TEST_F(Screen, LongStringIsCutAtTheRightEdgeNotWrappedInLength) {
    // Strings past 255 characters (e.g. a long command-line argument) still
    // fill the row up to the window's right edge.
    for (size_t len : {256u, 300u, 511u, 600u}) {
        SCOPED_TRACE(len);
        const Page before = pattern_page();
        set_page(before);
        const std::string s(len, 'W');
        WriteStr(10, 1, s.c_str(), 0x70);
        Page want = before;
        put_run(want, 9, 0, std::string(71, 'W'), 0x70);
        EXPECT_EQ(diff(page(), want), "");
    }
}

TEST_F(Screen, EveryRunLengthFromEveryColumnWritesExactlyItsCells) {
    // Runs are moved many cells at a time with a cell-by-cell tail: every
    // length up to 80 from columns that put the run at different offsets
    // must write its own cells, each character with its attribute, and
    // nothing before or after it. The characters count up so that a cell
    // written from the wrong place shows.
    std::string text;
    for (int i = 0; i < 80; ++i) text += static_cast<char>(0x21 + i);
    for (int col : {1, 2, 3, 4, 5, 8, 13, 17, 40}) {
        for (int len = 0; len + col - 1 <= 80; ++len) {
            SCOPED_TRACE(testing::Message() << "column " << col << ", length " << len);
            const Page before = pattern_page();
            set_page(before);
            const std::string run = text.substr(0, static_cast<size_t>(len));
            WriteStr(static_cast<uint8_t>(col), 3, run.c_str(), 0x5A);
            Page want = before;
            put_run(want, col - 1, 2, run, 0x5A);
            ASSERT_EQ(diff(page(), want), "") << "WriteStr";

            set_page(before);
            WriteChar(static_cast<uint8_t>(col), 4, static_cast<uint8_t>(len), 0xDB, 0xA5);
            want = before;
            put_run(want, col - 1, 3, std::string(static_cast<size_t>(len), '\xDB'), 0xA5);
            ASSERT_EQ(diff(page(), want), "") << "WriteChar";

            // The characters past the length are there to be read, and must not be.
            set_page(before);
            WriteText(static_cast<uint8_t>(col), 5, text.c_str(), static_cast<size_t>(len), 0x3C);
            want = before;
            put_run(want, col - 1, 4, run, 0x3C);
            ASSERT_EQ(diff(page(), want), "") << "WriteText";
        }
    }
}

TEST_F(Screen, ControlBytesAreStoredAsGlyphBytes) {
    set_page(pattern_page());
    gotoxy(7, 3);
    textattr(0x1F);
    const uint16_t shape = GETCURSOR();
    const char s[] = "\x07\x0A\x0D\x08\x09\x1B\x7F\xFF";
    WriteStr(1, 1, s, 0x0E);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(ch_at(page(), i, 0), static_cast<uint8_t>(s[i])) << i;
        EXPECT_EQ(at_at(page(), i, 0), 0x0E) << i;
    }
    EXPECT_EQ(ch_at(page(), 8, 0), ch_at(pattern_page(), 8, 0));
    EXPECT_EQ(ch_at(page(), 0, 1), ch_at(pattern_page(), 0, 1));
    EXPECT_EQ(wherex(), 7);
    EXPECT_EQ(wherey(), 3);
    EXPECT_EQ(GETCURSOR(), shape);
    text_info ti;
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x1F);
}

// ---- WIN_OBJ: segment and column count from the BIOS data area ----

TEST_F(Screen, VideoModeChoosesTheSegmentForEveryCall) {
    const Page color0 = pattern_page();
    set_page(color0, SEG_COLOR);
    set_page(color0, SEG_MONO);
    struct Step {
        uint8_t mode;
        uint16_t seg;
    };
    // The mode is changed between calls; nothing may be cached.
    const Step steps[] = {{3, SEG_COLOR}, {7, SEG_MONO}, {2, SEG_COLOR}, {7, SEG_MONO}, {0, SEG_COLOR}};
    Page want_color = color0, want_mono = color0;
    int i = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(i);
        pokeb(SEG_BIOS_DATA, BDA_VIDEO_MODE, st.mode);
        const auto ch = static_cast<uint8_t>('A' + i);
        Window(1, 1, 80, 25);
        WriteStr(static_cast<uint8_t>(1 + i), 1, std::string(1, static_cast<char>(ch)).c_str(), 0x70);
        WriteChar(static_cast<uint8_t>(1 + i), 2, 1, ch, 0x71);
        Window(static_cast<uint8_t>(1 + i), 3, static_cast<uint8_t>(1 + i), 3);
        FillWin(ch, 0x72);
        Page& want = st.seg == SEG_MONO ? want_mono : want_color;
        put(want, i, 0, ch, 0x70);
        put(want, i, 1, ch, 0x71);
        put(want, i, 2, ch, 0x72);
        // ReadWin reads the segment of the current mode.
        uint8_t cell[2] = {0, 0};
        ReadWin(cell);
        EXPECT_EQ(cell[0], ch);
        EXPECT_EQ(cell[1], 0x72);
        ++i;
    }
    EXPECT_EQ(diff(page(SEG_COLOR), want_color), "");
    EXPECT_EQ(diff(page(SEG_MONO), want_mono), "");
}

TEST_F(Screen, ColumnCountSetsTheRowLayoutForEveryRow) {
    // With 40 columns row r starts at byte r * 80; with 80 at r * 160.
    pokeb(SEG_BIOS_DATA, BDA_COLUMNS, 40);
    Window(1, 1, 3, 3);
    FillWin('F', 0x1F);
    WriteStr(1, 2, "ab", 0x2E);
    pokeb(SEG_BIOS_DATA, BDA_COLUMNS, 80);
    WriteStr(1, 3, "cd", 0x3E);
    auto word = [](int off) { return peekb(SEG_COLOR, static_cast<uint16_t>(off)) | peekb(SEG_COLOR, static_cast<uint16_t>(off + 1)) << 8; };
    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        for (int c = 0; c < 3; ++c) {
            int want = 0x1F00 | 'F';
            if (r == 1 && c == 0) want = 0x2E00 | 'a';
            if (r == 1 && c == 1) want = 0x2E00 | 'b';
            EXPECT_EQ(word(r * 80 + c * 2), want) << c;
        }
    }
    EXPECT_EQ(word(2 * 160), 0x3E00 | 'c');  // row 3 at 80 columns
    EXPECT_EQ(word(2 * 160 + 2), 0x3E00 | 'd');
    EXPECT_EQ(word(3 * 2), 0x0720);  // 40-column rows leave the rest blank
    // ReadWin at 40 columns takes the same cells back.
    pokeb(SEG_BIOS_DATA, BDA_COLUMNS, 40);
    uint8_t buf[18];
    ReadWin(buf);
    EXPECT_EQ(buf[6], 'a');
    EXPECT_EQ(buf[8], 'b');
    EXPECT_EQ(buf[7], 0x2E);
    EXPECT_EQ(buf[16], 'F');
}

// ---- WIN_OBJ: window cells ----

TEST_F(Screen, FillWinInOneCellWindowSetsOnlyThatCell) {
    const Page before = pattern_page();
    set_page(before);
    Window(40, 12, 40, 12);
    FillWin('*', 0x4F);
    Page want = before;
    put(want, 39, 11, '*', 0x4F);
    EXPECT_EQ(diff(page(), want), "");
}

TEST_F(Screen, ReadWinLayoutAndWriteWinRoundTrip) {
    const Page before = pattern_page();
    set_page(before);
    // A 4 x 3 window: the buffer holds its rows top to bottom, no gaps,
    // character then attribute; exactly WinSize() bytes are written.
    Window(3, 2, 6, 4);
    ASSERT_EQ(WinSize(), 24);
    std::vector<uint8_t> buf(24 + 8, 0xEE);
    ReadWin(buf.data());
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(buf[(r * 4 + c) * 2], ch_at(before, 2 + c, 1 + r)) << r << "," << c;
            EXPECT_EQ(buf[(r * 4 + c) * 2 + 1], at_at(before, 2 + c, 1 + r)) << r << "," << c;
        }
    for (size_t i = 24; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
    FillWin(' ', 0x07);
    WriteWin(buf.data());
    EXPECT_EQ(diff(page(), before), "");

    // The whole screen: one ReadWin and one WriteWin of 4000 bytes.
    Window(1, 1, 80, 25);
    ASSERT_EQ(WinSize(), 4000);
    std::vector<uint8_t> all(4000);
    ReadWin(all.data());
    EXPECT_EQ(all, before);
    FillWin('x', 0x70);
    WriteWin(all.data());
    EXPECT_EQ(diff(page(), before), "");
}

// ---- WIN: Window, WinSize ----

TEST_F(Screen, WindowCornersAndWinSize) {
    struct Case {
        uint8_t x1, y1, x2, y2;
        uint16_t min, max, size;
    };
    const Case cases[] = {
        {1, 1, 80, 25, 0x0000, 0x184F, 4000},
        {3, 2, 10, 5, 0x0102, 0x0409, 64},
        {10, 5, 3, 2, 0x0102, 0x0409, 64},  // corners in the other order
        {10, 2, 3, 5, 0x0102, 0x0409, 64},
        {5, 5, 5, 5, 0x0404, 0x0404, 2},
        // Signed 8-bit comparison: 130 counts as -126 and is not exchanged.
        {130, 1, 5, 1, 0x0081, 0x0004, 0},
        {5, 130, 6, 1, 0x8104, 0x0005, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.x1) << "," << int(c.y1) << "," << int(c.x2) << "," << int(c.y2));
        Window(c.x1, c.y1, c.x2, c.y2);
        EXPECT_EQ(WindMin, c.min);
        EXPECT_EQ(WindMax, c.max);
        if (c.size) {
            EXPECT_EQ(WinSize(), c.size);
        }
    }
    // WinSize: an 8-bit by 8-bit product, doubled, in 16 bits.
    struct Raw {
        uint16_t min, max, size;
    };
    const Raw raws[] = {
        {0x0000, 0xC7C7, static_cast<uint16_t>(200 * 200 * 2)},  // 80000 in 16 bits
        {0x0000, 0x00FF, 0},                                      // width 256 is 0 in 8 bits
        {0x0000, 0x7F7F, static_cast<uint16_t>(128 * 128 * 2)},   // 32768
    };
    for (const Raw& r : raws) {
        WindMin = r.min;
        WindMax = r.max;
        EXPECT_EQ(WinSize(), r.size) << std::hex << r.max;
    }
}

TEST_F(Screen, WindowTheConsoleRefusesStillBecomesTheActiveWindow) {
    Window(5, 5, 20, 10);
    gotoxy(3, 4);
    Window(1, 1, 81, 25);
    EXPECT_EQ(WindMin, 0x0000);
    EXPECT_EQ(WindMax, 0x1850);
    EXPECT_EQ(console_window(), (ConsoleWindow{5, 5, 20, 10}));
    EXPECT_EQ(wherex(), 3);
    EXPECT_EQ(wherey(), 4);
    // SaveWin takes the console's window back as the active window.
    WinState s;
    SaveWin(&s);
    EXPECT_EQ(active(), (Active{0x0404, 0x0913}));
    EXPECT_EQ(saved(s), (Saved{0x0404, 0x0913, 3, 4, 0x07, CURSOR_DEFAULT}));
}

// ---- WIN: PlasticFrame, UnFrameWin ----

// Checks every cell of the screen rectangle (1-based corners) after a frame:
// the border cells per edge, everything else unchanged.
void expect_frame(const Page& before, uint16_t seg, int l, int t, int r, int b, uint8_t lit, uint8_t shade) {
    const Page got = page(seg);
    Page want = before;
    for (int col = l; col <= r; ++col) {
        put(want, col - 1, t - 1, 0xC4, lit);
        put(want, col - 1, b - 1, 0xC4, shade);
    }
    for (int row = t; row <= b; ++row) {
        put(want, l - 1, row - 1, 0xB3, lit);
        put(want, r - 1, row - 1, 0xB3, shade);
    }
    put(want, l - 1, t - 1, 0xDA, lit);
    put(want, r - 1, t - 1, 0xBF, shade);
    put(want, l - 1, b - 1, 0xC0, lit);
    put(want, r - 1, b - 1, 0xD9, shade);
    EXPECT_EQ(diff(got, want), "");
}

TEST_F(Screen, PlasticFrameCellByCell) {
    struct Case {
        const char* name;
        uint8_t mode, raised, color;
        int l, t, r, b;
        uint8_t lit, shade;
    };
    const Case cases[] = {
        {"raised grey", 3, 1, 7, 5, 4, 75, 21, 0x7F, 0x70},
        {"raised grey, mode 7", 7, 1, 7, 5, 4, 75, 21, 0x77, 0x77},
        {"sunken grey", 3, 0, 7, 5, 4, 75, 21, 0x70, 0x7F},
        {"raised blue", 3, 1, 1, 30, 11, 50, 14, 0x19, 0x10},
        {"sunken blue, mode 7", 7, 0, 1, 30, 11, 50, 14, 0x17, 0x17},
        {"smallest box", 3, 1, 7, 1, 1, 3, 3, 0x7F, 0x70},
        {"whole screen", 3, 1, 7, 1, 1, 80, 25, 0x7F, 0x70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pokeb(SEG_BIOS_DATA, BDA_VIDEO_MODE, c.mode);
        const uint16_t seg = video_segment(c.mode);
        const uint16_t other = seg == SEG_MONO ? SEG_COLOR : SEG_MONO;
        const Page before = pattern_page();
        set_page(before, seg);
        set_page(before, other);
        Window(static_cast<uint8_t>(c.l), static_cast<uint8_t>(c.t), static_cast<uint8_t>(c.r),
               static_cast<uint8_t>(c.b));
        gotoxy(2, 2);
        PlasticFrame(c.raised, c.color);
        expect_frame(before, seg, c.l, c.t, c.r, c.b, c.lit, c.shade);
        EXPECT_EQ(diff(page(other), before), "");
        // The inside is the active window for the library and the console.
        EXPECT_EQ(WindMin, ((c.t) << 8) | c.l);
        EXPECT_EQ(WindMax, ((c.b - 2) << 8) | (c.r - 2));
        EXPECT_EQ(console_window(), (ConsoleWindow{c.l + 1, c.t + 1, c.r - 1, c.b - 1}));
        EXPECT_EQ(wherex(), 1);
        EXPECT_EQ(wherey(), 1);
    }
}

TEST_F(Screen, FramedBoxInsideAndUnFrameWin) {
    const Page before = pattern_page();
    set_page(before);
    Window(5, 4, 75, 21);
    PlasticFrame(1, 7);
    EXPECT_EQ(WindMin, 0x0405);  // columns 6..74, rows 5..20 (1-based)
    EXPECT_EQ(WindMax, 0x1349);
    EXPECT_EQ(ch_at(page(), 74, 3), 0xBF);
    EXPECT_EQ(at_at(page(), 74, 3), 0x70);
    EXPECT_EQ(ch_at(page(), 4, 20), 0xC0);
    EXPECT_EQ(at_at(page(), 4, 20), 0x7F);
    WriteStr(1, 1, "in", 0x0E);
    EXPECT_EQ(ch_at(page(), 5, 4), 'i');
    EXPECT_EQ(ch_at(page(), 6, 4), 'n');
    FillWin(' ', 0x07);
    const Page framed = page();
    gotoxy(3, 3);
    UnFrameWin();
    EXPECT_EQ(WindMin, 0x0304);
    EXPECT_EQ(WindMax, 0x144A);
    EXPECT_EQ(console_window(), (ConsoleWindow{5, 4, 75, 21}));
    EXPECT_EQ(wherex(), 1);  // _resize puts the cursor on the upper-left cell
    EXPECT_EQ(wherey(), 1);
    EXPECT_EQ(diff(page(), framed), "");  // the frame's cells are not touched
    FillWin(' ', 0x07);
    Page want = before;
    for (int r = 3; r <= 20; ++r)
        for (int c = 4; c <= 74; ++c) put(want, c, r, ' ', 0x07);
    EXPECT_EQ(diff(page(), want), "");
}

// ---- WIN: SaveWin, RestoreWin, HideCursor ----

TEST_F(Screen, SaveWinRestoreWinNestWithCursorAndAttribute) {
    // The "user's" state.
    window(3, 3, 70, 20);
    gotoxy(5, 6);
    textattr(0x1E);
    SETCURSOR(0x0B0C);
    WinState outer;
    SaveWin(&outer);
    EXPECT_EQ(active(), (Active{0x0202, 0x1345}));
    EXPECT_EQ(saved(outer), (Saved{0x0202, 0x1345, 5, 6, 0x1E, 0x0B0C}));
    // Saving changes nothing.
    EXPECT_EQ(console_window(), (ConsoleWindow{3, 3, 70, 20}));
    EXPECT_EQ(wherex(), 5);
    EXPECT_EQ(wherey(), 6);
    EXPECT_EQ(pc_cursor_shape(), 0x0B0C);

    HideCursor();
    EXPECT_EQ(pc_cursor_shape(), CURSOR_HIDDEN);
    Window(10, 5, 40, 15);
    PlasticFrame(1, 7);
    gotoxy(2, 3);
    textattr(0x70);
    WinState inner;
    SaveWin(&inner);
    EXPECT_EQ(saved(inner), (Saved{0x050A, 0x0D26, 2, 3, 0x70, CURSOR_HIDDEN}));

    // Something else in between.
    Window(20, 8, 30, 12);
    gotoxy(4, 4);
    textattr(0x4F);
    SETCURSOR(CURSOR_DEFAULT);

    RestoreWin(&inner);
    EXPECT_EQ(active(), (Active{0x050A, 0x0D26}));
    EXPECT_EQ(console_window(), (ConsoleWindow{11, 6, 39, 14}));
    EXPECT_EQ(wherex(), 2);
    EXPECT_EQ(wherey(), 3);
    EXPECT_EQ(pc_cursor_shape(), CURSOR_HIDDEN);
    text_info ti;
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x70);

    RestoreWin(&outer);
    EXPECT_EQ(active(), (Active{0x0202, 0x1345}));
    EXPECT_EQ(console_window(), (ConsoleWindow{3, 3, 70, 20}));
    EXPECT_EQ(wherex(), 5);
    EXPECT_EQ(wherey(), 6);
    EXPECT_EQ(pc_cursor_shape(), 0x0B0C);  // HideCursor undone
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x1E);
    // The cursor is at the saved place on the screen as the BIOS reports it.
    REGS r;
    r.ax = 0x0300;
    int86(0x10, &r, &r);
    EXPECT_EQ(r.dx, 0x0706);  // row 7, column 6 (0-based)
}

TEST_F(Screen, RestoredCursorOutsideTheWindowStaysOnItsUpperLeftCell) {
    gotoxy(50, 20);
    WinState s;
    SaveWin(&s);
    s.WindMin = 0x0101;  // a 10 x 5 window: (50, 20) lies outside it
    s.WindMax = 0x050A;
    RestoreWin(&s);
    EXPECT_EQ(console_window(), (ConsoleWindow{2, 2, 11, 6}));
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
}

// ---- WIN: WriteNum ----

TEST_F(Screen, WriteNumWidthsSignsAndCut) {
    struct Case {
        uint8_t x, y;
        int32_t n;
        int width;
        int col, row;  // 0-based screen cell of the first character
        std::string text;
    };
    // Window(11, 3, 30, 6): 20 x 4, screen columns 10..29, rows 2..5.
    const Case cases[] = {
        {3, 2, 42, 7, 12, 3, "     42"},
        {1, 1, -5, 4, 10, 2, "  -5"},
        {1, 1, 123456, 3, 10, 2, "123456"},  // wider than the field: written whole
        {1, 4, 0, 0, 10, 5, "0"},
        {2, 1, 42, -5, 11, 2, "42   "},      // negative width left-aligns
        {1, 1, INT32_MIN, 1, 10, 2, "-2147483648"},
        {1, 2, INT32_MAX, 12, 10, 3, "  2147483647"},
        {15, 1, 1234567890, 10, 24, 2, "123456"},  // cut at the right edge
        {18, 3, -987654, 0, 27, 4, "-98"},
        {21, 1, 7, 1, 0, 0, ""},  // outside the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " width " << c.width);
        const Page before = pattern_page();
        set_page(before);
        Window(11, 3, 30, 6);
        WriteNum(c.x, c.y, c.n, c.width, 0x0E);
        Page want = before;
        put_run(want, c.col, c.row, c.text, 0x0E);
        EXPECT_EQ(diff(page(), want), "");
    }
}

// ---- KEYB ----

TEST_F(Screen, KbHitLooksAndGetKeyTakes) {
    EXPECT_EQ(KbHit(), 0);
    pc_push_key(pckey::F1);
    pc_push_key(pckey::Esc);
    EXPECT_EQ(KbHit(), pckey::F1);
    EXPECT_EQ(KbHit(), pckey::F1);  // still waiting
    EXPECT_EQ(GetKey(), pckey::F1);
    EXPECT_EQ(KbHit(), pckey::Esc);
    EXPECT_EQ(GetKey(), pckey::Esc);
    EXPECT_EQ(KbHit(), 0);
    EXPECT_FALSE(pc_key_waiting());

    // A key word of 0x0000 reads as no key for KbHit but is taken by GetKey.
    pc_push_key(pckey::None);
    pc_push_key(pckey::Enter);
    EXPECT_EQ(KbHit(), 0);
    EXPECT_EQ(GetKey(), pckey::None);
    EXPECT_EQ(KbHit(), pckey::Enter);
    EXPECT_EQ(GetKey(), pckey::Enter);
}

TEST_F(Screen, KeysComeFromTheHostWhenTheBufferIsEmpty) {
    HeadlessHost host;
    host.keys = {pckey::Up};
    int polls = 0;
    host.on_poll = [&](uint16_t* k) {
        if (++polls > 1) return false;
        *k = pckey::Down;
        return true;
    };
    pc_set_host(&host);
    EXPECT_EQ(KbHit(), pckey::Down);  // polled, and now in the buffer
    EXPECT_EQ(KbHit(), pckey::Down);
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(GetKey(), pckey::Down);
    EXPECT_EQ(host.waits, 0);
    EXPECT_EQ(KbHit(), 0);
    EXPECT_EQ(GetKey(), pckey::Up);  // waited for
    EXPECT_EQ(host.waits, 1);
}

// ---- Snow-free moves ----

// The status port's script: while interrupts are enabled it reads 1, 1, 0
// (retrace, retrace, picture); while they are disabled 0, 0, 1. Each read
// logs the interrupt flag and how many cells had reached their destination.
struct Snoop {
    struct Read {
        bool enabled;
        int stored;
        bool operator==(const Read&) const = default;
    };
    std::vector<Read> reads;
    std::function<int()> stored;
    bool last_enabled = true;
    int phase = 0;
};
Snoop* g_snoop = nullptr;

uint8_t scripted_status() {
    Snoop& s = *g_snoop;
    const bool en = interrupts_enabled();
    s.reads.push_back({en, s.stored ? s.stored() : 0});
    if (en != s.last_enabled) {
        s.last_enabled = en;
        s.phase = 0;
    }
    const int p = s.phase++;
    if (p >= 3 || s.reads.size() > 10000) return static_cast<uint8_t>(p & 1);  // ends any wait
    const uint8_t busy = en ? 1 : 0;
    return static_cast<uint8_t>(0xF0 | (p < 2 ? busy : busy ^ 1));
}

std::ostream& operator<<(std::ostream& os, const Snoop::Read& r) {
    return os << (r.enabled ? "on" : "off") << "/" << r.stored;
}

TEST_F(Screen, SnowFreeMovesEachCellDuringARetraceWithInterruptsOff) {
    struct Op {
        const char* name;
        uint8_t mode;
        uint8_t snow;
        std::function<void(std::vector<uint8_t>&)> run;  // the buffer for ReadWin / WriteWin
        bool to_buffer;
    };
    const Op ops[] = {
        {"WriteStr", 3, 1, [](std::vector<uint8_t>&) { Window(1, 1, 80, 25); WriteStr(78, 2, "abcdef", 0x4E); }, false},
        {"WriteChar", 3, 1, [](std::vector<uint8_t>&) { Window(1, 1, 80, 25); WriteChar(5, 3, 4, '#', 0x2F); }, false},
        {"WriteChar, mode 7", 7, 0x80, [](std::vector<uint8_t>&) { Window(1, 1, 80, 25); WriteChar(5, 3, 4, '#', 0x2F); }, false},
        {"FillWin", 3, 1, [](std::vector<uint8_t>&) { Window(3, 2, 6, 3); FillWin('f', 0x3A); }, false},
        {"WriteWin", 3, 1, [](std::vector<uint8_t>& b) { Window(3, 2, 6, 3); WriteWin(b.data()); }, false},
        {"ReadWin", 3, 1, [](std::vector<uint8_t>& b) { Window(3, 2, 6, 3); ReadWin(b.data()); }, true},
    };
    auto fresh_buffer = [] {
        std::vector<uint8_t> b(16);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x40 + i);
        return b;
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        const uint16_t seg = video_segment(op.mode);
        pokeb(SEG_BIOS_DATA, BDA_VIDEO_MODE, op.mode);
        const Page before = pattern_page();
        std::vector<uint8_t> buf;
        auto prepare = [&] {
            set_page(before, seg);
            buf = fresh_buffer();
            if (op.to_buffer) std::fill(buf.begin(), buf.end(), 0xEE);
        };
        Snoop snoop;
        g_snoop = &snoop;
        pc_set_crt_status_source(scripted_status);

        // Direct moves: the result to compare with, and no port touched.
        CheckSnow = 0;
        prepare();
        op.run(buf);
        const Page direct_page = page(seg);
        const std::vector<uint8_t> direct_buf = buf;
        EXPECT_TRUE(snoop.reads.empty());

        // The destination cells in the order they are moved.
        std::vector<size_t> dest;
        if (op.to_buffer) {
            for (size_t i = 0; i < buf.size(); i += 2) dest.push_back(i);
        } else {
            for (size_t i = 0; i < kPageBytes; i += 2)
                if (direct_page[i] != before[i] || direct_page[i + 1] != before[i + 1]) dest.push_back(i);
        }
        ASSERT_FALSE(dest.empty());
        snoop.stored = [&] {
            const uint8_t* cur = op.to_buffer ? buf.data() : MK_FP(seg, 0);
            const uint8_t* fin = op.to_buffer ? direct_buf.data() : direct_page.data();
            int n = 0;
            for (size_t off : dest) {
                if (cur[off] != fin[off] || cur[off + 1] != fin[off + 1]) break;
                ++n;
            }
            return n;
        };

        CheckSnow = op.snow;
        prepare();
        op.run(buf);
        pc_set_crt_status_source(nullptr);
        g_snoop = nullptr;

        EXPECT_EQ(diff(page(seg), direct_page), "");
        EXPECT_EQ(buf, direct_buf);
        EXPECT_TRUE(interrupts_enabled());
        std::vector<Snoop::Read> want;
        for (int k = 0; k < static_cast<int>(dest.size()); ++k) {
            for (int i = 0; i < 3; ++i) want.push_back({true, k});
            for (int i = 0; i < 3; ++i) want.push_back({false, k});
        }
        EXPECT_EQ(snoop.reads, want);
    }
}

TEST_F(Screen, SnowFreeModeWorksWithTheAlternatingStatusBit) {
    const Page before = pattern_page();
    set_page(before);
    Window(2, 2, 79, 24);
    CheckSnow = 1;
    FillWin('s', 0x5E);
    WriteStr(1, 1, "snow", 0x1F);
    std::vector<uint8_t> buf(WinSize());
    ReadWin(buf.data());
    EXPECT_TRUE(interrupts_enabled());
    Page want = before;
    for (int r = 1; r <= 23; ++r)
        for (int c = 1; c <= 78; ++c) put(want, c, r, 's', 0x5E);
    put_run(want, 1, 1, "snow", 0x1F);
    EXPECT_EQ(diff(page(), want), "");
    EXPECT_EQ(buf[0], 's');
    EXPECT_EQ(buf[1], 0x1F);
    EXPECT_EQ(buf[buf.size() - 2], 's');
}

}  // namespace
