// The terminal host: ncursesw presents the emulated text screen and reads
// keys; signal handlers give the terminal back on every way out.
#define NCURSES_WIDECHAR 1
#include "terminal.h"

#include <curses.h>
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <cstdlib>
#include <cstring>

#include "conio.h"
#include "cp437.h"
#include "dos.h"
#include "keymap.h"
#include "no_color.h"
#include "pc.h"

namespace {

constexpr int kRows = 25;
constexpr int kCols = 80;
constexpr int kLostStatus = 128 + SIGHUP;  // the terminal went away

// ---- State shared with the signal handlers ----
// Set up while the handlers are held back: the strings that leave and
// re-enter the program's screen, and the terminal modes of the shell and
// of the program. Afterwards only the handlers change them.

volatile sig_atomic_t g_active = 0;          // the terminal is in the program's modes
volatile sig_atomic_t g_suspended = 0;       // left by the suspend handler
volatile sig_atomic_t g_winch = 0;           // the window size changed
volatile sig_atomic_t g_redraw = 0;          // the screen must be drawn afresh
volatile sig_atomic_t g_cursor_visible = 0;  // as last shown

int g_in = STDIN_FILENO;
int g_out = STDOUT_FILENO;
int g_wake[2] = {-1, -1};  // self-pipe: handlers wake the key wait

struct termios g_shell_modes;
struct termios g_prog_modes;

struct Str {
    char s[512];
    size_t n = 0;
};
Str g_leave;  // attributes off, cursor on, keypad local, main screen back
Str g_enter;  // alternate screen, keypad transmit
Str g_civis;
Str g_cnorm;

void write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void wake() {
    const char c = 0;
    if (g_wake[1] >= 0) (void)!::write(g_wake[1], &c, 1);
}

// Async-signal-safe: write(2) and tcsetattr(3) only.
void leave_now() {
    if (!g_active) return;
    g_active = 0;
    write_all(g_out, g_leave.s, g_leave.n);
    tcsetattr(g_in, TCSADRAIN, &g_shell_modes);
}

// The terminal is ours to use: our process group is its foreground one
// (or it has none to tell).
bool in_foreground() {
    const pid_t fg = tcgetpgrp(g_in);
    return fg < 0 || fg == getpgrp();
}

void resume_now() {
    if (g_suspended && !in_foreground()) {
        // Continued in the background: the shell keeps the terminal. The
        // key wait stops us again until we are brought to the foreground.
        wake();
        return;
    }
    if (g_suspended) {
        g_suspended = 0;
        // The shell's modes may have changed while we were stopped; those
        // are the ones to give back at the end.
        tcgetattr(g_in, &g_shell_modes);
        tcsetattr(g_in, TCSADRAIN, &g_prog_modes);
        write_all(g_out, g_enter.s, g_enter.n);
        const Str& cur = g_cursor_visible ? g_cnorm : g_civis;
        write_all(g_out, cur.s, cur.n);
        g_active = 1;
    } else if (g_active) {
        // Stopped without notice (SIGSTOP): the shell may have set its modes.
        tcsetattr(g_in, TCSADRAIN, &g_prog_modes);
    }
    g_redraw = 1;
    wake();
}

void install(int sig, void (*handler)(int), int flags);

void on_fatal(int sig) {
    const int saved = errno;
    dos_discard_temporaries();
    leave_now();
    // SA_RESETHAND made the action the default one; the signal is blocked
    // while we run, so it ends the process as soon as we return.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

void on_tstp(int) {
    const int saved = errno;
    if (g_active) {
        leave_now();
        g_suspended = 1;
    }
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);  // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &set, nullptr);
    install(SIGTSTP, on_tstp, 0);
    resume_now();
    errno = saved;
}

void on_cont(int) {
    const int saved = errno;
    resume_now();
    errno = saved;
}

void on_winch(int) {
    const int saved = errno;
    g_winch = 1;
    wake();
    errno = saved;
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sigdelset(&sa.sa_mask, SIGCONT);  // a stopped suspend handler must see SIGCONT
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

bool ignored(int sig) {
    struct sigaction old;
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

const int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void install_handlers() {
    // A signal the shell had us ignore (nohup, background job) stays ignored.
    for (int sig : kEndSignals)
        if (!ignored(sig)) install(sig, on_fatal, SA_RESETHAND);
    for (int sig : kCrashSignals) install(sig, on_fatal, SA_RESETHAND);
    if (!ignored(SIGTSTP)) install(SIGTSTP, on_tstp, 0);
    install(SIGCONT, on_cont, SA_RESTART);
    install(SIGWINCH, on_winch, SA_RESTART);
    // A destination that is a pipe whose reader has gone: the write fails
    // and is reported like any other, instead of the signal ending the
    // program with the terminal still in its modes.
    signal(SIGPIPE, SIG_IGN);
}

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndSignals) sigaddset(&set, sig);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigaddset(&set, SIGWINCH);
    return set;
}

// A capability string without its padding ("$<5>"), appended to out.
void add_cap(Str* out, const char* name) {
    const char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return;
    for (; *s; ++s) {
        if (s[0] == '$' && s[1] == '<') {
            const char* e = std::strchr(s, '>');
            if (e) {
                s = e;
                continue;
            }
        }
        if (out->n + 1 < sizeof out->s) out->s[out->n++] = *s;
    }
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- Presentation ----

struct CellLook {
    attr_t attrs = A_NORMAL;
    short pair = 0;
    bool hidden = false;  // monochrome "invisible" attribute
};

SCREEN* g_screen = nullptr;
bool g_utf8 = true;
wchar_t g_wide[256];
chtype g_narrow[256];
CellLook g_colour_look[256];
CellLook g_mono_look[256];
uint8_t g_shadow[kRows * kCols * 2];  // the cells as last drawn, as in video memory
bool g_shadow_valid = false;
uint8_t g_shadow_mode = 0;  // video mode of the shadow's cells
bool g_notice_shown = false;
bool g_cursor_shown = false;
int g_cursor_col = -1, g_cursor_row = -1;
bool g_lost = false;

keymap::KeyDecoder g_keys;
int g_escdelay_ms = 25;
int64_t g_pending_since = 0;
int64_t g_last_poll_ns = 0;
int64_t g_last_check_ns = 0;

// PC colour order to the terminal's: black, blue, green, cyan, red,
// magenta, brown, light grey; the bright eight follow.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Close ASCII for the glyphs that a terminal without UTF-8 lacks.
chtype narrow_glyph(uint8_t b) {
    if (b >= 0x20 && b < 0x7F) return b;
    switch (b) {
        case 0x00: case 0xFF: return ' ';
        case 0xB3: case 0xBA: return ACS_VLINE;
        case 0xC4: case 0xCD: return ACS_HLINE;
        case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
        case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
        case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
        case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
        case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
        case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
        case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
        case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
        case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
        case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
        case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
        case 0x18: case 0x1E: return ACS_UARROW;
        case 0x19: case 0x1F: return ACS_DARROW;
        case 0x1A: case 0x10: return ACS_RARROW;
        case 0x1B: case 0x11: return ACS_LARROW;
        case 0x04: return ACS_DIAMOND;
        case 0x07: case 0x09: case 0xF9: case 0xFA: case 0xFE: return ACS_BULLET;
        case 0xF8: return ACS_DEGREE;
        case 0xF1: return ACS_PLMINUS;
        case 0xF2: return ACS_GEQUAL;
        case 0xF3: return ACS_LEQUAL;
        case 0xE3: return ACS_PI;
        case 0x9C: return ACS_STERLING;
        default: break;
    }
    static const char kLatin[] =  // 0x80-0xAF
        "CueaaaaceeeiiiAA" "EaAooouuyOUc?YPf" "aiounNao?--?" "?!<>";
    if (b >= 0x80 && b <= 0xAF) return static_cast<unsigned char>(kLatin[b - 0x80]);
    static const char kGreek[] =  // 0xE0-0xFF
        "asGpSsutFOOd?fen" "=+><?" "?/~o..vn2* ";
    if (b >= 0xE0) return static_cast<unsigned char>(kGreek[b - 0xE0]);
    if (b == 0x12 || b == 0x17) return '|';
    if (b == 0x1D) return '-';
    return '?';
}

void build_glyphs() {
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<uint8_t>(b);
        wchar_t w = static_cast<wchar_t>(cp437_unicode(byte));
        if (b == 0) w = L' ';
        if (wcwidth(w) != 1) w = L'?';
        g_wide[b] = w;
        g_narrow[b] = narrow_glyph(byte);
    }
}

CellLook curses_look(const MonoLook& m) {
    CellLook c;
    if (m.bold) c.attrs |= A_BOLD;
    if (m.underline) c.attrs |= A_UNDERLINE;
    if (m.reverse) c.attrs |= A_REVERSE;
    if (m.blink) c.attrs |= A_BLINK;
    c.hidden = m.hidden;
    return c;
}

// Colour pairs: one per PC foreground (16, or 8 with bold for bright)
// and background (8; bit 7 blinks, as on the PC with blinking enabled).
// With NO_COLOR set, or on a terminal without colours, no colour at all:
// the monochrome look.
void build_looks() {
    int nf = 0;        // foreground colours in use
    int base = 1;      // pair number of (black, black) when not folded
    bool fold = false; // pair 0 is grey on black, so that 64 pairs do
    if (!no_color_wanted(std::getenv("NO_COLOR")) && has_colors() && start_color() == OK) {
        nf = COLORS >= 16 ? 16 : 8;
        const int need = nf * 8;
        if (COLOR_PAIRS > need) {
            base = 1;
        } else if (COLOR_PAIRS >= need && assume_default_colors(COLOR_WHITE, COLOR_BLACK) == OK) {
            fold = true;
        } else {
            nf = 0;
        }
    }
    auto pair_of = [&](int fg, int bg) -> short {
        return static_cast<short>(fold ? bg * nf + (fg ^ 7) : base + bg * nf + fg);
    };
    if (nf) {
        for (int bg = 0; bg < 8; ++bg) {
            for (int fg = 0; fg < nf; ++fg) {
                const short p = pair_of(fg, bg);
                if (p == 0) continue;
                const short cf = static_cast<short>(kPcToCurses[fg & 7] + ((fg & 8) ? 8 : 0));
                init_pair(p, cf, kPcToCurses[bg]);
            }
        }
    }
    for (int a = 0; a < 256; ++a) {
        const int fg = a & 0x0F, bg = (a >> 4) & 0x07;
        CellLook c;
        if (a & 0x80) c.attrs |= A_BLINK;
        if (nf == 16) {
            c.pair = pair_of(fg, bg);
        } else if (nf == 8) {
            c.pair = pair_of(fg & 7, bg);
            if (fg & 8) c.attrs |= A_BOLD;
        } else {
            c = curses_look(mono_look(static_cast<uint8_t>(a)));
        }
        g_colour_look[a] = c;

        // Video mode 7: underline, reverse, invisible and intensity.
        CellLook m;
        m.pair = nf ? pair_of(7, 0) : 0;
        const int base_attr = a & 0x77;
        if (base_attr == 0x00) m.hidden = true;
        else if (base_attr == 0x70) m.attrs |= A_REVERSE;
        else if (base_attr == 0x01) m.attrs |= A_UNDERLINE;
        if (a & 0x08) m.attrs |= A_BOLD;
        if (a & 0x80) m.attrs |= A_BLINK;
        g_mono_look[a] = m;
    }
}

void put_cell(int row, int col, uint8_t ch, const CellLook& look) {
    if (look.hidden) ch = ' ';
    if (g_utf8) {
        const wchar_t w[2] = {g_wide[ch], L'\0'};
        cchar_t cc;
        setcchar(&cc, w, look.attrs, look.pair, nullptr);
        mvwadd_wch(stdscr, row, col, &cc);
    } else {
        mvwaddch(stdscr, row, col, g_narrow[ch] | look.attrs | COLOR_PAIR(look.pair));
    }
}

void show_cursor(bool visible) {
    if (visible == g_cursor_shown) return;
    g_cursor_shown = visible;
    g_cursor_visible = visible ? 1 : 0;
    curs_set(visible ? 1 : 0);
    leaveok(stdscr, visible ? FALSE : TRUE);
}

// The notice shown instead of the screen while the terminal is too small,
// wrapped to its width.
void draw_notice() {
    char size[160];
    std::snprintf(size, sizeof size,
                  "Quendle needs a terminal of at least %d x %d characters; this one is %d x %d. "
                  "Please enlarge the window.",
                  kCols, kRows, COLS, LINES);
    werase(stdscr);
    show_cursor(false);
    const int width = COLS > 0 ? COLS : 1;
    const char* p = size;
    for (int row = 0; row < LINES && *p; ++row) {
        while (*p == ' ') ++p;
        const size_t left = std::strlen(p);
        size_t n = left;
        if (static_cast<int>(n) > width) {
            n = static_cast<size_t>(width);
            size_t cut = n;
            while (cut > 0 && p[cut] != ' ') --cut;
            if (cut > 0) n = cut;
        }
        mvwaddnstr(stdscr, row, 0, p, static_cast<int>(n));
        p += n;
    }
    wnoutrefresh(stdscr);
    doupdate();
    g_notice_shown = true;
}

void draw(bool force) {
    if (g_suspended) return;  // the terminal is the shell's
    if (LINES < kRows || COLS < kCols) {
        if (force || !g_notice_shown) draw_notice();
        g_shadow_valid = false;
        return;
    }
    if (g_notice_shown) {
        werase(stdscr);
        g_notice_shown = false;
        g_shadow_valid = false;
    }
    const uint8_t mode = peekb(SEG_BIOS_DATA, BDA_VIDEO_MODE);
    if (force || mode != g_shadow_mode) g_shadow_valid = false;
    g_shadow_mode = mode;
    uint8_t stride = peekb(SEG_BIOS_DATA, BDA_COLUMNS);
    if (stride < kCols) stride = kCols;
    const uint8_t* mem = MK_FP(mode == 7 ? SEG_MONO : SEG_COLOR, 0);
    const CellLook* looks = mode == 7 ? g_mono_look : g_colour_look;

    bool changed = !g_shadow_valid;
    for (int row = 0; row < kRows; ++row) {
        const uint8_t* line = mem + row * stride * 2;
        uint8_t* shadow = g_shadow + row * kCols * 2;
        if (g_shadow_valid && std::memcmp(line, shadow, kCols * 2) == 0) continue;
        for (int col = 0; col < kCols; ++col) {
            const uint8_t ch = line[col * 2], at = line[col * 2 + 1];
            if (g_shadow_valid && shadow[col * 2] == ch && shadow[col * 2 + 1] == at) continue;
            shadow[col * 2] = ch;
            shadow[col * 2 + 1] = at;
            put_cell(row, col, ch, looks[at]);
            changed = true;
        }
    }
    g_shadow_valid = true;

    const bool visible = (pc_cursor_shape() & 0x2000) == 0;
    if (visible != g_cursor_shown) changed = true;
    show_cursor(visible);
    if (visible) {
        int col = 0, row = 0;
        conio_cursor_screen(&col, &row);
        if (col >= 0 && col < kCols && row >= 0 && row < kRows) {
            if (col != g_cursor_col || row != g_cursor_row) changed = true;
            g_cursor_col = col;
            g_cursor_row = row;
        }
        wmove(stdscr, g_cursor_row < 0 ? 0 : g_cursor_row, g_cursor_col < 0 ? 0 : g_cursor_col);
    }
    if (changed) {
        wnoutrefresh(stdscr);
        doupdate();
    }
}

void resize() {
    struct winsize ws;
    if (ioctl(g_out, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
        is_term_resized(ws.ws_row, ws.ws_col))
        resizeterm(ws.ws_row, ws.ws_col);
    clearok(curscr, TRUE);
    g_shadow_valid = false;
    g_notice_shown = false;
}

[[noreturn]] void terminal_lost() {
    // Nothing can be shown any more; end the run instead of working on
    // unseen.
    g_active = 0;
    g_lost = true;
    throw ProgramExit{kLostStatus};
}

void handle_events() {
    // Continued in the background after a suspend: stop as a background
    // job that wants the terminal does, until brought to the foreground
    // (the continue handler then takes the terminal back).
    if (g_suspended && !in_foreground()) raise(SIGTTIN);
    char buf[64];
    while (g_wake[0] >= 0 && ::read(g_wake[0], buf, sizeof buf) > 0) {
    }
    bool redraw = false;
    if (g_winch) {
        g_winch = 0;
        redraw = true;
    }
    if (g_redraw) {
        g_redraw = 0;
        redraw = true;
    }
    if (redraw) {
        resize();
        draw(true);
    }
}

void read_input() {
    for (;;) {
        wint_t wc;
        const int r = wget_wch(stdscr, &wc);
        if (r == ERR) break;
        if (r == KEY_CODE_YES) {
            // resizeterm() queues KEY_RESIZE after our own SIGWINCH handling;
            // the resize is done already.
            if (wc == KEY_RESIZE) continue;
            char* bound = keybound(static_cast<int>(wc), 0);
            g_keys.feed_key(static_cast<int>(wc), bound);
            std::free(bound);
        } else {
            g_keys.feed_char(static_cast<char32_t>(wc));
        }
    }
    // ncurses has already waited out the escape delay before it handed out
    // an Esc that nothing followed: that is the Esc key.
    if (g_keys.lone_escape()) g_keys.flush();
    if (!g_keys.pending()) g_pending_since = 0;
    else if (g_pending_since == 0) g_pending_since = now_ns();
}

// The terminal is gone when it hangs up, fails, or reads as end of file.
bool input_gone(short revents) {
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    if (revents & POLLIN) {
        int n = 0;
        if (ioctl(g_in, FIONREAD, &n) == 0 && n == 0) return true;
    }
    return false;
}

// Waits for input or a signal's wake-up, at most timeout_ms (-1: no
// limit), and reads what came in.
void wait_input(int timeout_ms) {
    struct pollfd fds[2] = {{g_in, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const int r = poll(fds, 2, timeout_ms);
    if (r <= 0) return;  // timeout, or a signal (handled by the caller)
    if (input_gone(fds[0].revents)) terminal_lost();
    if (fds[0].revents & POLLIN) read_input();
}

// An Esc or a part of a sequence that has waited out the escape delay
// is finished as it stands.
void settle_pending() {
    if (!g_keys.pending()) return;
    if (now_ns() - g_pending_since >= static_cast<int64_t>(g_escdelay_ms) * 1000000) {
        g_keys.flush();
        g_pending_since = 0;
    }
}

}  // namespace

bool TerminalHost::start(std::string* why) {
    if (!isatty(g_in) || !isatty(g_out)) {
        *why = "standard input and output must be a terminal";
        return false;
    }
    if (tcgetattr(g_in, &g_shell_modes) != 0) {
        *why = std::string("cannot read the terminal's modes: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        *why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    const char* codeset = nl_langinfo(CODESET);
    g_utf8 = codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);

    // Hold the signals back while the terminal changes hands; a signal
    // that comes meanwhile is handled once the way back is known.
    const sigset_t held = handled_set();
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    // Ours before ncurses looks: it then leaves these signals to us.
    install_handlers();

    use_tioctl(TRUE);
    g_screen = newterm(nullptr, stdout, stdin);
    if (!g_screen) {
        const char* term = std::getenv("TERM");
        *why = std::string("cannot use the terminal type '") + (term ? term : "") + "'";
        tcsetattr(g_in, TCSADRAIN, &g_shell_modes);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        return false;
    }
    set_term(g_screen);
    if (std::getenv("ESCDELAY") == nullptr) set_escdelay(g_escdelay_ms);
    g_escdelay_ms = get_escdelay();
    cbreak();  // Ctrl-C, Ctrl-\ and Ctrl-Z stay signals
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    // Ctrl-S and Ctrl-Q are keys here, not flow control.
    struct termios modes;
    if (tcgetattr(g_in, &modes) == 0) {
        modes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        tcsetattr(g_in, TCSADRAIN, &modes);
        def_prog_mode();
    }
    tcgetattr(g_in, &g_prog_modes);

    build_glyphs();
    build_looks();
    add_cap(&g_leave, "sgr0");
    add_cap(&g_leave, "op");
    add_cap(&g_leave, "cnorm");
    add_cap(&g_leave, "rmkx");
    add_cap(&g_leave, "rmcup");
    add_cap(&g_enter, "smcup");
    add_cap(&g_enter, "smkx");
    add_cap(&g_civis, "civis");
    add_cap(&g_cnorm, "cnorm");

    g_cursor_shown = true;
    show_cursor(false);
    g_active = 1;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    // Keys typed ahead are read now.
    read_input();
    draw(true);
    g_last_check_ns = now_ns();
    return true;
}

void TerminalHost::stop() {
    dos_discard_temporaries();
    if (!g_screen) return;
    const sigset_t held = handled_set();
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &held, &old_mask);
    const bool was_active = g_active;
    g_active = 0;
    if (was_active && !g_lost) {
        endwin();
        // Keypad transmit off, in case ncurses left it on.
        Str rmkx;
        add_cap(&rmkx, "rmkx");
        write_all(g_out, rmkx.s, rmkx.n);
    }
    tcsetattr(g_in, TCSADRAIN, &g_shell_modes);
    delscreen(g_screen);
    g_screen = nullptr;
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

uint16_t TerminalHost::wait_key() {
    for (;;) {
        handle_events();
        settle_pending();
        uint16_t key;
        if (g_keys.take(&key)) return key;
        draw(false);
        if (g_keys.pending()) {
            const int64_t waited = (now_ns() - g_pending_since) / 1000000;
            const int64_t left = g_escdelay_ms - waited;
            wait_input(left > 0 ? static_cast<int>(left) : 0);
        } else {
            wait_input(-1);
        }
    }
}

bool TerminalHost::poll_key(uint16_t* key) {
    handle_events();
    if (g_keys.take(key)) return true;
    // Looking at the terminal costs a system call; a program that polls
    // in a tight loop is answered from the last look for a millisecond.
    const int64_t t = now_ns();
    if (!g_keys.pending() && t - g_last_poll_ns < 1000000) return false;
    g_last_poll_ns = t;
    wait_input(0);
    settle_pending();
    return g_keys.take(key);
}

void TerminalHost::refresh() {
    handle_events();
    // The key wait notices a lost terminal at once; a program that runs
    // without waiting learns of it here.
    const int64_t t = now_ns();
    if (t - g_last_check_ns > 200000000) {
        g_last_check_ns = t;
        struct pollfd fd = {g_in, POLLIN, 0};
        if (poll(&fd, 1, 0) > 0 && input_gone(fd.revents)) terminal_lost();
    }
    draw(false);
}

void TerminalHost::write_stdout(const char* bytes, size_t n) { held_stdout_.append(bytes, n); }

std::string TerminalHost::take_stdout() {
    std::string s;
    s.swap(held_stdout_);
    return s;
}
