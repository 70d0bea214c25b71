// The run-time library's console layer: a text window, a cursor position
// relative to it and a text attribute. It writes no text itself.
#pragma once
#include <cstdint>

struct text_info {
    uint8_t winleft, wintop, winright, winbottom;  // 1-based, inclusive
    uint8_t attribute;                              // current text attribute
    uint8_t normattr;                               // attribute at start
    uint8_t currmode;                               // BIOS video mode
    uint8_t screenheight, screenwidth;
    uint8_t curx, cury;                             // cursor, window-relative
};

// Accepted when 1 <= left <= right <= width and 1 <= top <= bottom <= height;
// the cursor then goes to the window's upper-left cell. Otherwise ignored.
void window(int left, int top, int right, int bottom);
// Window-relative, 1-based; a position outside the window is ignored.
void gotoxy(int x, int y);
void gettextinfo(text_info* info);
void textattr(int attr);
int wherex();
int wherey();

// For hosts: the cursor's 0-based screen position.
void conio_cursor_screen(int* col, int* row);
void conio_reset();
