// The list view and the status line, cell by cell on the emulated screen:
// Draw on a catalogue set up in the test, and the whole program on an
// archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/bios_keys.h"
#include "support/golden.h"
#include "pc/pc.h"
#include "app/state.h"
#include "support/support.h"

namespace {

constexpr uint8_t kMark = '#', kMarkAttr = 0x1E;  // cells Draw must not touch

struct Entry {
    std::string name;
    uint32_t size;
    int year, mon, day, hour, min;
    char type;
    int8_t selected;
};

// The main screen's list window with its inside filled with a mark, and a
// catalogue that the run state points into while the fixture lives.
class ListView : public ::testing::Test {
protected:
    std::vector<std::string> names;
    std::vector<FINFO> entries;

    void SetUp() override {
        pc_reset();
        Window(1, 2, 80, 24);
        PlasticFrame(1, 7);
        FillWin(kMark, kMarkAttr);
        maxlines = 25;
        p1 = 0;
        p2 = 1;
        selectedfiles = selectedsize = 0;
    }
    void TearDown() override {
        finfo = nullptr;
        files = 0;
        p1 = 0;
        p2 = 1;
        selectedfiles = selectedsize = 0;
    }

    void load(const std::vector<Entry>& list) {
        names.clear();
        for (const Entry& e : list) names.push_back(e.name);
        entries.assign(list.size(), FINFO{});
        for (size_t i = 0; i < list.size(); ++i) {
            FINFO& f = entries[i];
            f.name = reinterpret_cast<unsigned char*>(names[i].data());
            f.size = list[i].size;
            f.d.da_year = static_cast<int16_t>(list[i].year);
            f.d.da_mon = static_cast<int8_t>(list[i].mon);
            f.d.da_day = static_cast<int8_t>(list[i].day);
            f.t.ti_hour = static_cast<uint8_t>(list[i].hour);
            f.t.ti_min = static_cast<uint8_t>(list[i].min);
            f.type = static_cast<int8_t>(list[i].type);
            f.selected = list[i].selected;
        }
        finfo = entries.data();
        files = static_cast<int16_t>(list.size());
    }

    void load_numbered(int n) {
        std::vector<Entry> list;
        for (int i = 0; i < n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%05d.txt", i);
            list.push_back({name, static_cast<uint32_t>(i), 2001, 3, 4, 5, 6, '0', 0});
        }
        load(list);
    }
};

// Cells of the list window's inside in its coordinates: column c is
// 0-based screen column c, row r is 0-based screen row r + 1.
std::string win_text(int c1, int c2, int row) { return qt::cell_bytes(c1, row + 1, c2 - c1 + 1); }
uint8_t win_attr(int col, int row) { return screen_attr(col, row + 1); }

// Window columns 2 to 77 of `row` hold `text` padded with blanks, all in
// `attr`; columns 1 and 78 still hold the mark.
void expect_row(int row, const std::string& text, uint8_t attr) {
    ASSERT_LE(text.size(), 76u);
    std::string want = text + std::string(76 - text.size(), ' ');
    EXPECT_EQ(win_text(2, 77, row), want) << "window row " << row;
    for (int c = 2; c <= 77; ++c) ASSERT_EQ(win_attr(c, row), attr) << "window row " << row << " col " << c;
    for (int c : {1, 78}) {
        EXPECT_EQ(win_text(c, c, row), std::string(1, static_cast<char>(kMark))) << "row " << row << " col " << c;
        EXPECT_EQ(win_attr(c, row), kMarkAttr) << "row " << row << " col " << c;
    }
}

void expect_untouched(int row) {
    EXPECT_EQ(win_text(1, 78, row), std::string(78, static_cast<char>(kMark))) << "window row " << row;
    for (int c = 1; c <= 78; ++c) ASSERT_EQ(win_attr(c, row), kMarkAttr) << "window row " << row << " col " << c;
}

const std::string kName50 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";  // 50 characters

}  // namespace

TEST_F(ListView, RowsCellByCell) {
    ASSERT_EQ(kName50.size(), 50u);
    load({
        {"empty.txt", 0, 2000, 1, 1, 0, 0, '0', 0},
        {"nine", 123456789, 1999, 12, 31, 23, 59, '5', 0},
        {"Xten", 4294967295u, 2106, 2, 7, 6, 28, '0', 0},
        {"nul", 5, 1980, 1, 1, 0, 0, '\0', 0},
        {kName50, 99999999, 2001, 3, 4, 5, 6, '0', 0},
        {kName50 + "Z", 12, 2010, 10, 10, 10, 10, '2', 0},
        {"odd", 7, -5, -1, 100, 5, 6, '0', 0},
        {"last", 1, 2001, 1, 1, 1, 1, '0', 0},
    });
    p2 = 8;  // the bar on the last row drawn, away from the rows looked at
    Draw();
    // Name first, then the entry line over it from column 2: the size
    // right-aligned in 8 columns, the date month/day/year, the time, the type.
    expect_row(2, "       0 01/01/00 00:00 0 empty.txt", 0x07);
    expect_row(3, "123456789 12/31/99 23:59 5nine", 0x07);    // 9 digits reach column 27
    expect_row(4, "4294967295 02/07/06 06:28 0ten", 0x07);   // 10 digits cover the 'X' in 28
    expect_row(5, "       5 01/01/80 00:00   nul", 0x07);    // NUL type: column 26 stays blank
    expect_row(6, "99999999 03/04/01 05:06 0 " + kName50, 0x07);  // 50 characters fill 28 to 77
    expect_row(7, "      12 10/10/10 10:10 2 " + kName50, 0x07);  // the 51st is not shown
    expect_row(8, "       7 -1/100/-5 05:06 0odd", 0x07);  // fields past two digits, as printf gives them
    expect_row(9, "       1 01/01/01 01:01 0 last", 0x70);
    for (int r = 10; r <= 19; ++r) expect_untouched(r);  // rows without entries
    EXPECT_EQ(x, 18);
    // The status line shows the current entry in light grey.
    expect_row(21, "       1 01/01/01 01:01 0 last", 0x07);
    // The column header, separator and frame rows are not Draw's.
    expect_untouched(1);
    expect_untouched(20);
}

TEST_F(ListView, RowAttributesAndTheBar) {
    load({
        {"a.txt", 1, 2001, 1, 1, 1, 1, '0', 0},
        {"b.txt", 2, 2001, 1, 1, 1, 1, '0', 1},
        {"c.txt", 3, 2001, 1, 1, 1, 1, '0', 1},
        {"d.txt", 4, 2001, 1, 1, 1, 1, '0', -1},  // any non-zero flag is selected
    });
    struct Case {
        int16_t p2;
        uint8_t attrs[4];
    };
    const Case cases[] = {
        {1, {0x70, 0x0F, 0x0F, 0x0F}},  // bar on an unselected entry: black on grey
        {2, {0x07, 0x09, 0x0F, 0x0F}},  // bar on a selected entry: light blue on black
        {4, {0x07, 0x0F, 0x0F, 0x09}},
    };
    for (const Case& c : cases) {
        p2 = c.p2;
        selectedfiles = 3;
        selectedsize = 9;
        Draw();
        for (int i = 0; i < 4; ++i) {
            const std::string text = "       " + std::to_string(i + 1) + " 01/01/01 01:01 0 " +
                                     std::string(1, static_cast<char>('a' + i)) + ".txt";
            SCOPED_TRACE("bar on row " + std::to_string(c.p2) + ", entry " + std::to_string(i));
            expect_row(i + 2, text, c.attrs[i]);
        }
        for (int r = 6; r <= 19; ++r) expect_untouched(r);
    }
}

TEST_F(ListView, EachRowFollowsItsEntryFromDrawToDraw) {
    // The same entry on the same row, one field changed between two draws:
    // the row shows the change, whichever field it is.
    load({{"a.txt", 1, 2001, 1, 1, 1, 1, '0', 0}, {"b.txt", 2, 2001, 1, 1, 1, 1, '0', 0}});
    p2 = 2;
    struct Case {
        const char* field;
        void (*change)(FINFO&);
        const char* row;
    };
    const Case cases[] = {
        {"size", [](FINFO& f) { f.size = 70; }, "      70 01/01/01 01:01 0 a.txt"},
        {"month", [](FINFO& f) { f.d.da_mon = 12; }, "      70 12/01/01 01:01 0 a.txt"},
        {"day", [](FINFO& f) { f.d.da_day = 31; }, "      70 12/31/01 01:01 0 a.txt"},
        {"year", [](FINFO& f) { f.d.da_year = 1999; }, "      70 12/31/99 01:01 0 a.txt"},
        {"hour", [](FINFO& f) { f.t.ti_hour = 23; }, "      70 12/31/99 23:01 0 a.txt"},
        {"minute", [](FINFO& f) { f.t.ti_min = 59; }, "      70 12/31/99 23:59 0 a.txt"},
        {"type", [](FINFO& f) { f.type = '5'; }, "      70 12/31/99 23:59 5 a.txt"},
        {"name", [](FINFO& f) { f.name[0] = 'z'; }, "      70 12/31/99 23:59 5 z.txt"},
        {"past two digits", [](FINFO& f) { f.d.da_mon = 100; }, "      70 100/31/99 23:59 5z.txt"},
        {"back to two", [](FINFO& f) { f.d.da_mon = 1; }, "      70 01/31/99 23:59 5 z.txt"},
    };
    Draw();
    expect_row(2, "       1 01/01/01 01:01 0 a.txt", 0x07);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        c.change(entries[0]);
        Draw();
        expect_row(2, c.row, 0x07);
        expect_row(3, "       2 01/01/01 01:01 0 b.txt", 0x70);
    }
}

TEST_F(ListView, ScrolledPage) {
    load_numbered(40);
    p1 = 22;
    p2 = 18;
    Draw();
    for (int r = 2; r <= 19; ++r) {
        const int i = 22 + r - 2;
        char want[80];
        std::snprintf(want, sizeof want, "%8d 03/04/01 05:06 0 f%05d.txt", i, i);
        expect_row(r, want, r == 19 ? 0x70 : 0x07);
    }
    expect_row(21, "      39 03/04/01 05:06 0 f00039.txt", 0x07);
}

TEST_F(ListView, StatusLineWithAndWithoutASelection) {
    load({
        {"zero", 0, 2000, 6, 15, 12, 30, '0', 1},
        {kName50 + "Z", 7, 2000, 6, 15, 12, 30, '0', 0},
    });
    p2 = 2;
    // Text, expected start in window columns.
    struct Case {
        uint32_t count, size;
        const char* text;
        int col;
    };
    const Case cases[] = {
        {1, 0, "0 bytes in 1 selected files.", 25},                   // 28 characters
        {2, 4294967294u, "4294967294 bytes in 2 selected files.", 20},  // 37: (78 - 37) / 2 rounds down
        {4294967295u, 4294967295u, "4294967295 bytes in 4294967295 selected files.", 16},
    };
    for (const Case& c : cases) {
        selectedfiles = c.count;
        selectedsize = c.size;
        Draw();
        const std::string text = c.text;
        std::string want(78, ' ');
        want.replace(static_cast<size_t>(c.col - 1), text.size(), text);
        EXPECT_EQ(win_text(1, 78, 21), want);
        for (int col = 1; col <= 78; ++col) {
            const bool in_text = col >= c.col && col < c.col + static_cast<int>(text.size());
            ASSERT_EQ(win_attr(col, 21), in_text ? 0x0E : 0x07) << c.text << " col " << col;
        }
        // The frame beside the status row is left alone.
        EXPECT_EQ(screen_char(0, 22), 0xB3);
        EXPECT_EQ(screen_char(79, 22), 0xB3);
    }

    // Clearing the selection brings the current entry back; the blanks
    // cover the totals, and columns 1 and 78 keep the blanks of the totals.
    selectedfiles = 0;
    selectedsize = 0;
    Draw();
    EXPECT_EQ(win_text(1, 78, 21), " " + std::string("       7 06/15/00 12:30 0 ") + kName50 + " ");
    for (int col = 1; col <= 78; ++col) ASSERT_EQ(win_attr(col, 21), 0x07) << col;
}

TEST(ListViewProgram, ShortArchiveLeavesTheRowsBelowBlank) {
    setenv("TZ", "GMT0", 1);
    qt::TempDir dir;
    qt::write_file("three.tar", qt::tar_member("one.txt", "1") + qt::tar_member("two.txt", "22", 951782400) +
                                    qt::tar_member("lnk", "", 978307199, '2') + qt::tar_end());
    HeadlessHost host;
    std::vector<qt::Shot> shots;  // the screen at each wait
    host.on_wait = [&] { shots.push_back(qt::Shot::take()); };
    host.keys = {pckey::Down, pckey::Insert, pckey::End};  // Insert selects two.txt
    ASSERT_EQ(headless_run(host, {"three.tar"}), 0);
    ASSERT_EQ(shots.size(), 4u);
    // The bar on one.txt, on two.txt, then two.txt selected with the bar on
    // lnk, then End keeps it there; the status line shows the current entry
    // and then the totals.
    EXPECT_TRUE(qt::matches_golden(shots[0], "three_members_bar_on_the_first"));
    EXPECT_TRUE(qt::matches_golden(shots[1], "three_members_bar_on_the_second"));
    EXPECT_TRUE(qt::matches_golden(shots[2], "three_members_second_selected"));
    EXPECT_TRUE(qt::matches_golden(shots[3], "three_members_second_selected"));
    unsetenv("TZ");
}
