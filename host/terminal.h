// The host on a real terminal: shows the emulated 80 x 25 text screen,
// reads terminal keys as BIOS key words, and gives the terminal back
// exactly as it was, also when the process is ended by a signal. There is
// one terminal per process, so there is one of these.
#pragma once
#include <cstdint>
#include <string>

#include "host/cell_diff.h"
#include "host/curses_writer.h"
#include "pc/host.h"
#include "host/key_input.h"

class TerminalHost final : public PcHost {
public:
    // Takes the terminal over (alternate screen, keypad transmit mode,
    // signal handlers). Standard input and output must be the terminal.
    // On failure the terminal is untouched and *why says what went wrong.
    bool start(std::string* why);
    // Gives the terminal back; safe to call more than once.
    void stop();

    uint16_t wait_key() override;
    bool poll_key(uint16_t* key) override;
    void refresh() override;
    // Held back while the screen is the program's; see take_stdout().
    void write_stdout(const char* bytes, size_t n) override;
    // Standard output written while the terminal was taken over (code
    // page 437), for the caller to write once the terminal is back.
    std::string take_stdout();

private:
    bool too_small() const;
    void draw(bool force);
    void handle_events();
    void read_input();
    [[noreturn]] void terminal_lost();

    CursesWriter writer_;
    cell_diff::CellDiff diff_;
    KeyInput input_;
    bool open_ = false;          // ncurses has the terminal
    std::string modes_back_;     // gives the terminal its own Alt and wheel modes back, or ""
    bool notice_shown_ = false;  // the too-small notice stands
    int64_t last_poll_ns_ = 0;
    std::string held_stdout_;
};
