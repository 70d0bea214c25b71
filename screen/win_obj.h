// Direct video: characters and attributes written straight into text-mode
// video memory, relative to the active window; window cells saved and
// restored; the hardware cursor's shape.
#pragma once
#include <cstddef>
#include <cstdint>

// The active window: low byte the 0-based screen column, high byte the
// 0-based screen row, of the upper-left and the lower-right cell.
extern uint16_t WindMin;
extern uint16_t WindMax;
extern uint16_t SegB800;
extern uint16_t SegB000;
extern uint8_t CheckSnow;  // non-zero: move each cell during a retrace

void WriteStr(uint8_t x, uint8_t y, const char* s, uint8_t attr);
inline void WriteStr(uint8_t x, uint8_t y, const unsigned char* s, uint8_t attr) {
    WriteStr(x, y, reinterpret_cast<const char*>(s), attr);
}
// The first n characters of s, none of them NUL: as WriteStr of them,
// without looking for the string's end.
void WriteText(uint8_t x, uint8_t y, const char* s, size_t n, uint8_t attr);
void WriteChar(uint8_t x, uint8_t y, uint8_t count, uint8_t ch, uint8_t attr);
void FillWin(uint8_t ch, uint8_t attr);
void ReadWin(void* buf);
void WriteWin(const void* buf);
uint16_t WinSize();
void SETCURSOR(uint16_t shape);
uint16_t GETCURSOR();
