// The BIOS key buffer with INT 16h functions 00h/01h, and DOS function 07h
// (console input without echo), which reads the same buffer.
#include <deque>

#include "pc/bios_keys.h"
#include "pc/devices.h"
#include "pc/host.h"
#include "pc/pc.h"

namespace {

std::deque<uint16_t> g_keys;
bool g_dos_pending = false;   // a scan code waits for the next 07h call
uint8_t g_dos_pending_byte = 0;
// The program is polling the keyboard between steps of its work: it has
// called the non-blocking check (INT 16h 01h), and since then taken only
// keys that a check reported just before. Taking any other key (waiting
// for one, or one typed ahead) ends it, so that a program that waits for a
// command and then works without polling is never stopped.
bool g_polling = false;
bool g_reported = false;  // the last key call was a check that reported a key

// Next key word, asking the host (which shows the screen, then blocks)
// when the buffer is empty.
uint16_t take_key() {
    if (!g_reported) g_polling = false;
    g_reported = false;
    if (g_keys.empty()) return pc_host()->wait_key();
    uint16_t k = g_keys.front();
    g_keys.pop_front();
    return k;
}

}  // namespace

void pc_push_key(uint16_t key) { g_keys.push_back(key); }
bool pc_key_waiting() { return !g_keys.empty(); }
void pc_clear_keys() {
    g_keys.clear();
    g_dos_pending = false;
    g_polling = g_reported = false;
}

bool pc_refresh_and_check_esc() {
    pc_refresh_if_due();
    if (!g_polling) return false;
    // What the program's next checks would see: the keys typed so far, in
    // order, up to a 0x0000 word (which reads as no key and so ends them).
    for (size_t i = 0;; ++i) {
        if (i == g_keys.size()) {
            uint16_t k;
            if (!pc_host()->poll_key(&k)) return false;
            g_keys.push_back(k);
        }
        if (g_keys[i] == pckey::None) return false;
        if (g_keys[i] == pckey::Esc) {
            // Taken with the keys before it, as a loop that takes each key
            // it sees and stops at Esc would take them.
            g_keys.erase(g_keys.begin(), g_keys.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return true;
        }
    }
}

void pc_keyboard_int16(const REGS* in, REGS* out) {
    *out = *in;
    switch (reg_hi(in->ax)) {
        case 0x00:  // wait for a key and take it
            out->ax = take_key();
            break;
        case 0x01: {  // report a waiting key without taking it
            g_polling = true;
            if (g_keys.empty()) {
                uint16_t k;
                if (pc_host()->poll_key(&k)) g_keys.push_back(k);
                else pc_refresh_if_due_cheap();
            }
            // A key word of 0x0000 at the front reads as no key.
            g_reported = !g_keys.empty() && g_keys.front() != pckey::None;
            if (!g_reported) {
                out->flags |= FLAG_ZF;
                out->ax = 0;
            } else {
                out->flags &= static_cast<uint16_t>(~FLAG_ZF);
                out->ax = g_keys.front();
            }
            break;
        }
        default:
            break;
    }
}

void pc_dos_int21(const REGS* in, REGS* out) {
    *out = *in;
    if (reg_hi(in->ax) != 0x07) return;
    g_polling = g_reported = false;
    uint8_t ch;
    if (g_dos_pending) {
        g_dos_pending = false;
        ch = g_dos_pending_byte;
    } else {
        uint16_t k = take_key();
        ch = reg_lo(k);
        if (ch == 0) {  // extended key: 0x00 now, the scan code next time
            g_dos_pending = true;
            g_dos_pending_byte = reg_hi(k);
        }
    }
    out->ax = reg_make(reg_hi(in->ax), ch);
}
