// The run-time library's console layer: window, cursor and text attribute.
#include "pc/conio.h"

#include "pc/pc.h"

namespace {

struct Console {
    int left = 1, top = 1, right = PC_COLUMNS, bottom = PC_ROWS;
    int curx = 1, cury = 1;  // window-relative
    uint8_t attr = 0x07;
};

Console g_con;

// Read from the BIOS data area at each call, so the limit follows the column count stored there.
int screen_width() { return peekb(SEG_BIOS_DATA, BDA_COLUMNS); }

}  // namespace

void conio_reset() {
    g_con = Console{};
    // Replaces the PC_COLUMNS default, since the BIOS data area may hold another width.
    g_con.right = screen_width();
}

void window(int left, int top, int right, int bottom) {
    // Both tests come before the first assignment, so a rejected call leaves the window and cursor
    // as they were.
    if (left < 1 || left > right || right > screen_width()) return;
    if (top < 1 || top > bottom || bottom > PC_ROWS) return;
    g_con.left = left;
    g_con.top = top;
    g_con.right = right;
    g_con.bottom = bottom;
    g_con.curx = 1;
    g_con.cury = 1;
}

void gotoxy(int x, int y) {
    if (x < 1 || y < 1) return;
    // A window from column 11 to 20 is 20 - 11 + 1 = 10 wide, so x may be 1 to 10.
    if (x > g_con.right - g_con.left + 1 || y > g_con.bottom - g_con.top + 1) return;
    g_con.curx = x;
    g_con.cury = y;
}

void gettextinfo(text_info* info) {
    info->winleft = static_cast<uint8_t>(g_con.left);
    info->wintop = static_cast<uint8_t>(g_con.top);
    info->winright = static_cast<uint8_t>(g_con.right);
    info->winbottom = static_cast<uint8_t>(g_con.bottom);
    info->attribute = g_con.attr;
    info->normattr = 0x07;
    info->currmode = peekb(SEG_BIOS_DATA, BDA_VIDEO_MODE);
    info->screenheight = PC_ROWS;
    info->screenwidth = static_cast<uint8_t>(screen_width());
    info->curx = static_cast<uint8_t>(g_con.curx);
    info->cury = static_cast<uint8_t>(g_con.cury);
}

void textattr(int attr) { g_con.attr = static_cast<uint8_t>(attr); }
int wherex() { return g_con.curx; }
int wherey() { return g_con.cury; }

// Window edge and cursor are both 1-based, so each loses one: left 11 with curx 3 gives 10 + 2 =
// column 12.
void conio_cursor_screen(int* col, int* row) {
    *col = g_con.left - 1 + g_con.curx - 1;
    *row = g_con.top - 1 + g_con.cury - 1;
}
