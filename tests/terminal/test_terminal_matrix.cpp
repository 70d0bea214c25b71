// The program on the common terminal types, in a UTF-8 locale and in one
// without UTF-8: the main screen, selected rows, the help box and the
// progress box in the PC's colours and glyphs, and the keys that reach it.
#include "support/slow_disk.h"
#include "support/tmux_support.h"

#include <atomic>

namespace {

using namespace tt;

struct Combo {
    const char* term;
    const char* locale;
};

void PrintTo(const Combo& c, std::ostream* os) { *os << "TERM=" << c.term << " LC_ALL=" << c.locale; }

// Whether the terminal description's line-drawing set has the full block
// (acsc pairs of the VT100 character and the one the terminal shows).
bool acs_has_block(const char* term) {
    const std::string acsc = run({"tput", "-T", term, "acsc"}).out;
    for (size_t i = 0; i + 1 < acsc.size(); i += 2)
        if (acsc[i] == '0') return true;
    return false;
}

std::string combo_name(const ::testing::TestParamInfo<Combo>& info) {
    std::string s = std::string(info.param.term) + "_" + info.param.locale;
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

// The glyphs of one screen row as the terminal shows them.
std::string glyph_row(const Grid& g, size_t row) {
    std::string s;
    if (row < g.size())
        for (const Cell& c : g[row]) s += glyph(c);
    return s;
}

// The look of the first cell that is not a blank from col on.
std::string first_look(LookFn look_at, const Grid& g, size_t row, size_t col) {
    if (row >= g.size()) return "(none)";
    for (size_t c = col; c < g[row].size(); ++c)
        if (g[row][c].ch != " ") return look_at(g, row, c);
    return "(blank)";
}

class Matrix : public Terminal, public ::testing::WithParamInterface<Combo> {
protected:
    static constexpr size_t kBig = 1024 * 1024;

    void SetUp() override {
        Terminal::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        data_.assign(kBig, '\0');
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 13 + 1);
        std::ofstream(dir_ + "/big.bin", std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
        const Proc tar = run({"tar", "--format=gnu", "-cf", "mx.tar", "readme.txt", "src/main.c", "big.bin"}, dir_);
        ASSERT_EQ(tar.status, 0) << tar.err;
    }
    std::string data_;
};

TEST_P(Matrix, ScreensColoursGlyphsAndKeys) {
    const Combo c = GetParam();
    const bool utf8 = std::string(c.locale) != "C";
    // Where the locale has no UTF-8 the terminal's line-drawing set stands
    // in: single lines for double ones, its checkerboard for the shades.
    // A terminal whose set lacks the block gets plain ASCII for it.
    const std::string hline = "─", dline = utf8 ? "═" : "─", shade = utf8 ? "░" : "▒";
    const std::string block = utf8 || acs_has_block(c.term) ? "█" : "#";
    // A terminal of 256 colours shows the PC's own colours as fixed ones
    // (within 16 of the VGA values on each channel); one of 8 the theme's,
    // bright as bold.
    const bool fixed = std::string(c.term).find("256color") != std::string::npos;
    const LookFn pc_look = fixed ? fixed_look : tt::pc_look;
    auto first_pc_look = [&](const Grid& grid, size_t row, size_t col) { return first_look(pc_look, grid, row, col); };

    // Each write to the disk waits 100 ms, so the 1 MiB member's eight
    // writes keep its progress box on the screen long enough to look at.
    SlowDisk slow(100000);
    if (!slow.available()) GTEST_SKIP() << "QUENDLE_SLOW_DISK is not set";
    Tmux& t = start(80, 25, "mx.tar", c.term, c.locale);
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("big.bin", &s)) << s;

    // The main screen. Without UTF-8 only ASCII reaches the terminal; with
    // it the line-drawing set is not used.
    Grid g = t.colours();
    auto expect_charset = [&](const Grid& grid) {
        std::string first;  // the first cell out of place
        for (size_t r = 0; r < grid.size() && first.empty(); ++r)
            for (size_t col = 0; col < grid[r].size() && first.empty(); ++col) {
                const Cell& cell = grid[r][col];
                const bool ascii = cell.ch.size() == 1 && static_cast<unsigned char>(cell.ch[0]) < 0x80;
                if (utf8 ? cell.acs : !ascii) first = std::to_string(r) + "," + std::to_string(col) + ": " + cell.ch;
            }
        EXPECT_EQ(first, "");
    };
    expect_charset(g);
    EXPECT_EQ(glyph_row(g, 1), "┌" + repeat(hline, 78) + "┐");
    EXPECT_EQ(glyph_row(g, 21), "│" + repeat(hline, 78) + "│");
    EXPECT_EQ(glyph_row(g, 23), "└" + repeat(hline, 78) + "┘");
    for (size_t row = 2; row <= 22; ++row) {
        EXPECT_EQ(pc_look(g, row, 0), "│ 15/7") << row;
        EXPECT_EQ(pc_look(g, row, 79), "│ 0/7") << row;
    }
    EXPECT_EQ(pc_look(g, 0, 1), "Q 0/7");   // title bar
    EXPECT_EQ(pc_look(g, 1, 0), "┌ 15/7");  // lit from the upper left
    EXPECT_EQ(pc_look(g, 1, 40), "─ 15/7");
    EXPECT_EQ(pc_look(g, 1, 79), "┐ 0/7");
    EXPECT_EQ(pc_look(g, 23, 0), "└ 15/7");
    EXPECT_EQ(pc_look(g, 23, 40), "─ 0/7");
    EXPECT_EQ(pc_look(g, 23, 79), "┘ 0/7");
    EXPECT_EQ(pc_look(g, 2, 4), "S 11/0");  // column header
    EXPECT_EQ(pc_look(g, 21, 1), "─ 7/0");  // separator
    EXPECT_EQ(pc_look(g, 24, 0), "1 7/0");  // key number
    EXPECT_EQ(pc_look(g, 24, 1), "H 0/7");  // key label
    EXPECT_EQ(pc_look(g, 24, 77), "t 0/7");
    EXPECT_EQ(first_pc_look(g, 3, 1), "1 0/7");  // highlight bar on readme.txt (13 bytes)
    EXPECT_EQ(first_pc_look(g, 4, 1), "2 7/0");  // src/main.c (29 bytes)
    EXPECT_EQ(first_pc_look(g, 22, 1), "1 7/0");  // status line: the current entry

    // Insert selects and moves down; grey + selects the rest.
    t.keys({"Insert"});
    ASSERT_TRUE(t.wait_text("13 bytes in 1 selected files.", &s)) << s;
    g = t.colours();
    EXPECT_EQ(first_pc_look(g, 3, 1), "1 15/0");  // selected
    EXPECT_EQ(first_pc_look(g, 4, 1), "2 0/7");   // the bar
    t.keys({"KP+"});
    ASSERT_TRUE(t.wait_text("1048618 bytes in 3 selected files.", &s)) << s;
    g = t.colours();
    EXPECT_EQ(first_pc_look(g, 4, 1), "2 12/0");   // selected under the bar
    EXPECT_EQ(first_pc_look(g, 5, 1), "1 15/0");
    EXPECT_EQ(first_pc_look(g, 22, 1), "1 11/0");  // the totals

    // The help box, over the list.
    t.keys({"F1"});
    ASSERT_TRUE(t.wait_text("Tar archive browser", &s)) << s;
    g = t.colours();
    EXPECT_EQ(pc_look(g, 3, 4), "┌ 15/7");
    EXPECT_EQ(pc_look(g, 3, 74), "┐ 0/7");
    EXPECT_EQ(pc_look(g, 20, 4), "└ 15/7");
    EXPECT_EQ(pc_look(g, 20, 74), "┘ 0/7");
    EXPECT_EQ(pc_look(g, 10, 4), "│ 15/7");
    EXPECT_EQ(pc_look(g, 10, 74), "│ 0/7");
    EXPECT_EQ(pc_look(g, 5, 12), dline + " 11/0");  // the banner's rule
    EXPECT_EQ(pc_look(g, 5, 63), dline + " 11/0");
    EXPECT_EQ(pc_look(g, 7, 18), block + " 11/0");  // its block letters
    EXPECT_EQ(pc_look(g, 13, 9), "U 7/0");          // the key list
    expect_charset(g);
    t.keys({"Enter"});
    ASSERT_TRUE(t.wait_for([](const std::string& x) { return x.find("Tar archive browser") == std::string::npos; }, &s))
        << s;

    // The progress box while big.bin is written to the slow disk, over a
    // file of that name that holds something else now.
    std::ofstream(dir_ + "/big.bin") << "old\n";
    t.keys({"F4"});
    // The bar has begun and has not reached the end of the track.
    const bool boxed = t.wait_for([&](const std::string& x) {
        if (x.find("BIG.BIN") == std::string::npos) return false;
        g = t.colours();
        return pc_look(g, 9, 32) == "  0/7" && pc_look(g, 9, 47) == shade + " 7/0";
    });
    ASSERT_TRUE(boxed) << t.screen();
    expect_charset(g);
    EXPECT_EQ(pc_look(g, 4, 30), "┌ 15/7");  // 20 columns: screen columns 31 to 50
    EXPECT_EQ(pc_look(g, 4, 40), "─ 15/7");
    EXPECT_EQ(pc_look(g, 4, 49), "┐ 0/7");
    EXPECT_EQ(pc_look(g, 7, 30), "│ 15/7");
    EXPECT_EQ(pc_look(g, 7, 49), "│ 0/7");
    EXPECT_EQ(pc_look(g, 10, 30), "└ 15/7");
    EXPECT_EQ(pc_look(g, 10, 49), "┘ 0/7");
    EXPECT_EQ(pc_look(g, 5, 35), "E 7/0");   // "Extracting"
    EXPECT_EQ(pc_look(g, 6, 36), "b 11/0");  // the name as stored
    EXPECT_EQ(pc_look(g, 7, 38), "t 7/0");   // "to"
    EXPECT_EQ(pc_look(g, 8, 36), "B 11/0");  // the DOS name
    EXPECT_EQ(pc_look(g, 9, 31), "  7/0");   // the inside's first column

    ASSERT_TRUE(t.wait_for([](const std::string& x) { return x.find("Extracting") == std::string::npos; }, &s)) << s;
    // The members replace the files they were made from, under those
    // files' own names, as on a DOS drive.
    EXPECT_EQ(slurp(dir_ + "/readme.txt"), "Quendle test\n");
    EXPECT_EQ(slurp(dir_ + "/src/main.c"), "int main(void) { return 0; }\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/README.TXT"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/SRC"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/BIG.BIN"));
    EXPECT_TRUE(slurp(dir_ + "/big.bin") == data_);
    g = t.colours();
    EXPECT_EQ(first_pc_look(g, 22, 1), "2 7/0");  // nothing selected: the current entry again
    EXPECT_EQ(pc_look(g, 4, 0), "│ 15/7");        // the frame beside the box's rows is intact
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

INSTANTIATE_TEST_SUITE_P(Terminals, Matrix,
                         ::testing::Values(Combo{"screen", "C.UTF-8"}, Combo{"screen", "C"},
                                           Combo{"screen-256color", "C.UTF-8"}, Combo{"screen-256color", "C"},
                                           Combo{"tmux-256color", "C.UTF-8"}, Combo{"tmux-256color", "C"},
                                           Combo{"xterm-256color", "C.UTF-8"}, Combo{"xterm-256color", "C"}),
                         combo_name);

}  // namespace
