// Windows: the active window kept in step with the console layer, saved
// and restored window state, the raised frame, right-aligned numbers.
#pragma once
#include <cstdint>

#include "screen/win_obj.h"

struct WinState {
    int16_t WindMin;
    int16_t WindMax;
    int8_t WhereX;
    int8_t WhereY;
    int8_t TextAttr;
    int16_t Cursor;
};

void Window(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
void _resize();
void SaveWin(WinState* state);
void RestoreWin(const WinState* state);
void PlasticFrame(uint8_t raised, uint8_t color);
void UnFrameWin();
void WriteNum(uint8_t x, uint8_t y, int32_t n, int width, uint8_t attr);
void HideCursor();
