// The terminal host: the input loop and the drawing of the emulated screen,
// over the terminal's owner (modes and signals), the cell diff and the
// ncurses writer.
#include "host/terminal.h"

#include <errno.h>
#include <langinfo.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include "base/io.h"
#include "dos/end.h"
#include "host/curses_keys.h"
#include "host/terminal_owner.h"
#include "host/terminal_query.h"
#include "pc/conio.h"
#include "pc/pc.h"

namespace {

constexpr int kLostStatus = 128 + SIGHUP;  // the terminal went away
// How long the terminal's answers to the start's query are awaited at
// most; a terminal that answers (nearly every one) ends the wait at once.
constexpr int kQueryTimeoutMs = 1000;

}  // namespace

bool TerminalHost::start(std::string* why) {
    if (!owner::open(why)) return false;
    const char* codeset = nl_langinfo(CODESET);
    const bool utf8 = codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
    // A terminal that cannot place the cursor (a dumb or hardcopy one)
    // cannot show the screen; it is refused before anything is written.
    if (!CursesWriter::usable(owner::output_fd(), why)) return false;

    {
        // Hold the signals back while the terminal changes hands; a signal
        // that comes meanwhile is handled once the way back is known.
        owner::SignalHold hold;
        // Ours before ncurses looks: it then leaves these signals to us.
        owner::install_handlers();
        if (!writer_.open(utf8, why)) {
            owner::shell_modes_back();
            return false;
        }
        open_ = true;
        input_.set_delay_ms(writer_.escape_delay_ms());
        input_.set_utf8(utf8);
        for (const TerminalKey& k : terminal_keys()) input_.learn(k.bytes, k.key, k.mods);
        // Alt sending Esc and the wheel as cursor keys, where the terminal
        // is known to save and restore them; keys typed while its answer
        // was awaited are kept.
        std::string typed;
        std::string modes_on;
        modes_back_.clear();
        if (terminal_query::ask_is_xterm(owner::input_fd(), owner::output_fd(), kQueryTimeoutMs, &typed)) {
            modes_on = std::string(terminal_query::kModesSave) + terminal_query::kModesOn;
            modes_back_ = terminal_query::kModesBack;
            base::write_all(owner::output_fd(), modes_on.data(), modes_on.size());
        }
        input_.feed(typed);
        const auto cap = CursesWriter::capability;
        owner::taken(cap("sgr0") + cap("op") + cap("cnorm") + cap("rmkx") + cap("rmcup") + modes_back_,
                     cap("smcup") + cap("smkx") + modes_on, cap("cnorm"), cap("civis"));
    }

    // Keys typed ahead are read now.
    read_input();
    draw(true);
    return true;
}

void TerminalHost::stop() {
    if (!open_) {
        owner::restore();
        return;
    }
    owner::SignalHold hold;
    if (owner::active()) {
        // ncurses leaves its screen as it knows best; keypad transmit is
        // turned off after it, in case it left it on, and the modes set
        // at start are given back.
        const std::string rmkx = CursesWriter::capability("rmkx");
        writer_.end();
        owner::left_by_ncurses(rmkx + modes_back_);
    }
    owner::restore();
    writer_.close();
    open_ = false;
}

// The program's screen does not fit: the notice stands instead.
bool TerminalHost::too_small() const {
    return writer_.lines() < cell_diff::kRows || writer_.columns() < cell_diff::kCols;
}

void TerminalHost::draw(bool force) {
    if (owner::suspended()) return;  // the terminal is the shell's
    if (too_small()) {
        if (force || !notice_shown_) writer_.notice(cell_diff::kRows, cell_diff::kCols);
        notice_shown_ = true;
        diff_.invalidate();
        return;
    }
    if (notice_shown_) {
        writer_.clear();
        notice_shown_ = false;
        diff_.invalidate();
    }
    if (force) diff_.invalidate();
    const uint8_t mode = peekb(SEG_BIOS_DATA, BDA_VIDEO_MODE);
    cell_diff::Screen s;
    s.cells = MK_FP(video_segment(mode), 0);
    s.stride = peekb(SEG_BIOS_DATA, BDA_COLUMNS);
    if (s.stride < cell_diff::kCols) s.stride = cell_diff::kCols;
    s.mono = mode == VIDEO_MODE_MONO;
    s.cursor_visible = (pc_cursor_shape() & CURSOR_HIDDEN) == 0;
    conio_cursor_screen(&s.cursor_col, &s.cursor_row);
    writer_.put(diff_.diff(s));
}

[[noreturn]] void TerminalHost::terminal_lost() {
    // Nothing can be shown any more; end the run instead of working on
    // unseen.
    owner::lost();
    throw ProgramExit{kLostStatus};
}

void TerminalHost::handle_events() {
    // Continued in the background after a suspend: stop as a background
    // job that wants the terminal does, until brought to the foreground
    // (the continue handler then takes the terminal back).
    if (owner::suspended() && !owner::in_foreground()) raise(SIGTTIN);
    const owner::Events e = owner::take_events();
    if (e.resized || e.redraw) {
        writer_.resize(owner::output_fd());
        diff_.invalidate();
        notice_shown_ = false;
        draw(true);
    }
}

// Keys typed while the notice stands are dropped: they would act on a
// screen the user cannot see.
void TerminalHost::read_input() {
    if (!input_.read_available(too_small())) terminal_lost();
}

uint16_t TerminalHost::wait_key() {
    for (;;) {
        // Input first: bytes that came before a resize is handled were
        // typed on the screen shown until then.
        read_input();
        handle_events();
        uint16_t key;
        if (input_.take(&key)) return key;
        draw(false);
        const int timeout = input_.pending() ? input_.ms_to_deadline() : -1;
        if (!input_.wait(timeout, too_small())) terminal_lost();
    }
}

bool TerminalHost::poll_key(uint16_t* key) {
    handle_events();
    if (input_.take(key)) return true;
    // Looking at the terminal costs a system call; a program that polls
    // in a tight loop is answered from the last look for a millisecond.
    const int64_t t = KeyInput::now_ns();
    if (!input_.pending() && t - last_poll_ns_ < 1000000) return false;
    last_poll_ns_ = t;
    read_input();
    return input_.take(key);
}

void TerminalHost::refresh() {
    // Keys typed while the program runs without waiting are taken off the
    // terminal as they come (and a lost terminal noticed), not left to be
    // read together at the next key wait.
    read_input();
    handle_events();
    draw(false);
}

void TerminalHost::write_stdout(const char* bytes, size_t n) { held_stdout_.append(bytes, n); }

std::string TerminalHost::take_stdout() {
    std::string s;
    s.swap(held_stdout_);
    return s;
}
