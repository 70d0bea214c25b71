// A compressed archive in a real terminal: listed and a member extracted.
#include <chrono>
#include <string>
#include <thread>

#include "support/tmux_support.h"

namespace {

using namespace tt;

class CompressedTerminal : public Terminal {};

TEST_F(CompressedTerminal, ListAndExtractFromATarGz) {
    // demo.tar of the fixture, compressed; the program started on it.
    // The fixture's files go, so that the extracted one is new.
    ASSERT_EQ(run({"sh", "-c", "gzip -c demo.tar > demo.tgz && rm -r src readme.txt"}, dir_).status, 0);
    Tmux& t = start(80, 25, "demo.tgz");
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(t.wait_text("src/main.c", &s)) << s;
    const auto lines = split_lines(s);
    EXPECT_EQ(row_text(lines, 0), std::string(" QUENDLE:demo.tgz") + std::string(63, ' '));
    EXPECT_NE(row_text(lines, 3).find("    13 "), std::string::npos) << s;
    EXPECT_NE(row_text(lines, 3).find("readme.txt"), std::string::npos) << s;
    EXPECT_NE(row_text(lines, 4).find("    29 "), std::string::npos) << s;
    // The second member extracted.
    t.keys({"Down", "F4"});
    const std::string extracted = dir_ + "/SRC/MAIN.C";
    wait_until([&] { return slurp(extracted) == "int main(void) { return 0; }\n"; }, extracted, 5000);
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

}  // namespace
