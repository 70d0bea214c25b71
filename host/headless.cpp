/*
 * Runs the program against a scripted host and reads the emulated screen back out of memory.
 * headless_run resets the machine and the run state, registers the host and calls quendle_main,
 * and a ProgramExit thrown below it becomes the returned status. During the run, key waits reach
 * wait_key, whose on_wait callback can look at the screen through screen_text before the key is
 * taken.
 */
#include "host/headless.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "app/quendle.h"
#include "dos/end.h"
#include "host/cp437.h"
#include "pc/bios_keys.h"
#include "pc/pc.h"

namespace {

constexpr long kMaxExtraEsc = 1000;  // a program that ignores Esc is stopped

}  // namespace

// The callback runs before the queue is checked, so it can still add a key for this wait. With the
// queue empty, 1000 waits get Esc and the next one ends the run with status 125.
uint16_t HeadlessHost::wait_key() {
    ++waits;
    if (on_wait) on_wait();
    if (keys.empty()) {
        if (++extra_esc > kMaxExtraEsc) throw ProgramExit{125};
        return pckey::Esc;
    }
    uint16_t k = keys.front();
    keys.pop_front();
    return k;
}

bool HeadlessHost::poll_key(uint16_t* key) { return on_poll ? on_poll(key) : false; }

int headless_run(HeadlessHost& host, const std::vector<std::string>& args) {
    // Both resets come before on_start, or they would wipe the screen and state it lays out.
    pc_reset();
    quendle_reset();
    pc_set_host(&host);
    if (host.on_start) host.on_start();
    std::vector<std::string> words;
    words.emplace_back(quendle_program_name);
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, which must not grow from here on, as that could
    // move them.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int status;
    try {
        status = quendle_main(static_cast<int>(words.size()), argv.data());
    } catch (const ProgramExit& e) {
        status = e.status;
    }
    // A program that ended in the middle of a copy leaves no file of it.
    dos_discard_temporaries();
    pc_set_host(nullptr);
    return status;
}

std::optional<uint16_t> key_from_name(const std::string& name) {
    struct Named {
        const char* name;
        uint16_t word;
    };
    static const Named kNames[] = {
        {"F1", pckey::F1},          {"F2", pckey::F2},         {"F3", pckey::F3},
        {"F4", pckey::F4},          {"F5", pckey::F5},         {"F6", pckey::F6},
        {"F7", pckey::F7},          {"F8", pckey::F8},         {"F9", pckey::F9},
        {"F10", pckey::F10},        {"ESC", pckey::Esc},       {"ENTER", pckey::Enter},
        {"UP", pckey::Up},          {"DOWN", pckey::Down},     {"LEFT", pckey::Left},
        {"RIGHT", pckey::Right},    {"PGUP", pckey::PgUp},     {"PGDN", pckey::PgDn},
        {"HOME", pckey::Home},      {"END", pckey::End},       {"INS", pckey::Insert},
        {"DEL", pckey::Delete},     {"KPPLUS", pckey::GreyPlus}, {"PLUS", pckey::Plus},
        {"SPACE", pckey::SpaceBar}, {"TAB", pckey::Tab},       {"BKSP", pckey::Backspace},
    };
    std::string up;
    for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Named& n : kNames)
        if (up == n.name) return n.word;
    // The name is already in upper case, so "0x3920" matches the 0X test and gives 0x3920;
    // "0x10000" and "0x12G" give nothing.
    if (up.size() > 2 && up[0] == '0' && up[1] == 'X') {
        char* end = nullptr;
        unsigned long v = std::strtoul(up.c_str() + 2, &end, 16);
        if (*end == '\0' && v <= 0xFFFF) return static_cast<uint16_t>(v);
    }
    return std::nullopt;
}

namespace {

// Byte `part` (0 character, 1 attribute) of a cell of page 0.
uint8_t screen_byte(int col, int row, int part) {
    // Mode and width are read afresh at each call. With 80 columns, column 3 of row 2 has its
    // character at offset (2 * 80 + 3) * 2 = 326 and its attribute at 327.
    const uint16_t seg = video_segment(peekb(SEG_BIOS_DATA, BDA_VIDEO_MODE));
    const uint8_t cols = peekb(SEG_BIOS_DATA, BDA_COLUMNS);
    return peekb(seg, static_cast<uint16_t>((row * cols + col) * 2 + part));
}

}  // namespace

uint8_t screen_char(int col, int row) { return screen_byte(col, row, 0); }
uint8_t screen_attr(int col, int row) { return screen_byte(col, row, 1); }

std::string screen_row_text(int row) {
    std::string s;
    for (int c = 0; c < PC_COLUMNS; ++c) s += cp437_utf8(screen_char(c, row));
    return s;
}

std::string screen_text() {
    std::string s;
    for (int r = 0; r < PC_ROWS; ++r) s += screen_row_text(r) + "\n";
    return s;
}
