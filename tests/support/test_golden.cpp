// The golden-screen helper itself: the picture of a screen, the difference
// shown on a mismatch, and the comparison with a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/golden.h"

namespace {

qt::Shot blank_screen() {
    qt::Shot s;
    s.ch = std::string(80 * 25, ' ');
    s.at = std::string(80 * 25, '\x07');
    return s;
}

void put(qt::Shot& s, int col, int row, uint8_t ch, uint8_t at) {
    s.ch[row * 80 + col] = static_cast<char>(ch);
    s.at[row * 80 + col] = static_cast<char>(at);
}

std::string line(const std::string& picture, size_t n) { return qt::lines_of(picture).at(n); }

// The comparison never writes a file here, whatever the environment says.
class Golden : public ::testing::Test {
protected:
    std::string saved_;
    bool had_ = false;
    void SetUp() override {
        if (const char* v = getenv("QUENDLE_UPDATE_GOLDEN")) {
            had_ = true;
            saved_ = v;
        }
        unsetenv("QUENDLE_UPDATE_GOLDEN");
    }
    void TearDown() override {
        if (had_) setenv("QUENDLE_UPDATE_GOLDEN", saved_.c_str(), 1);
    }
};

TEST_F(Golden, PictureHasTextRowsAttributeRowsAndTheirKeys) {
    qt::Shot s = blank_screen();
    put(s, 0, 0, 0xDA, 0x7F);  // a frame corner, lit
    put(s, 1, 0, 0x00, 0x70);  // a NUL byte: not shown as a blank
    put(s, 79, 24, 'z', 0x7F);
    const std::string p = qt::picture(s);
    const auto lines = qt::lines_of(p);
    ASSERT_EQ(lines.size(), 25u + 1 + 25 + 1);
    EXPECT_EQ(lines[0], "\u250C\u2400" + std::string(78, ' '));
    EXPECT_EQ(lines[24], std::string(79, ' ') + "z");
    EXPECT_EQ(lines[25], "attributes");
    // Keys in the order the attributes first appear, row by row.
    EXPECT_EQ(lines[26], "abc" + std::string(77, 'c'));
    EXPECT_EQ(lines[50], std::string(79, 'c') + "a");
    EXPECT_EQ(lines[51], "a=7F b=70 c=07");
}

TEST_F(Golden, DiffShowsTheLinesThatDifferWithCarets) {
    qt::Shot want = blank_screen(), got = blank_screen();
    put(want, 3, 2, 0xC4, 0x07);  // a line glyph of three UTF-8 bytes
    put(got, 3, 2, 0xCD, 0x07);
    put(got, 5, 2, 'x', 0x07);
    put(got, 10, 4, ' ', 0x70);
    const std::string d = qt::picture_diff(qt::picture(want), qt::picture(got));
    EXPECT_EQ(d, "line 3:\n"
                 "- " + line(qt::picture(want), 2) + "\n"
                 "+ " + line(qt::picture(got), 2) + "\n"
                 "     ^ ^" + std::string(74, ' ') + "\n"
                 "line 31:\n"
                 "- " + std::string(80, 'a') + "\n"
                 "+ " + std::string(10, 'a') + "b" + std::string(69, 'a') + "\n"
                 "  " + std::string(10, ' ') + "^" + std::string(69, ' ') + "\n"
                 "line 52:\n"
                 "- a=07\n"
                 "+ a=07 b=70\n"
                 "      ^^^^^\n");
    EXPECT_EQ(qt::picture_diff(qt::picture(want), qt::picture(want)), "");
}

TEST_F(Golden, ComparisonWithAFile) {
    // An existing golden screen against a blank one, and a name with no file.
    const ::testing::AssertionResult differs = qt::matches_golden(blank_screen(), "main_screen");
    EXPECT_FALSE(differs);
    EXPECT_NE(std::string(differs.message()).find("the screen differs from"), std::string::npos) << differs.message();
    EXPECT_NE(std::string(differs.message()).find("line 1:"), std::string::npos) << differs.message();
    const ::testing::AssertionResult missing = qt::matches_golden(blank_screen(), "no such screen");
    EXPECT_FALSE(missing);
    EXPECT_NE(std::string(missing.message()).find("no golden screen"), std::string::npos) << missing.message();
    EXPECT_NE(std::string(missing.message()).find("attributes\n"), std::string::npos) << missing.message();
}

}  // namespace
