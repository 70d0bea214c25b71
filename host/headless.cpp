#include "headless.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cp437.h"
#include "dos.h"
#include "pc.h"
#include "state.h"

namespace {

constexpr uint16_t kEsc = 0x011B;
constexpr long kMaxExtraEsc = 1000;  // a program that ignores Esc is stopped

}  // namespace

uint16_t HeadlessHost::wait_key() {
    ++waits;
    if (on_wait) on_wait();
    if (keys.empty()) {
        if (++extra_esc > kMaxExtraEsc) throw ProgramExit{125};
        return kEsc;
    }
    uint16_t k = keys.front();
    keys.pop_front();
    return k;
}

bool HeadlessHost::poll_key(uint16_t* key) { return on_poll ? on_poll(key) : false; }

int headless_run(HeadlessHost& host, const std::vector<std::string>& args) {
    pc_reset();
    quendle_reset();
    pc_set_host(&host);
    if (host.on_start) host.on_start();
    std::vector<std::string> words;
    words.emplace_back("QUENDLE.EXE");
    words.insert(words.end(), args.begin(), args.end());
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
        {"F1", 0x3B00},   {"F2", 0x3C00},    {"F3", 0x3D00},     {"F4", 0x3E00},   {"F5", 0x3F00},
        {"F6", 0x4000},   {"F7", 0x4100},    {"F8", 0x4200},     {"F9", 0x4300},   {"F10", 0x4400},
        {"ESC", 0x011B},  {"ENTER", 0x1C0D}, {"UP", 0x4800},     {"DOWN", 0x5000}, {"LEFT", 0x4B00},
        {"RIGHT", 0x4D00}, {"PGUP", 0x4900}, {"PGDN", 0x5100},   {"HOME", 0x4700}, {"END", 0x4F00},
        {"INS", 0x5200},  {"DEL", 0x5300},   {"KPPLUS", 0x4E2B}, {"PLUS", 0x0D2B}, {"SPACE", 0x3920},
        {"TAB", 0x0F09},  {"BKSP", 0x0E08},
    };
    std::string up;
    for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Named& n : kNames)
        if (up == n.name) return n.word;
    if (up.size() > 2 && up[0] == '0' && up[1] == 'X') {
        char* end = nullptr;
        unsigned long v = std::strtoul(up.c_str() + 2, &end, 16);
        if (*end == '\0' && v <= 0xFFFF) return static_cast<uint16_t>(v);
    }
    return std::nullopt;
}

uint8_t screen_char(int col, int row) {
    const uint16_t seg = peekb(SEG_BIOS_DATA, BDA_VIDEO_MODE) == 7 ? SEG_MONO : SEG_COLOR;
    const uint8_t cols = peekb(SEG_BIOS_DATA, BDA_COLUMNS);
    return peekb(seg, static_cast<uint16_t>((row * cols + col) * 2));
}

uint8_t screen_attr(int col, int row) {
    const uint16_t seg = peekb(SEG_BIOS_DATA, BDA_VIDEO_MODE) == 7 ? SEG_MONO : SEG_COLOR;
    const uint8_t cols = peekb(SEG_BIOS_DATA, BDA_COLUMNS);
    return peekb(seg, static_cast<uint16_t>((row * cols + col) * 2 + 1));
}

std::string screen_row_text(int row) {
    std::string s;
    for (int c = 0; c < 80; ++c) s += cp437_utf8(screen_char(c, row));
    return s;
}

std::string screen_text() {
    std::string s;
    for (int r = 0; r < PC_ROWS; ++r) s += screen_row_text(r) + "\n";
    return s;
}
