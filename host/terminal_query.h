// What the terminal says of itself at start: its XTVERSION answer, fenced
// by a DA1 query that every terminal answers, with a bounded wait for
// those that answer neither. Where the answer names xterm, which saves and
// restores private modes, the host sets two of them while its screen is
// up: Alt sends Esc before the key (1036) and the wheel sends the cursor
// keys on the alternate screen (1007), saved before and restored after.
#pragma once
#include <string>

namespace terminal_query {

// XTVERSION (CSI > 0 q), then DA1 (CSI c).
inline constexpr char kAsk[] = "\x1b[>0q\x1b[c";
// The two modes saved (XTSAVE), set, and given back (XTRESTORE): never a
// plain reset, which would switch off a setting the user had on.
inline constexpr char kModesSave[] = "\x1b[?1036;1007s";
inline constexpr char kModesOn[] = "\x1b[?1036;1007h";
inline constexpr char kModesBack[] = "\x1b[?1036;1007r";

// The bytes read since the queries, taken apart: the answers and what was
// typed meanwhile.
struct Replies {
    bool fenced = false;  // the DA1 answer (CSI ? ... c) came: nothing more will
    std::string version;  // the text of DCS > | text ST, or ""
    std::string typed;    // every other byte, in order
};
Replies parse_replies(const std::string& bytes);

// The version names xterm: "XTerm(NNN)".
bool names_xterm(const std::string& version);

// Asks the terminal (in raw modes) and reads its answers until the fence
// or timeout_ms; *typed gets the keys read meanwhile. True when the
// terminal is xterm.
bool ask_is_xterm(int in, int out, int timeout_ms, std::string* typed);

}  // namespace terminal_query
