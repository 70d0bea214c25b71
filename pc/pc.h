// The emulated PC: memory in segment:offset form, I/O ports, the interrupt
// flag and software interrupts (INT 10h video, INT 16h keyboard, INT 21h
// console input). The layers above call these as they would call the
// hardware and the BIOS; nothing here knows the program that runs on it.
#pragma once
#include <cstdint>

// Segments that exist on this machine. Any other segment reads as open bus.
inline constexpr uint16_t SEG_BIOS_DATA = 0x0040;
inline constexpr uint16_t SEG_MONO = 0xB000;
inline constexpr uint16_t SEG_COLOR = 0xB800;

// BIOS data area offsets used by the video code.
inline constexpr uint16_t BDA_VIDEO_MODE = 0x49;
inline constexpr uint16_t BDA_COLUMNS = 0x4A;

// Video modes: 3 is 80 x 25 colour text, 7 the monochrome adapter's text.
inline constexpr uint8_t VIDEO_MODE_COLOUR = 3;
inline constexpr uint8_t VIDEO_MODE_MONO = 7;
// The text segment the adapter of a video mode shows: B000h in mode 7,
// B800h otherwise.
inline constexpr uint16_t video_segment(uint8_t mode) { return mode == VIDEO_MODE_MONO ? SEG_MONO : SEG_COLOR; }

// Cursor shape (INT 10h AH=01h, CX): bit 5 of the start line (CH) hides it.
inline constexpr uint16_t CURSOR_HIDDEN = 0x2000;
inline constexpr uint16_t CURSOR_DEFAULT = 0x0607;  // lines 6 to 7, the colour adapter's

// Pointer to the byte at seg:off. Runs of up to 1 KiB past the end of a
// 64 KiB segment stay inside the emulated memory.
uint8_t* MK_FP(uint16_t seg, uint16_t off);
uint8_t peekb(uint16_t seg, uint16_t off);
void pokeb(uint16_t seg, uint16_t off, uint8_t value);

// Port 0x3DA returns a status whose bit 0 alternates on every read.
uint8_t inportb(uint16_t port);

// The interrupt flag; the emulated machine has no interrupts to mask, the
// flag is kept so a caller's disable/enable pairing can be checked.
void disable();
void enable();
bool interrupts_enabled();

// Register block for int86. FLAG_ZF is the zero flag in flags.
struct REGS {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    uint16_t flags = 0;
};
inline constexpr uint16_t FLAG_ZF = 0x0040;
inline uint8_t reg_hi(uint16_t r) { return static_cast<uint8_t>(r >> 8); }
inline uint8_t reg_lo(uint16_t r) { return static_cast<uint8_t>(r & 0xFF); }
inline uint16_t reg_make(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>((hi << 8) | lo); }

// Software interrupt. Supported: 10h AH=01h/03h (cursor shape),
// 16h AH=00h/01h (key words), 21h AH=07h (console input without echo).
void int86(int intno, const REGS* in, REGS* out);

// ---- Machine control, for hosts and tests ----

// Power-on state: video memory blank (0x0720 cells), mode 3, 80 columns,
// cursor shape 0x0607 at 0,0, interrupts enabled, key buffer empty, console
// window full screen, no host attached and the refresh due at once; then
// the resets the layers above registered (pc/reset.h).
void pc_reset();

// The text screen's size, the one place it is written.
inline constexpr int PC_COLUMNS = 80;
inline constexpr int PC_ROWS = 25;

// Cursor shape as last set through INT 10h AH=01h.
uint16_t pc_cursor_shape();

// Replaces the source of port 0x3DA's status, so that a test can script
// the retrace bit and watch each read; nullptr brings back the alternating
// bit. pc_reset() brings it back too.
void pc_set_crt_status_source(uint8_t (*source)());

// The key buffer. Hosts push the key words they read.
void pc_push_key(uint16_t key);
bool pc_key_waiting();
void pc_clear_keys();
