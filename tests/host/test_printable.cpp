// Text from outside the program made safe for a message on a terminal.
#include <gtest/gtest.h>

#include "host/printable.h"

TEST(Printable, ControlsAndInvalidUtf8AreEscaped) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain.tar", "plain.tar"},
        {"a b\\c", "a b\\c"},                                   // blanks and backslashes stand
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},             // a title change
        {"\x1b[2J", "\\x1b[2J"},                                // a clear
        {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
        {"\r\n\t", "\\x0d\\x0a\\x09"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 stands
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},                      // C1 CSI in UTF-8
        {"\xc2\x85\xc2\xa0", "\\xc2\\x85\xc2\xa0"},             // NEL escaped, no-break space stands
        {"\xff\xfe", "\\xff\\xfe"},                             // bytes no UTF-8 has
        {"\xc3", "\\xc3"},                                      // cut short at the end
        {"\xc3(", "\\xc3("},                                    // cut short by ASCII
        {"\xc0\xaf", "\\xc0\\xaf"},                             // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // past U+10FFFF
        {"\x80" "a", "\\x80a"},                                 // a lone continuation byte
    };
    for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.out;
}
