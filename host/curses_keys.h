// The key strings the terminal description gives (its terminfo key
// capabilities), for the key decoder to take as the terminal's own. The one
// part of key decoding that needs ncurses.
#pragma once
#include <string>
#include <vector>

#include "host/key_tables.h"

struct TerminalKey {
    std::string bytes;
    keys::Key key;
    unsigned mods;
};

// Needs the terminal description loaded (CursesWriter::open).
std::vector<TerminalKey> terminal_keys();
