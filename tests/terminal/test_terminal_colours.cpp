// The PC's colours on the common terminals in tmux: fixed entries of 256
// or direct colour where the terminal has them, the theme's palette where
// asked for or where the terminal has only 8, none with NO_COLOR. Each
// screen (main screen, selected rows, help box, message box) is checked
// cell by cell for the kind of colour and at its cells of each attribute
// for the colour itself.
#include "support/env_terminal.h"

namespace {

using namespace tt;

enum class Want { fixed, direct, palette, none };

struct Case {
    const char* term;
    const char* env;
    Want want;
};

void PrintTo(const Case& c, std::ostream* os) { *os << "TERM=" << c.term << " " << c.env; }

bool have_description(const char* term) { return run({"infocmp", term}).status == 0; }

// The palette entry that stands for PC colour pc: the terminal's order
// swaps blue and red.
int ansi(int pc) { return (pc & 0x0A) | (pc & 1) << 2 | (pc & 4) >> 2; }

// "glyph fg/bg" that a cell of attribute attr reads as.
std::string expected(const std::string& glyph, uint8_t attr) {
    return glyph + " " + std::to_string(ansi(attr & 0x0F)) + "/" + std::to_string(ansi(attr >> 4 & 7));
}

// The first cell of the screen whose colours are not of the wanted kind,
// or "". A blank's foreground is not seen and may be the default.
std::string first_of_other_kind(const Grid& g, Want want) {
    for (size_t r = 0; r < g.size() && r < 25; ++r)
        for (size_t c = 0; c < g[r].size(); ++c) {
            const Cell& cell = g[r][c];
            auto ok = [&](int index, int rgb) {
                switch (want) {
                    case Want::fixed: return index >= 16 && vga_colour(rgb) >= 0;
                    case Want::direct: return index == -2 && vga_colour(rgb) >= 0;
                    case Want::palette: return index >= 0 && index < 16;
                    case Want::none: return index == -1;
                }
                return false;
            };
            const bool blank = cell.ch == " ";
            if (!ok(cell.bg, cell.bg_rgb) || (!blank && !ok(cell.fg, cell.fg_rgb)))
                return std::to_string(r) + "," + std::to_string(c) + ": " + look(g, r, c);
        }
    return "";
}

class Colours : public EnvTerminal, public ::testing::WithParamInterface<Case> {
protected:
    Tmux* t_ = nullptr;
};

TEST_P(Colours, EachScreenInThePcColours) {
    const Case c = GetParam();
    if (!have_description(c.term)) GTEST_SKIP() << "the terminal description " << c.term << " is not installed";
    const LookFn look_at = c.want == Want::fixed || c.want == Want::direct ? fixed_look : pc_look;
    struct Spot {
        size_t row, col;
        const char* glyph;
        uint8_t attr;
        const char* what;
    };
    // The cells of one screen: of the wanted kind everywhere, and the
    // colours of their attributes at the spots.
    auto check = [&](const char* screen, const std::vector<Spot>& spots) {
        SCOPED_TRACE(screen);
        const Grid g = t_->colours();
        EXPECT_EQ(first_of_other_kind(g, c.want), "");
        if (c.want == Want::none) return;
        for (const Spot& s : spots) {
            std::string got = look_at(g, s.row, s.col);
            if (s.glyph[0] == '\0') {  // the first character from col on
                size_t col = s.col;
                while (col < g[s.row].size() && g[s.row][col].ch == " ") ++col;
                got = look_at(g, s.row, col);
                got = got.substr(got.find(' '));
                EXPECT_EQ(got, expected("", s.attr)) << s.what;
            } else {
                EXPECT_EQ(got, expected(s.glyph, s.attr)) << s.what;
            }
        }
    };

    t_ = &start_with(c.env, c.term);
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t_->wait_text("src/main.c", &s)) << s;
    t_->keys({"IC"});
    ASSERT_TRUE(t_->wait_text("13 bytes in 1 selected files.", &s)) << s;
    check("main screen, readme.txt selected",
          {{0, 1, "Q", 0x70, "title bar"},
           {1, 0, "┌", 0x7F, "lit frame edge"},
           {1, 79, "┐", 0x70, "shaded frame edge"},
           {12, 0, "│", 0x7F, "lit frame edge"},
           {12, 79, "│", 0x70, "shaded frame edge"},
           {2, 4, "S", 0x0E, "column header"},
           {21, 1, "─", 0x07, "separator"},
           {24, 0, "1", 0x07, "key number"},
           {24, 1, "H", 0x70, "key label"},
           {3, 1, "", 0x0F, "a selected row"},
           {4, 1, "", 0x70, "the bar"},
           {22, 1, "", 0x0E, "the totals"}});
    t_->keys({"Up"});
    ASSERT_TRUE(t_->wait_for([&](const std::string&) {
        const Grid g = t_->colours();
        return g.size() > 4 && g[4].size() > 4 && !g[4][4].reverse && shown_colour(g[4][4].bg, g[4][4].bg_rgb) != 7;
    })) << "the bar back on the first row";
    check("the bar on a selected row", {{3, 1, "", 0x09, "the bar on a selected row"}, {4, 1, "", 0x07, "a row"}});
    t_->keys({"F1"});
    ASSERT_TRUE(t_->wait_text("Tar archive browser", &s)) << s;
    check("help box", {{3, 4, "┌", 0x7F, "lit edge"},
                       {3, 74, "┐", 0x70, "shaded edge"},
                       {10, 4, "│", 0x7F, "lit edge"},
                       {20, 74, "┘", 0x70, "shaded edge"},
                       {5, 12, "═", 0x0E, "the banner's rule"},
                       {13, 9, "U", 0x07, "the key list"}});
    t_->keys({"Enter", "Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;

    // A message box: the reading stops at a header of the POSIX layout.
    ASSERT_EQ(run({"sh", "-c", "tar --format=gnu -cf a.tar readme.txt && tar --format=posix -cf b.tar src/main.c && "
                               "head -c 1024 a.tar > broken.tar && cat b.tar >> broken.tar"},
                  dir_)
                  .status,
              0);
    archive_ = "broken.tar";
    t_ = &start_with(c.env, c.term);
    ASSERT_TRUE(t_->wait_text("Broken archive.", &s)) << s;
    s = t_->screen();
    const auto lines = split_lines(s);
    size_t row = 0;
    while (row < lines.size() && lines[row].find("Broken archive.") == std::string::npos) ++row;
    const size_t col = utf8_cells(lines[row].substr(0, lines[row].find("Broken"))).size();
    check("message box", {{row - 1, col - 1, "┌", 0x7F, "lit edge"},
                          {row, col - 1, "│", 0x7F, "lit edge"},
                          {row, col + 19, "│", 0x70, "shaded edge"},
                          {row, col, "B", 0x70, "the message"}});
    t_->keys({"Enter"});
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t_->keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, Colours,
    ::testing::Values(Case{"tmux-256color", "", Want::fixed}, Case{"xterm-256color", "", Want::fixed},
                      Case{"screen-256color", "", Want::fixed}, Case{"xterm-direct", "", Want::direct},
                      // xterm's own shell: TERM=xterm, 8 colours, in a terminal of 256.
                      Case{"xterm", "XTERM_VERSION='XTerm(379)'", Want::fixed},
                      Case{"xterm", "", Want::palette},
                      // Inherited into screen, whose description keeps its 8.
                      Case{"screen", "XTERM_VERSION='XTerm(379)'", Want::palette},
                      Case{"tmux-256color", "QUENDLE_PALETTE=theme", Want::palette},
                      Case{"xterm-direct", "QUENDLE_PALETTE=theme", Want::palette},
                      Case{"tmux-256color", "QUENDLE_PALETTE=pc", Want::fixed},
                      Case{"tmux-256color", "NO_COLOR=1", Want::none},
                      Case{"xterm", "NO_COLOR=1 XTERM_VERSION='XTerm(379)'", Want::none}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string s = std::string(info.param.term) + "_" + info.param.env;
        std::string out;
        for (char ch : s) out += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return out + "_" + std::to_string(info.index);
    });

}  // namespace
