// The terminal modes the start sets for xterm, left alone on a terminal
// that the query does not find to be xterm.
#include "support/env_terminal.h"

namespace {

// In tmux, which answers the version query with its own name and ignores
// XTSAVE and XTRESTORE, the modes are not touched, though XTERM_VERSION
// was inherited from an xterm outside.
class QueryTerminal : public tt::EnvTerminal {};

TEST_F(QueryTerminal, ModesLeftAloneWhereTheTerminalIsNotXterm) {
    const std::string out = dir_ + "/out.bin";
    tt::Tmux& t = start_with("XTERM_VERSION='XTerm(379)'", "xterm", [&](tt::Tmux& tm) {
        ASSERT_EQ(tm.tmux({"pipe-pane", "-O", "-t", "t", "cat > '" + out + "'"}).status, 0);
    });
    std::string s;
    ASSERT_TRUE(wait_main_screen(&s)) << s;
    t.keys({"Escape"});
    EXPECT_EQ(status_after_exit(&s), 0) << s;
    expect_terminal_back(s);
    std::string sent;
    tt::wait_until([&] { return (sent = tt::slurp(out)).find("status=") != std::string::npos; }, "the pane's output to its end");
    EXPECT_NE(sent.find("\x1b[>0q\x1b[c"), std::string::npos) << "the terminal was asked";
    EXPECT_EQ(sent.find("1036"), std::string::npos);
    EXPECT_EQ(sent.find("1007"), std::string::npos);
}

}  // namespace
