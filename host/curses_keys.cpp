#include "host/curses_keys.h"

#include <curses.h>
#include <term.h>

namespace {

using keys::Key;
using keys::kShift;

// The keys ncurses names in keypad mode, by their capability names.
struct Capability {
    const char* name;
    Key key;
    unsigned mods;
};
const Capability kCapabilities[] = {
    {"kf1", Key::F1, 0},  {"kf2", Key::F2, 0}, {"kf3", Key::F3, 0}, {"kf4", Key::F4, 0},
    {"kf5", Key::F5, 0},  {"kf6", Key::F6, 0}, {"kf7", Key::F7, 0}, {"kf8", Key::F8, 0},
    {"kf9", Key::F9, 0},  {"kf10", Key::F10, 0},
    {"kcuu1", Key::Up, 0},         // KEY_UP
    {"kcud1", Key::Down, 0},       // KEY_DOWN
    {"kcub1", Key::Left, 0},       // KEY_LEFT
    {"kcuf1", Key::Right, 0},      // KEY_RIGHT
    {"khome", Key::Home, 0},       // KEY_HOME
    {"kend", Key::End, 0},         // KEY_END
    {"kpp", Key::PgUp, 0},         // KEY_PPAGE
    {"knp", Key::PgDn, 0},         // KEY_NPAGE
    {"kich1", Key::Ins, 0},        // KEY_IC
    {"kdch1", Key::Del, 0},        // KEY_DC
    {"kent", Key::Enter, 0},       // KEY_ENTER, the keypad's
    {"kbs", Key::Backspace, 0},    // KEY_BACKSPACE
    {"kcbt", Key::BackTab, 0},     // KEY_BTAB
    {"kri", Key::Up, kShift},      // KEY_SR
    {"kind", Key::Down, kShift},   // KEY_SF
    {"kLFT", Key::Left, kShift},   // KEY_SLEFT
    {"kRIT", Key::Right, kShift},  // KEY_SRIGHT
    {"kHOM", Key::Home, kShift},   // KEY_SHOME
    {"kEND", Key::End, kShift},    // KEY_SEND
    {"kPRV", Key::PgUp, kShift},   // KEY_SPREVIOUS
    {"kNXT", Key::PgDn, kShift},   // KEY_SNEXT
    {"kIC", Key::Ins, kShift},     // KEY_SIC
    {"kDC", Key::Del, kShift},     // KEY_SDC
};

}  // namespace

std::vector<TerminalKey> terminal_keys() {
    std::vector<TerminalKey> keys;
    for (const Capability& c : kCapabilities) {
        const char* s = tigetstr(c.name);
        if (s == nullptr || s == reinterpret_cast<const char*>(-1) || *s == '\0') continue;
        keys.push_back({s, c.key, c.mods});
    }
    return keys;
}
