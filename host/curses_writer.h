// The ncurses side of the terminal: checks that the terminal description
// can show the screen, sets the terminal up, and sends the cells a frame
// names, each character through code page 437 and each attribute through
// the PC palette, or the notice that stands while the terminal is too small.
#pragma once
#include <memory>
#include <string>

#include "host/cell_diff.h"

class CursesWriter {
public:
    CursesWriter();
    ~CursesWriter();

    // Whether the terminal description of TERM can place the cursor; false
    // and *why when it is unknown or cannot. Writes nothing to the terminal.
    static bool usable(int out_fd, std::string* why);

    // Takes the terminal over (program modes, alternate screen, keypad
    // transmit, cursor hidden); false and *why when ncurses cannot.
    bool open(bool utf8, std::string* why);
    // ncurses leaves the program's screen and modes.
    void end();
    // ncurses lets go of the terminal.
    void close();

    // A capability of the terminal description without its padding, or "".
    static std::string capability(const char* name);
    // The escape delay in milliseconds (25 unless ESCDELAY says otherwise).
    int escape_delay_ms() const;

    int lines() const;
    int columns() const;
    // The terminal's size changed: ncurses takes the new one and draws the
    // whole screen afresh next time.
    void resize(int out_fd);

    // Sends a frame's cells and cursor.
    void put(const cell_diff::Frame& frame);
    // Shows the notice that the terminal is too small, wrapped to its width.
    void notice(int rows, int cols);
    // Clears the terminal (the notice goes).
    void clear();

private:
    struct Glyphs;  // the 256 characters as ncurses shows them
    void show_cursor(bool visible);
    std::unique_ptr<Glyphs> glyphs_;
    void* screen_ = nullptr;  // ncurses' SCREEN
    bool utf8_ = true;
    bool cursor_shown_ = false;
    int colours_ = 0;  // 16, 8 or 0
    // ncurses colour pair of PC foreground fg on background bg.
    short pair_of(int fg, int bg) const;
    bool fold_ = false;  // pair 0 is grey on black, so that 64 pairs do
};
