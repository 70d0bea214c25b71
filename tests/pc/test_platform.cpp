// The emulated PC: power-on state, the CRT status port, INT 10h cursor
// services, INT 16h key buffer, DOS function 07h and the console layer.
#include <gtest/gtest.h>

#include <vector>

#include "pc/bios_keys.h"
#include "pc/conio.h"
#include "host/headless.h"
#include "pc/pc.h"

namespace {

// Drives the emulated PC through the calls a program would make, INT 10h, 16h and 21h, memory
// access, a port read and the console functions, and checks what comes back. The machine's state
// is global, so the fixture resets it before and after each test and no test inherits a window, a
// key or a video mode. Keys follow one path: pushed or fetched from the host, they are read as
// whole words by INT 16h and byte by byte by DOS function 07h. The window and cursor set through
// the console are also seen through the BIOS.
class Platform : public ::testing::Test {
protected:
    void SetUp() override { pc_reset(); }
    void TearDown() override { pc_reset(); }
};

// Function 01h reports "no key" through the zero flag, so callers that need it pass zf; the others
// leave it null.
uint16_t int16(uint8_t ah, bool* zf = nullptr) {
    REGS r;
    r.ax = reg_make(ah, 0);
    int86(0x16, &r, &r);
    if (zf) *zf = (r.flags & FLAG_ZF) != 0;
    return r.ax;
}

// The byte read comes back in AL; AH must still hold the function number.
uint8_t dos07() {
    REGS r;
    r.ax = 0x0700;
    int86(0x21, &r, &r);
    EXPECT_EQ(reg_hi(r.ax), 0x07);
    return reg_lo(r.ax);
}

TEST_F(Platform, PowerOnState) {
    EXPECT_EQ(peekb(SEG_BIOS_DATA, BDA_VIDEO_MODE), VIDEO_MODE_COLOUR);
    EXPECT_EQ(peekb(SEG_BIOS_DATA, BDA_COLUMNS), 80);
    // 80 x 25 cells of two bytes make 4000: the character at the even offset, its attribute at the
    // odd one.
    for (uint16_t seg : {SEG_COLOR, SEG_MONO})
        for (uint16_t off = 0; off < 4000; off += 2) {
            ASSERT_EQ(peekb(seg, off), ' ') << std::hex << seg << ":" << off;
            ASSERT_EQ(peekb(seg, off + 1), 0x07) << std::hex << seg << ":" << off;
        }
    text_info ti;
    gettextinfo(&ti);
    EXPECT_EQ(ti.winleft, 1);
    EXPECT_EQ(ti.wintop, 1);
    EXPECT_EQ(ti.winright, 80);
    EXPECT_EQ(ti.winbottom, 25);
    EXPECT_EQ(ti.attribute, 0x07);
    EXPECT_EQ(ti.currmode, VIDEO_MODE_COLOUR);
    EXPECT_EQ(wherex(), 1);
    EXPECT_EQ(wherey(), 1);
    EXPECT_EQ(pc_cursor_shape(), CURSOR_DEFAULT);
    EXPECT_TRUE(interrupts_enabled());
    EXPECT_FALSE(pc_key_waiting());
}

// The named facts everything above the platform uses, against the PC's own
// numbers: the key words a PC keyboard gives (scan code, character), the
// text segment of each video mode and the cursor shape bits.
TEST_F(Platform, NamedFactsAreThePcs) {
    struct Key {
        uint16_t word;
        uint8_t scan, ch;
    } keys[] = {
        {pckey::Esc, 0x01, 0x1B},       {pckey::Enter, 0x1C, 0x0D},     {pckey::Tab, 0x0F, 0x09},
        {pckey::Backspace, 0x0E, 0x08}, {pckey::SpaceBar, 0x39, ' '},    {pckey::Code32, 0x00, ' '},
        {pckey::Plus, 0x0D, '+'},       {pckey::GreyPlus, 0x4E, '+'},    {pckey::LetterA, 0x1E, 'a'},
        {pckey::F1, 0x3B, 0},           {pckey::F2, 0x3C, 0},            {pckey::F3, 0x3D, 0},
        {pckey::F4, 0x3E, 0},           {pckey::F5, 0x3F, 0},            {pckey::F6, 0x40, 0},
        {pckey::F7, 0x41, 0},           {pckey::F8, 0x42, 0},            {pckey::F9, 0x43, 0},
        {pckey::F10, 0x44, 0},          {pckey::ShiftF10, 0x5D, 0},      {pckey::CtrlF10, 0x67, 0},
        {pckey::AltF10, 0x71, 0},       {pckey::Home, 0x47, 0},          {pckey::Up, 0x48, 0},
        {pckey::PgUp, 0x49, 0},         {pckey::Left, 0x4B, 0},          {pckey::Right, 0x4D, 0},
        {pckey::End, 0x4F, 0},          {pckey::Down, 0x50, 0},          {pckey::PgDn, 0x51, 0},
        {pckey::Insert, 0x52, 0},       {pckey::Delete, 0x53, 0},        {pckey::None, 0, 0},
    };
    for (const Key& k : keys) {
        EXPECT_EQ(reg_hi(k.word), k.scan) << std::hex << k.word;
        EXPECT_EQ(reg_lo(k.word), k.ch) << std::hex << k.word;
        EXPECT_EQ(pckey::word(k.scan, k.ch), k.word) << std::hex << k.word;
    }
    EXPECT_EQ(VIDEO_MODE_COLOUR, 3);
    EXPECT_EQ(VIDEO_MODE_MONO, 7);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    // Mode 7 alone selects the mono segment.
    for (int mode = 0; mode < 256; ++mode)
        EXPECT_EQ(video_segment(static_cast<uint8_t>(mode)), mode == 7 ? 0xB000 : 0xB800) << mode;
    EXPECT_EQ(CURSOR_HIDDEN, 0x2000);  // bit 5 of the start line
    EXPECT_EQ(CURSOR_DEFAULT, 0x0607);
}

TEST_F(Platform, MemoryIsAddressedBySegmentAndOffset) {
    pokeb(SEG_COLOR, 0x0F9F, 0x5A);
    EXPECT_EQ(*MK_FP(SEG_COLOR, 0x0F9F), 0x5A);
    EXPECT_EQ(peekb(SEG_MONO, 0x0F9F), 0x07);  // the segments are apart
    pokeb(SEG_BIOS_DATA, BDA_VIDEO_MODE, VIDEO_MODE_MONO);
    text_info ti;
    gettextinfo(&ti);
    EXPECT_EQ(ti.currmode, VIDEO_MODE_MONO);  // the console reports the BIOS mode byte
    // A run may pass the end of a segment's 64 KiB without leaving memory.
    uint8_t* p = MK_FP(SEG_COLOR, 0xFFFE);
    // Only the first two bytes lie below offset 0x10000; the other 510 run past the segment's end.
    for (int i = 0; i < 512; ++i) p[i] = 0xAB;
    EXPECT_EQ(p[511], 0xAB);
}

TEST_F(Platform, CrtStatusBitZeroAlternates) {
    uint8_t prev = inportb(0x3DA) & 1;
    for (int i = 0; i < 6; ++i) {
        const uint8_t now = inportb(0x3DA) & 1;
        EXPECT_NE(now, prev) << i;
        prev = now;
    }
}

TEST_F(Platform, Int10CursorShapeAndPosition) {
    REGS r;
    r.ax = 0x0100;
    r.cx = CURSOR_HIDDEN;
    int86(0x10, &r, &r);
    EXPECT_EQ(pc_cursor_shape(), CURSOR_HIDDEN);
    window(11, 6, 40, 20);
    // The window starts at column 11, row 6, so its cell 3, 2 is screen column 13, row 7 counted
    // from 1. The BIOS counts from 0: DH is 6 and DL is 12.
    gotoxy(3, 2);
    // Cleared so that the shape and position read below can only come from this call.
    r = REGS{};
    r.ax = 0x0300;
    int86(0x10, &r, &r);
    EXPECT_EQ(r.cx, CURSOR_HIDDEN);
    EXPECT_EQ(r.dx, 0x060C);  // row 6, column 12 (0-based)
}

TEST_F(Platform, Int16FifoAndTheZeroKeyWord) {
    bool zf = false;
    EXPECT_EQ(int16(0x01, &zf), 0);
    EXPECT_TRUE(zf);
    pc_push_key(pckey::F1);
    // The zero word goes between two real keys to show that it hides the key behind it from
    // function 01h until function 00h removes it.
    pc_push_key(pckey::None);
    pc_push_key(pckey::Esc);
    EXPECT_EQ(int16(0x01, &zf), pckey::F1);
    EXPECT_FALSE(zf);
    EXPECT_EQ(int16(0x00), pckey::F1);
    // 0x0000 at the front reads as no key for function 01h ...
    EXPECT_EQ(int16(0x01, &zf), 0);
    EXPECT_TRUE(zf);
    // ... and is still taken by function 00h.
    EXPECT_EQ(int16(0x00), pckey::None);
    EXPECT_EQ(int16(0x01, &zf), pckey::Esc);
    EXPECT_FALSE(zf);
    EXPECT_EQ(int16(0x00), pckey::Esc);
    EXPECT_FALSE(pc_key_waiting());
}

TEST_F(Platform, Dos07SplitsExtendedKeysAndKeepsTheScanCodeFor07Only) {
    struct Case {
        std::vector<uint16_t> keys;
        std::vector<uint8_t> bytes;
    };
    // A key with a character gives that one byte and its scan code is dropped: GreyPlus is 0x4E2B
    // and gives 0x2B. A key without one gives 0x00 and then the scan code, so F1 takes two calls.
    const Case cases[] = {
        {{pckey::Esc}, {0x1B}},
        {{pckey::Enter, pckey::SpaceBar}, {0x0D, 0x20}},
        {{pckey::F1}, {0x00, 0x3B}},
        {{pckey::Up, pckey::Down}, {0x00, 0x48, 0x00, 0x50}},
        {{pckey::GreyPlus, pckey::F10}, {0x2B, 0x00, 0x44}},
    };
    for (const Case& c : cases) {
        pc_clear_keys();
        for (uint16_t k : c.keys) pc_push_key(k);
        std::vector<uint8_t> got;
        // Exactly the expected number of calls is made, so the empty buffer afterwards proves that
        // no key was left over.
        for (size_t i = 0; i < c.bytes.size(); ++i) got.push_back(dos07());
        EXPECT_EQ(got, c.bytes);
        EXPECT_FALSE(pc_key_waiting());
    }

    // The pending scan code is not a key of the BIOS buffer.
    pc_push_key(pckey::F4);
    pc_push_key(pckey::Enter);
    EXPECT_EQ(dos07(), 0x00);
    bool zf = false;
    EXPECT_EQ(int16(0x01, &zf), pckey::Enter);
    EXPECT_EQ(int16(0x00), pckey::Enter);
    // The scan code of F4 outlived the two BIOS calls in between, and with the buffer empty it
    // needs no new key.
    EXPECT_EQ(dos07(), 0x3E);
}

TEST_F(Platform, KeysComeFromTheHostWhenTheBufferIsEmpty) {
    HeadlessHost host;
    host.keys = {pckey::F10, pckey::Esc};
    pc_set_host(&host);
    EXPECT_EQ(dos07(), 0x00);
    EXPECT_EQ(dos07(), 0x44);  // from the pending byte, no second wait
    EXPECT_EQ(host.waits, 1);
    EXPECT_EQ(int16(0x00), pckey::Esc);
    EXPECT_EQ(host.waits, 2);
    // Function 01h polls the host without waiting.
    bool zf = false;
    EXPECT_EQ(int16(0x01, &zf), 0);
    EXPECT_TRUE(zf);
    host.on_poll = [](uint16_t* k) {
        *k = pckey::Insert;
        return true;
    };
    EXPECT_EQ(int16(0x01, &zf), pckey::Insert);
    EXPECT_FALSE(zf);
    // With the handler gone, Insert can only come from the buffer.
    host.on_poll = nullptr;
    EXPECT_EQ(int16(0x00), pckey::Insert);  // the polled key was kept in the buffer
    // Still 2: neither the polls nor taking a buffered key waited.
    EXPECT_EQ(host.waits, 2);
}

TEST_F(Platform, ConsoleWindowAcceptAndIgnoreRules) {
    struct Case {
        int l, t, r, b;
        bool accepted;
    };
    // The limits are inclusive and a single cell is a valid window. Corners off the screen or in
    // the wrong order are refused whole, not clamped or exchanged.
    const Case cases[] = {
        {1, 1, 80, 25, true},  {80, 25, 80, 25, true}, {5, 4, 75, 21, true}, {7, 7, 7, 7, true},
        {0, 1, 80, 25, false}, {1, 0, 80, 25, false},  {1, 1, 81, 25, false}, {1, 1, 80, 26, false},
        {6, 1, 5, 25, false},  {1, 6, 80, 5, false},   {-1, 1, 5, 5, false},  {1, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.l << "," << c.t << "," << c.r << "," << c.b);
        // Each case starts from the same known window with the cursor off its corner, so a refused
        // call must leave both alone and an accepted one must visibly move the cursor.
        window(10, 5, 30, 15);
        gotoxy(4, 3);
        window(c.l, c.t, c.r, c.b);
        text_info ti;
        gettextinfo(&ti);
        if (c.accepted) {
            EXPECT_EQ(ti.winleft, c.l);
            EXPECT_EQ(ti.wintop, c.t);
            EXPECT_EQ(ti.winright, c.r);
            EXPECT_EQ(ti.winbottom, c.b);
            EXPECT_EQ(wherex(), 1);  // the cursor goes to the upper-left cell
            EXPECT_EQ(wherey(), 1);
        } else {
            EXPECT_EQ(ti.winleft, 10);
            EXPECT_EQ(ti.wintop, 5);
            EXPECT_EQ(ti.winright, 30);
            EXPECT_EQ(ti.winbottom, 15);
            EXPECT_EQ(wherex(), 4);
            EXPECT_EQ(wherey(), 3);
        }
    }
}

TEST_F(Platform, GotoxyOutsideTheWindowIsIgnored) {
    window(10, 5, 30, 15);  // 21 x 11
    struct Case {
        int x, y;
        bool taken;
    };
    const Case cases[] = {
        {21, 11, true}, {1, 1, true}, {5, 9, true},   {0, 1, false},  {1, 0, false},
        {22, 1, false}, {1, 12, false}, {-3, 2, false}, {2, -1, false}, {300, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        // Puts the cursor on a known cell, so that an ignored move shows as 2, 2.
        gotoxy(2, 2);
        gotoxy(c.x, c.y);
        EXPECT_EQ(wherex(), c.taken ? c.x : 2);
        EXPECT_EQ(wherey(), c.taken ? c.y : 2);
        text_info ti;
        gettextinfo(&ti);
        EXPECT_EQ(ti.curx, wherex());
        EXPECT_EQ(ti.cury, wherey());
    }
}

TEST_F(Platform, TextAttrIsReportedAndWritesNothing) {
    textattr(0x1E);
    text_info ti;
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x1E);
    textattr(0x170);  // an attribute is one byte
    gettextinfo(&ti);
    EXPECT_EQ(ti.attribute, 0x70);
    // The power-on screen must be intact, blanks at even offsets and 0x07 at odd ones: setting the
    // attribute recolours no cell.
    for (uint16_t off = 0; off < 4000; ++off) ASSERT_EQ(peekb(SEG_COLOR, off), off % 2 ? 0x07 : ' ');
}

}  // namespace
