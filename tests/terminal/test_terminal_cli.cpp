// --help and --version in a real terminal; a file of that name is still
// the archive.
#include <filesystem>

#include "support/tmux_support.h"

namespace {

using tt::Terminal;

// In a real terminal: --help prints and goes back to the shell; a file
// called --help is opened as the archive.
TEST_F(Terminal, HelpWordAndAFileOfThatName) {
    tt::Tmux& t = start(80, 25, "--version");
    std::string s;
    ASSERT_TRUE(t.wait_text("quendle 1.00", &s)) << s;
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    EXPECT_EQ(s.find("QUENDLE:"), std::string::npos) << s;

    std::filesystem::copy_file(dir_ + "/demo.tar", dir_ + "/--help");
    tt::Tmux& u = start(80, 25, "--help");
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    ASSERT_TRUE(u.wait_text("readme.txt", &s)) << s;
    EXPECT_NE(tt::row_text(tt::split_lines(s), 4).find("src/main.c"), std::string::npos) << s;
    u.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

}  // namespace
