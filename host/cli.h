// The command-line words a command's users expect of it: --help (-h) and
// --version (-V) as the first argument. The program itself knows no
// option, so these are taken only where it would refuse: when no file of
// that name exists. A file called --help is still opened as the archive.
#pragma once
#include <string>

enum class CliWord { none, help, version };

// What the command line asks of the host itself.
CliWord cli_word(int argc, char** argv);

// The text (UTF-8) to print for a word; usage is the program's own usage
// text, which the help begins with and whose banner gives the version.
std::string cli_text(CliWord word, const std::string& usage);

// When the command line asks for help or the version: prints the answer
// on standard output, sets *status and returns true. Needs no terminal.
bool cli_answer(int argc, char** argv, int* status);
