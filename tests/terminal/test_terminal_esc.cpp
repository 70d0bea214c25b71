// Esc in a real terminal while the reading decodes a long claim: the main
// screen comes with the members read so far, and the program goes on.
#include <gtest/gtest.h>

#include "support/hostile_support.h"
#include "support/tmux_support.h"

namespace {

using namespace tt;

class TerminalEsc : public Terminal {};

// A .tar.bz2 whose directory claims 3.5 GiB of zeros (about 12 s of
// decoding here): Esc typed while the reading box shows brings the main
// screen with a.txt alone, at once.
TEST_F(TerminalEsc, EscDuringALongDecodeBringsTheMainScreen) {
    {
        qt::TempDir scratch;  // for the compressor's files
        qt::write_file(dir_ + "/d.tbz", qt::claim_archive(qt::Kind::bzip2, '5', "dir/", 56 * 64 * qt::kMiB));
    }
    Tmux& t = start(80, 25, "d.tbz");
    std::string s;
    ASSERT_TRUE(t.wait_text("Reading archive:", &s)) << s;
    t.keys({"Escape"});
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    EXPECT_NE(s.find("a.txt"), std::string::npos) << s;
    EXPECT_EQ(s.find("b.txt"), std::string::npos) << s;
    // Still running: the main screen takes keys, the next Esc ends it.
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
}

}  // namespace
