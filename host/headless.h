// A host without a terminal: keys come from a script, the screen can be
// looked at whenever the program waits for a key, output is collected.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pc/host.h"

struct HeadlessHost : PcHost {
    std::deque<uint16_t> keys;  // handed out one per key wait
    // Called after the machine is reset, before the program starts: a test
    // can lay out the "user's" screen and console state here.
    std::function<void()> on_start;
    // Called at each key wait before the key is taken.
    std::function<void()> on_wait;
    // Answers key polls (the program runs without waiting); default: none.
    std::function<bool(uint16_t*)> on_poll;
    std::string out;  // standard output, as the program wrote it (code page 437)
    long waits = 0;
    long extra_esc = 0;  // Esc presses after the script ran out

    uint16_t wait_key() override;
    bool poll_key(uint16_t* key) override;
    void write_stdout(const char* bytes, size_t n) override { out.append(bytes, n); }
};

// Runs the program once on a fresh machine and fresh run state with the
// given arguments (without the program's name). Returns the exit status.
int headless_run(HeadlessHost& host, const std::vector<std::string>& args);

// Key word for a name (F1..F10, ESC, ENTER, UP, DOWN, LEFT, RIGHT, PGUP,
// PGDN, HOME, END, INS, DEL, KPPLUS, PLUS, SPACE, TAB, BKSP, in any case)
// or a hex word such as 0x3920.
std::optional<uint16_t> key_from_name(const std::string& name);

// Screen access on the emulated machine: page 0 of the segment the video
// mode selects.
uint8_t screen_char(int col, int row);  // 0-based
uint8_t screen_attr(int col, int row);
std::string screen_row_text(int row);   // 80 cells as UTF-8
std::string screen_text();              // 25 rows, each ended by '\n'
