/*
 * Answers the help and version words before the program proper needs to run. The first argument is
 * looked up in a table, the word found is turned into text together with the program's own usage
 * text, and the result is written to standard output. A false return from the last function means
 * that nothing was printed and the command line is left to the program.
 */
#include "host/cli.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/quendle.h"
#include "host/cp437.h"

namespace {

struct Word {
    const char* text;
    CliWord word;
};
const Word kWords[] = {
    {"--help", CliWord::help},
    {"-h", CliWord::help},
    {"--version", CliWord::version},
    {"-V", CliWord::version},
};

const char kHelp[] =
    "Usage: quendle ARCHIVE [TITLE]\n"
    "Shows the members of the tar archive ARCHIVE on an 80 x 25 text screen and\n"
    "extracts them below the current directory. TITLE, when given, is shown in\n"
    "the title bar in place of the archive's name.\n"
    "\n"
    "Keys: Up, Down, PgUp, PgDn, Home and End move the highlight bar; Insert\n"
    "selects or deselects the current member; grey + (the keypad's plus) selects\n"
    "every member matching *.*; F4 extracts the selected members, or the current\n"
    "one; F1 shows the help box; Esc or F10 quits.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "Environment: TZ sets the time zone of the dates shown; NO_COLOR, when set\n"
    "and not empty, draws the screen without colour; ESCDELAY sets the wait (in\n"
    "milliseconds) that tells Esc from the keys that begin with it.\n"
    "\n"
    "Read more: man quendle\n";

// The version as the program's banner line states it: the word after " v".
std::string banner_version(const std::string& usage) {
    // For "Demo v1.20 (c)" v is 4, the word starts at 6 and ends before 10, so substr(6, 4) gives
    // "1.20". Without " v" the version is empty.
    const size_t v = usage.find(" v");
    if (v == std::string::npos) return "";
    const size_t end = usage.find_first_of(" \n", v + 2);
    return usage.substr(v + 2, end == std::string::npos ? std::string::npos : end - (v + 2));
}

}  // namespace

CliWord cli_word(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr) return CliWord::none;
    for (const Word& w : kWords) {
        if (std::strcmp(argv[1], w.text) != 0) continue;
        // A name that exists is the archive the user means.
        struct stat st;
        // A stat that fails for whatever reason, not only a missing file, leaves the word in
        // force.
        return stat(argv[1], &st) == 0 ? CliWord::none : w.word;
    }
    return CliWord::none;
}

std::string cli_text(CliWord word, const std::string& usage) {
    switch (word) {
        case CliWord::help: return usage + kHelp;
        case CliWord::version: return "quendle " + banner_version(usage) + "\n";
        case CliWord::none: break;
    }
    return "";
}

// Leaves *status untouched when it returns false, so the caller may read it only after true.
bool cli_answer(int argc, char** argv, int* status) {
    const CliWord word = cli_word(argc, argv);
    if (word == CliWord::none) return false;
    const std::string text = cli_text(word, cp437_to_utf8(quendle_usage, std::strlen(quendle_usage)));
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // A full fwrite may have reached only the buffer; the flush brings out errors such as a full
    // disk.
    if (!written || std::fflush(stdout) != 0) {
        std::fprintf(stderr, "quendle: cannot write to standard output: %s\n", std::strerror(errno));
        *status = 1;
    } else {
        *status = 0;
    }
    return true;
}
