// The answer the PC gives a step of work that may be stopped (a decoding):
// stop only while the program polls the keyboard and an Esc has been
// typed, taking the keys up to the Esc as a polling loop would; every other
// key stays for the program.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "host/headless.h"
#include "pc/bios_keys.h"
#include "pc/host.h"
#include "pc/pc.h"

namespace {

using Keys = std::vector<uint16_t>;

uint16_t int16(uint8_t fn, bool* zf = nullptr) {
    REGS r;
    r.ax = static_cast<uint16_t>(fn << 8);
    int86(0x16, &r, &r);
    if (zf) *zf = (r.flags & FLAG_ZF) != 0;
    return r.ax;
}

// What the program does before the step.
enum class Before {
    nothing,            // no key call yet
    check,              // INT 16h 01h, no key waiting
    check_and_take,     // 01h reports a key typed before, 00h takes that one
    taken_then_wait,    // as check_and_take, then 00h has to wait for a key
    wait,               // 00h, which has to wait for a key
    check_then_typed,   // 01h, then 00h takes a key typed ahead (not reported)
    check_then_dos,     // 01h, then DOS 07h
    reported_then_dos,  // 01h reports a key typed before, DOS 07h takes it
};

struct Case {
    const char* what;
    Before before;
    Keys typed;       // keys the host has when the step asks
    bool stop;
    Keys left;        // what the program's next 00h calls take (from the buffer)
};

const Case kCases[] = {
    {"no poll yet: Esc kept", Before::nothing, {pckey::Esc}, false, {pckey::Esc}},
    {"polling, nothing typed", Before::check, {}, false, {}},
    {"polling: Esc", Before::check, {pckey::Esc}, true, {}},
    {"polling: keys before the Esc go with it", Before::check, {pckey::Down, 'x', pckey::Esc, pckey::F4}, true,
     {pckey::F4}},
    {"polling: no Esc, keys kept in order", Before::check, {pckey::Down, pckey::F4}, false, {pckey::Down, pckey::F4}},
    {"a reset ends the polling", Before::nothing, {pckey::Esc}, false, {pckey::Esc}},
    {"a 0x0000 word hides what follows", Before::check, {pckey::None, pckey::Esc}, false, {}},
    {"a reported key taken: still polling", Before::check_and_take, {pckey::Esc}, true, {}},
    {"after a wait for a key", Before::wait, {pckey::Esc}, false, {pckey::Esc}},
    {"a reported key taken, then a wait", Before::taken_then_wait, {pckey::Esc}, false, {pckey::Esc}},
    {"after a typed-ahead key was taken", Before::check_then_typed, {pckey::Esc}, false, {pckey::Esc}},
    {"after DOS console input", Before::check_then_dos, {pckey::Esc}, false, {pckey::Esc}},
    {"after DOS console input of a reported key", Before::reported_then_dos, {pckey::Esc}, false, {pckey::Esc}},
};

TEST(KeyPolling, StopOnlyForAnEscWhileThePolling) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        pc_reset();
        HeadlessHost host;
        std::deque<uint16_t> typed;
        host.on_poll = [&](uint16_t* k) {
            if (typed.empty()) return false;
            *k = typed.front();
            typed.pop_front();
            return true;
        };
        host.keys = {pckey::Enter};  // what a wait for a key gets
        pc_set_host(&host);
        REGS r;
        switch (c.before) {
        case Before::nothing: break;
        case Before::check: int16(0x01); break;
        case Before::check_and_take:
            typed = {'a'};
            ASSERT_EQ(int16(0x01), 'a');
            ASSERT_EQ(int16(0x00), 'a');
            break;
        case Before::taken_then_wait:
            typed = {'a'};
            ASSERT_EQ(int16(0x01), 'a');
            ASSERT_EQ(int16(0x00), 'a');
            ASSERT_EQ(int16(0x00), pckey::Enter);
            break;
        case Before::wait: ASSERT_EQ(int16(0x00), pckey::Enter); break;
        case Before::check_then_typed:
            int16(0x01);
            pc_push_key('t');
            ASSERT_EQ(int16(0x00), 't');
            break;
        case Before::reported_then_dos:
            typed = {'r'};
            ASSERT_EQ(int16(0x01), 'r');
            r.ax = 0x0700;
            int86(0x21, &r, &r);
            ASSERT_EQ(reg_lo(r.ax), 'r');
            break;
        case Before::check_then_dos:
            int16(0x01);
            pc_push_key('d');
            r.ax = 0x0700;
            int86(0x21, &r, &r);
            ASSERT_EQ(reg_lo(r.ax), 'd');
            break;
        }
        typed.assign(c.typed.begin(), c.typed.end());
        EXPECT_EQ(pc_refresh_and_check_esc(), c.stop);
        // The rest, as the program would take it: from the buffer first,
        // then what the host still has.
        Keys left;
        bool zf = false;
        while (pc_key_waiting() || !typed.empty()) {
            const uint16_t k = int16(0x01, &zf);
            if (zf) break;  // a 0x0000 word
            left.push_back(int16(0x00));
            ASSERT_EQ(left.back(), k);
        }
        EXPECT_EQ(left, c.left);
        pc_set_host(nullptr);
    }
}

}  // namespace
