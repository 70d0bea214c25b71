// Draws frames of changed PC cells on a terminal through ncurses. Opening starts the ncurses
// screen, sets the terminal modes and then prepares a glyph for each of the 256 byte values and
// the colour pairs. Drawing depends on all of these: an attribute becomes a look, the look a pair
// and attribute bits, and the cell goes into stdscr and from there to the terminal. Ending gives
// the terminal back, and closing, which must come after it, frees the screen. The macro has to
// precede the curses header, or the wide-character calls are not declared.
#define NCURSES_WIDECHAR 1
#include "host/curses_writer.h"

#include <curses.h>
#include <term.h>
// term.h names the capabilities as macros; these names are ours here.
#undef lines
#undef columns
#undef cursor_visible
#include <sys/ioctl.h>
#include <termios.h>
#include <wchar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/cp437.h"
#include "host/no_color.h"
#include "host/pc_colours.h"
#include "host/terminal_owner.h"

struct CursesWriter::Glyphs {
    wchar_t wide[256];   // with UTF-8
    chtype narrow[256];  // without: ASCII and the line-drawing set
};

namespace {

// PC colour order to the terminal's: black, blue, green, cyan, red,
// magenta, brown, light grey; the bright eight follow.
constexpr short kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                  COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Close ASCII for the glyphs that a terminal without UTF-8 lacks.
chtype narrow_glyph(uint8_t b) {
    if (b >= 0x20 && b < 0x7F) return b;
    // The ACS_ names are not constants but look into a map that ncurses fills when a screen
    // starts, so this function gives useful results only after newterm.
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
    // Bytes the switch has already answered, such as 0xF1, keep their places so that b - 0xE0
    // stays the right index; 0xFB is entry 27, 'v'.
    static const char kGreek[] =  // 0xE0-0xFF
        "asGpSsutFOOd?fen" "=+><?" "?/~o..vn2* ";
    if (b >= 0xE0) return static_cast<unsigned char>(kGreek[b - 0xE0]);
    if (b == 0x12 || b == 0x17) return '|';
    if (b == 0x1D) return '-';
    return '?';
}

}  // namespace

// Constructor and destructor are defined here because Glyphs is a complete type only in this file.
CursesWriter::CursesWriter() : glyphs_(std::make_unique<Glyphs>()) {}
CursesWriter::~CursesWriter() = default;

bool CursesWriter::usable(int out_fd, std::string* why) {
    const char* term = std::getenv("TERM");
    const std::string name = term ? term : "";
    int err = 0;
    // With an error pointer setupterm returns on failure; with a null one it would print a message
    // and exit the process.
    if (setupterm(nullptr, out_fd, &err) != OK) {
        *why = "cannot use the terminal type '" + name + "'";
        return false;
    }
    // A dumb or hardcopy terminal cannot show the screen.
    const char* cup = tigetstr("cup");
    // tigetstr gives null for an absent capability and -1 for a name that is not a string
    // capability; both mean no cursor addressing.
    const bool addressable = cup != nullptr && cup != reinterpret_cast<const char*>(-1) &&
                             tigetflag("hc") <= 0 && tigetflag("gn") <= 0;
    // Frees the description loaded for this test, on both outcomes, so that opening starts with
    // its own.
    del_curterm(cur_term);
    if (!addressable) {
        *why = "the terminal type '" + name + "' cannot place the cursor; Quendle needs a full-screen terminal";
        return false;
    }
    return true;
}

// Reads from the description now loaded, and gives an empty string for a missing capability.
// Padding marks are dropped, as the string is not going through tputs: "ab$<20>cd" becomes "abcd".
// A "$<" that is never closed is copied as it stands.
std::string CursesWriter::capability(const char* name) {
    const char* s = tigetstr(name);
    std::string out;
    if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return out;
    for (; *s; ++s) {
        if (s[0] == '$' && s[1] == '<') {  // padding
            const char* e = std::strchr(s, '>');
            if (e) {
                s = e;
                continue;
            }
        }
        out += *s;
    }
    return out;
}

bool CursesWriter::open(bool utf8, std::string* why) {
    utf8_ = utf8;
    // Must come before newterm: ncurses then takes the size from the operating system instead of
    // relying on LINES and COLUMNS in the environment.
    use_tioctl(TRUE);
    const bool no_color = no_color_wanted(std::getenv("NO_COLOR"));
    const bool keep_theme = pc_colours::keep_theme_wanted(std::getenv("QUENDLE_PALETTE"));
    SCREEN* screen = nullptr;
    // xterm's own shell says TERM=xterm (8 colours) of a terminal of 256:
    // the description of 256 says the same but for the colours.
    if (!no_color && !keep_theme && pc_colours::xterm_has_256(std::getenv("TERM"), std::getenv("XTERM_VERSION")))
        screen = newterm("xterm-256color", stdout, stdin);
    // Reached with no screen either because the 256-colour name was not wanted or because its
    // description could not be used.
    if (!screen) screen = newterm(nullptr, stdout, stdin);
    if (!screen) {
        const char* term = std::getenv("TERM");
        *why = std::string("cannot use the terminal type '") + (term ? term : "") + "'";
        return false;
    }
    screen_ = screen;
    set_term(screen);
    // ncurses reads ESCDELAY itself, so a value set by the user wins over these 25 ms.
    if (std::getenv("ESCDELAY") == nullptr) set_escdelay(25);
    // The host reads the terminal itself; pending input must not hold
    // back an update.
    typeahead(-1);
    cbreak();  // Ctrl-C, Ctrl-\ and Ctrl-Z stay signals
    noecho();
    // Also stops the translation of carriage return on input, so Enter arrives as CR and differs
    // from Ctrl-J.
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);  // keypad transmit: the keypad's keys send their own sequences
    nodelay(stdscr, TRUE);
    // Ctrl-S and Ctrl-Q are keys here, not flow control.
    const int in = owner::input_fd();
    struct termios modes;
    // Comes after the ncurses mode calls, which write ncurses' own copy of the modes and would
    // undo this change.
    if (tcgetattr(in, &modes) == 0) {
        modes.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        tcsetattr(in, TCSADRAIN, &modes);
        // Makes these the modes ncurses returns to when drawing resumes after endwin.
        def_prog_mode();
    }

    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<uint8_t>(b);
        wchar_t w = static_cast<wchar_t>(cp437_unicode(byte));
        if (b == 0) w = L' ';
        // Each cell must take exactly one column, or the rest of its row would shift. wcwidth
        // depends on the locale and gives -1 for what it cannot print.
        if (wcwidth(w) != 1) w = L'?';
        glyphs_->wide[b] = w;
        glyphs_->narrow[b] = narrow_glyph(byte);
    }
    // Colour pairs: one per PC foreground (16, or 8 with bold for bright)
    // and background (8; bit 7 blinks, as on the PC with blinking enabled).
    // Where the terminal has 256 colours or direct colour the pairs hold
    // the PC's own colours, otherwise the theme's first 16 or 8. With
    // NO_COLOR set, or on a terminal without colours, no colour at all:
    // the monochrome look.
    pc_colours::Facts facts;
    facts.no_color = no_color;
    facts.keep_theme = keep_theme;
    // COLORS and COLOR_PAIRS are set by start_color, so they are read only once it has succeeded.
    if (!no_color && has_colors() && start_color() == OK) {
        facts.colours = COLORS;
        facts.pairs = COLOR_PAIRS;
        facts.rgb = tigetflag("RGB") > 0;
    }
    const pc_colours::Kind kind = pc_colours::kind_of(facts);
    const bool fixed = kind == pc_colours::Kind::fixed256 || kind == pc_colours::Kind::direct;
    colours_ = kind == pc_colours::Kind::none ? 0 : kind == pc_colours::Kind::palette8 ? 8 : 16;
    fold_ = false;
    // The theme's pairs take pair 0 as well where the description has
    // only as many as they need.
    if (!fixed && colours_ && COLOR_PAIRS <= colours_ * 8) {
        fold_ = assume_default_colors(COLOR_WHITE, COLOR_BLACK) == OK;
        if (!fold_) colours_ = 0;
    }
    if (colours_) {
        for (int bg = 0; bg < 8; ++bg) {
            for (int fg = 0; fg < colours_; ++fg) {
                const short p = pair_of(fg, bg);
                if (p == 0) continue;
                if (fixed) {
                    // Takes int colours; a direct colour value above 32767 would not fit the short
                    // of init_pair.
                    init_extended_pair(p, pc_colours::terminal_colour(kind, fg), pc_colours::terminal_colour(kind, bg));
                    continue;
                }
                // The two orders swap red and blue: PC 12 is 4 plus bright, and becomes COLOR_RED
                // (1) + 8 = 9.
                const short cf = static_cast<short>(kPcToCurses[fg & 7] + ((fg & 8) ? 8 : 0));
                init_pair(p, cf, kPcToCurses[bg]);
            }
        }
    }
    // Claims the opposite state first, as show_cursor does nothing when the state is unchanged.
    cursor_shown_ = true;
    show_cursor(false);
    return true;
}

// Keeps the screen object, so drawing can resume later; only close releases it.
void CursesWriter::end() {
    if (screen_) endwin();
}

void CursesWriter::close() {
    if (!screen_) return;
    delscreen(static_cast<SCREEN*>(screen_));
    screen_ = nullptr;
}

int CursesWriter::escape_delay_ms() const { return get_escdelay(); }

short CursesWriter::pair_of(int fg, int bg) const {
    // Normally pair 0 is left alone: with 8 colours the numbers run from 1 to 7 * 8 + 7 + 1 = 64,
    // which needs 65 pairs. Folded they run from 0 to 63, and fg ^ 7 puts light grey on black at
    // 0, the pair set through assume_default_colors.
    return static_cast<short>(fold_ ? bg * colours_ + (fg ^ 7) : 1 + bg * colours_ + fg);
}

int CursesWriter::lines() const { return LINES; }
int CursesWriter::columns() const { return COLS; }

void CursesWriter::resize(int out_fd) {
    struct winsize ws;
    if (ioctl(out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
        is_term_resized(ws.ws_row, ws.ws_col))
        resizeterm(ws.ws_row, ws.ws_col);
    // The next update repaints the whole terminal, even if the size is unchanged or could not be
    // read.
    clearok(curscr, TRUE);
}

void CursesWriter::show_cursor(bool visible) {
    if (visible == cursor_shown_) return;
    cursor_shown_ = visible;
    owner::cursor_shown(visible);
    curs_set(visible ? 1 : 0);
    // With the cursor hidden ncurses may leave it wherever an update ends; a visible one must end
    // at the window's position.
    leaveok(stdscr, visible ? FALSE : TRUE);
}

void CursesWriter::put(const cell_diff::Frame& frame) {
    for (const cell_diff::Cell& c : frame.cells) {
        const cell_diff::Look look = cell_diff::attribute_look(c.attr, frame.mono, colours_);
        attr_t attrs = A_NORMAL;
        if (look.bold) attrs |= A_BOLD;
        if (look.blink) attrs |= A_BLINK;
        if (look.reverse) attrs |= A_REVERSE;
        if (look.underline) attrs |= A_UNDERLINE;
        const short pair = colours_ ? pair_of(look.fg, look.bg) : 0;
        // Hidden text is drawn as a blank that keeps its other attributes.
        const uint8_t ch = look.hidden ? ' ' : c.ch;
        if (utf8_) {
            const wchar_t w[2] = {glyphs_->wide[ch], L'\0'};
            cchar_t cc;
            setcchar(&cc, w, attrs, pair, nullptr);
            mvwadd_wch(stdscr, c.row, c.col, &cc);
        } else {
            // The glyph may carry the line-drawing bit, so attributes are added to it. The highest
            // pair, 1 + 7 * 16 + 15 = 128, fits the eight bits COLOR_PAIR has.
            mvwaddch(stdscr, c.row, c.col, glyphs_->narrow[ch] | attrs | COLOR_PAIR(pair));
        }
    }
    show_cursor(frame.cursor_visible);
    // Follows the cells, since each cell drawn moves the window's cursor too.
    if (frame.cursor_visible) wmove(stdscr, frame.cursor_row, frame.cursor_col);
    if (!frame.empty()) {
        wnoutrefresh(stdscr);
        doupdate();
    }
}

// Overwrites stdscr without the cell diff knowing, so the diff must be invalidated before the next
// frame is drawn.
void CursesWriter::notice(int rows, int cols) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Quendle needs a terminal of at least %d x %d characters; this one is %d x %d. "
                  "Please enlarge the window.",
                  cols, rows, COLS, LINES);
    werase(stdscr);
    show_cursor(false);
    const int width = COLS > 0 ? COLS : 1;
    const char* p = text;
    for (int row = 0; row < LINES && *p; ++row) {
        while (*p == ' ') ++p;
        size_t n = std::strlen(p);
        if (static_cast<int>(n) > width) {
            n = static_cast<size_t>(width);
            // Looks back for a space to break at. With width 10, "Quendle needs" has a letter at
            // 10 and its space at 7, so the row gets "Quendle" and the next starts at "needs". A
            // word longer than the row is cut at the width.
            size_t cut = n;
            while (cut > 0 && p[cut] != ' ') --cut;
            if (cut > 0) n = cut;
        }
        mvwaddnstr(stdscr, row, 0, p, static_cast<int>(n));
        p += n;
    }
    wnoutrefresh(stdscr);
    doupdate();
}

// Blanks only the window in memory; the terminal changes at the next doupdate.
void CursesWriter::clear() { werase(stdscr); }
