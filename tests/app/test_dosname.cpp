// The conversion of member names into DOS names, in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state.h"

namespace {

struct Case {
    std::string stored;
    std::string dos;
};

std::string convert(const std::string& stored) {
    // Exactly the bytes of the name and its terminator: ASan sees any write
    // past the end, and the result must fit where the name was.
    std::vector<char> buf(stored.begin(), stored.end());
    buf.push_back('\0');
    dos_name(buf.data());
    return std::string(buf.data());
}

TEST(DosName, Table) {
    const Case cases[] = {
        // The documented examples.
        {"./dir/file.tar.gz", "_\\DIR\\FILE.TARGZ"},
        {".profile", "_PROFILE"},
        {"a/b/.x.y.z", "A\\B\\_X.YZ"},
        {"../x", "_.\\X"},
        {"/etc/passwd", "ETC\\PASSWD"},
        {"d:\\readme.txt", "D\\README.TXT"},
        {"a/*.txt", "A\\_TXT"},
        {"a+b,x;y=z", "ABXY=Z"},
        {"VeryLongName.Extension", "VERYLONGNAME.EXTENSION"},
        // Names that try to leave the current directory.
        {"/abs", "ABS"},
        {"../../x", "_.\\_.\\X"},
        {"a/../../b", "A\\_.\\_.\\B"},
        {"..\\..\\x", "_.\\_.\\X"},
        {"c:/x", "C\\X"},
        {"\\\\server\\x", "SERVER\\X"},
        {"//x", "X"},
        {":/../x", "_.\\X"},        // a drive letter dropped, then a leading separator
        {"*/.x", "_X"},             // '.' after dropped characters only: still a component start
        {"a*/.b", "A\\_B"},
        {".", "_"},
        {"..", "_."},
        {"...", "_."},
        {"a/./b/.", "A\\_\\B\\_"},
        // Only dropped characters, or only separators: the empty name.
        {"*+,:;<>?[]|", ""},
        {"/", ""},
        {"\\/\\", ""},
        // Separators inside and at the end are kept, one for one.
        {"a//b", "A\\\\B"},
        {"dir/", "DIR\\"},
        // One dot per component; the flag starts afresh after a separator.
        {"a.b.c/d.e.f", "A.BC\\D.EF"},
        {"x..y", "X.Y"},
        // Blanks, quotes and '=' stay; control bytes and 0x80-0xFF pass unchanged,
        // only a to z change case.
        {"a \"b\" =c", "A \"B\" =C"},
        {"\x01\x1b\x1f\x7f.x", "\x01\x1b\x1f\x7f.X"},
        {"\x80\x84\xe4\xff/\xa0.z", "\x80\x84\xe4\xff\\\xa0.Z"},
        {"\x1b[2J.txt", "\x1b" "2J.TXT"},
        // 99 and 100 characters: nothing is shortened but dropped characters.
        {"./" + std::string(97, 'q'), "_\\" + std::string(97, 'Q')},
        {std::string(95, 'b') + "/.a.b", std::string(95, 'B') + "\\_A.B"},
        {std::string(50, 'm') + std::string(50, '?'), std::string(50, 'M')},
    };
    for (const Case& c : cases) {
        const std::string got = convert(c.stored);
        EXPECT_EQ(got, c.dos) << "stored name: " << ::testing::PrintToString(c.stored);
        EXPECT_LE(got.size(), c.stored.size());
    }
}

}  // namespace
