// --help and --version: what the command line asks for, the texts, and
// the program answering them without a terminal.
#include "host/cli.h"
#include "support/support.h"
#include "support/tmux_support.h"

namespace {

// The bytes E2 96 A0 are UTF-8 for the black square that code page 437 holds at 0xFE. The text
// must stay UTF-8 because it is compared with output that has already been converted.
const char kUsage[] =
    "Quendle \xE2\x96\xA0 v1.00 \xE2\x96\xA0 tar archive browser and extractor\n\n"
    "Syntax: QUENDLE.EXE <filename>.TAR\n\n";

// Gives a failed comparison a readable word to print instead of the enumerator's number.
std::string word_name(CliWord w) {
    switch (w) {
        case CliWord::help: return "help";
        case CliWord::version: return "version";
        case CliWord::none: return "none";
    }
    return "?";
}

// Builds what main would receive: {"--help"} becomes a count of 2 and three pointers, the last one
// null and not counted. The program name goes in before any pointer is taken, because inserting
// afterwards would move the strings the pointers refer to.
CliWord word_of(std::vector<std::string> args) {
    args.insert(args.begin(), "quendle");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return cli_word(static_cast<int>(args.size()), argv.data());
}

TEST(CliWord, OnlyTheExactWordAsTheFirstArgumentAndNoFileOfThatName) {
    struct Case {
        std::vector<std::string> args;
        const char* file;  // made in the current directory first, or null
        CliWord word;
    };
    // A file matters only if it bears the very name that was typed: --version beside a file called
    // --help is still the version word.
    const Case cases[] = {
        {{}, nullptr, CliWord::none},
        {{"--help"}, nullptr, CliWord::help},
        {{"-h"}, nullptr, CliWord::help},
        {{"--version"}, nullptr, CliWord::version},
        {{"-V"}, nullptr, CliWord::version},
        {{"--help", "TITLE"}, nullptr, CliWord::help},
        {{"a.tar", "--help"}, nullptr, CliWord::none},  // the title
        {{"--HELP"}, nullptr, CliWord::none},
        {{"-help"}, nullptr, CliWord::none},
        {{"--help "}, nullptr, CliWord::none},
        {{"-v"}, nullptr, CliWord::none},
        {{"--vers"}, nullptr, CliWord::none},
        {{""}, nullptr, CliWord::none},
        {{"--help"}, "--help", CliWord::none},  // the archive
        {{"-V"}, "-V", CliWord::none},
        {{"--version"}, "--help", CliWord::version},
    };
    for (const Case& c : cases) {
        // Each case gets a directory of its own, so a file made for one cannot change the answer
        // of the next.
        qt::TempDir dir;
        if (c.file) qt::write_file(c.file, "x");
        // The quotes make an empty argument and the trailing space of "--help " visible in a
        // failure message.
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown + (c.file ? std::string("with file ") + c.file : ""));
        EXPECT_EQ(word_name(word_of(c.args)), word_name(c.word));
    }
}

// The version line says what the program's usage banner says.
TEST(CliText, VersionLineAndHelpText) {
    HeadlessHost host;
    ASSERT_EQ(headless_run(host, {}), 0);
    const std::string usage = cp437_to_utf8(host.out.data(), host.out.size());
    ASSERT_EQ(usage, kUsage);
    // In the banner the first " v" is at byte 11, so the number starts at 13 and ends before the
    // space at 17, which gives "1.00".
    const size_t v = usage.find(" v");
    ASSERT_NE(v, std::string::npos);
    const std::string version = usage.substr(v + 2, usage.find(' ', v + 2) - (v + 2));
    EXPECT_EQ(cli_text(CliWord::version, usage), "quendle " + version + "\n");
    EXPECT_EQ(cli_text(CliWord::version, usage), "quendle 1.00\n");
    // A banner with another number shows that the version is taken from the text passed in,
    // letters included.
    EXPECT_EQ(cli_text(CliWord::version, "Quendle \xE2\x96\xA0 v2.5b \xE2\x96\xA0 x\n"), "quendle 2.5b\n");

    const std::string help = cli_text(CliWord::help, usage);
    EXPECT_EQ(help.substr(0, usage.size()), usage);
    for (const char* part : {"Usage: quendle ARCHIVE [TITLE]\n", "Esc or F10 quits", "-h, --help", "-V, --version",
                             "NO_COLOR", "TZ", "\nRead more: man quendle\n"})
        EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    // Width is counted in cells, not bytes, since the banner's square takes three bytes but one
    // column.
    for (const std::string& line : tt::split_lines(help))
        EXPECT_LE(tt::utf8_cells(line).size(), 79u) << line;
    EXPECT_EQ(cli_text(CliWord::none, usage), "");
}

// The program itself, with standard input and output that are no terminal.
TEST(CliProgram, AnswersWithoutATerminal) {
    if (!tt::quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
    HeadlessHost host;
    headless_run(host, {});
    // The expected help comes from cli_text itself, so this test checks delivery; the wording is
    // checked in CliText.
    const std::string help = cli_text(CliWord::help, cp437_to_utf8(host.out.data(), host.out.size()));
    const std::string refused = "not a terminal";  // taken as an archive to show
    struct Case {
        std::vector<std::string> args;
        const char* file;
        int status;
        std::string out;
        std::string err;  // part of standard error, "" for none at all
    };
    // No a.tar exists in the last case, yet the missing terminal is what gets reported.
    const std::vector<Case> cases = {
        {{}, nullptr, 0, kUsage, ""},
        {{"--help"}, nullptr, 0, help, ""},
        {{"-h"}, nullptr, 0, help, ""},
        {{"--help", "TITLE"}, nullptr, 0, help, ""},
        {{"--version"}, nullptr, 0, "quendle 1.00\n", ""},
        {{"-V"}, nullptr, 0, "quendle 1.00\n", ""},
        {{"--help"}, "--help", 1, "", refused},
        {{"-V"}, "-V", 1, "", refused},
        {{"--Help"}, nullptr, 1, "", refused},
        {{"a.tar", "--version"}, nullptr, 1, "", refused},
    };
    for (const Case& c : cases) {
        qt::TempDir dir;
        // A complete archive with one member, so that its contents give no other reason to refuse
        // it.
        if (c.file) qt::write_file(c.file, qt::tar_member("a.txt", "a\n") + qt::tar_end());
        std::string shown;
        for (const auto& a : c.args) shown += "'" + a + "' ";
        SCOPED_TRACE(shown + (c.file ? std::string("with file ") + c.file : ""));
        std::vector<std::string> argv = {tt::quendle_bin()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Runs inside the case's directory, where a relative argument such as --help can name the
        // file just written.
        const tt::Proc p = tt::run(argv, dir.path);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.out, c.out);
        // Empty needs its own comparison, because searching for "" succeeds in any text.
        if (c.err.empty()) EXPECT_EQ(p.err, "");
        else EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    }
}

// An answer that could not be written is not a success.
TEST(CliProgram, AWriteErrorFails) {
    if (!tt::quendle_bin()) GTEST_SKIP() << "QUENDLE_BIN is not set";
    // Writes to /dev/full fail as on a full disk; systems without the device skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (const char* word : {"--help", "--version"}) {
        SCOPED_TRACE(word);
        // The program and the word reach the shell as $0 and $1, so neither needs quoting inside
        // the script. With exec the status is the program's own, and standard error stays out of
        // the redirection so the message can be read.
        const tt::Proc p = tt::run({"sh", "-c", "exec \"$0\" \"$1\" > /dev/full", tt::quendle_bin(), word});
        EXPECT_EQ(p.status, 1);
        EXPECT_NE(p.err.find("cannot write to standard output"), std::string::npos) << p.err;
    }
}

}  // namespace
