// The key words of the PC's standard BIOS keyboard service (INT 16h
// function 00h) that the program, its hosts and the tests name: the scan
// code in the high byte, the character code in the low byte.
#pragma once
#include <cstdint>

namespace pckey {

inline constexpr uint16_t word(uint8_t scan, uint8_t ch) { return static_cast<uint16_t>(scan << 8 | ch); }

inline constexpr uint16_t None = 0x0000;   // reads as no key for function 01h
inline constexpr uint16_t Esc = 0x011B;
inline constexpr uint16_t Enter = 0x1C0D;
inline constexpr uint16_t Tab = 0x0F09;
inline constexpr uint16_t Backspace = 0x0E08;
inline constexpr uint16_t SpaceBar = 0x3920;  // the space bar
inline constexpr uint16_t Code32 = 0x0020;    // character 32 with no scan code
inline constexpr uint16_t Plus = 0x0D2B;      // the + of the main keyboard
inline constexpr uint16_t GreyPlus = 0x4E2B;  // the + of the numeric keypad
inline constexpr uint16_t LetterA = 0x1E61;   // a

// F1..F10: scan codes 0x3B..0x44 with no character.
inline constexpr uint16_t F1 = 0x3B00, F2 = 0x3C00, F3 = 0x3D00, F4 = 0x3E00, F5 = 0x3F00;
inline constexpr uint16_t F6 = 0x4000, F7 = 0x4100, F8 = 0x4200, F9 = 0x4300, F10 = 0x4400;
inline constexpr uint16_t ShiftF10 = 0x5D00, CtrlF10 = 0x6700, AltF10 = 0x7100;

inline constexpr uint16_t Home = 0x4700, Up = 0x4800, PgUp = 0x4900;
inline constexpr uint16_t Left = 0x4B00, Right = 0x4D00;
inline constexpr uint16_t End = 0x4F00, Down = 0x5000, PgDn = 0x5100;
inline constexpr uint16_t Insert = 0x5200, Delete = 0x5300;

}  // namespace pckey
