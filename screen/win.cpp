// Window routines over the direct-video layer and the console layer.
#include "screen/win.h"

#include <cstdio>

#include "pc/conio.h"
#include "pc/pc.h"

namespace {

// Frame characters (code page 437, single line).
constexpr uint8_t kUpperLeft = 0xDA;
constexpr uint8_t kUpperRight = 0xBF;
constexpr uint8_t kVertical = 0xB3;
constexpr uint8_t kLowerLeft = 0xC0;
constexpr uint8_t kLowerRight = 0xD9;
constexpr uint8_t kHorizontal = 0xC4;

// Packs a 0-based cell the way WindMin and WindMax hold it: corner(79, 24) is 24 * 256 + 79 =
// 0x184F.
uint16_t corner(int col0, int row0) { return static_cast<uint16_t>(row0 * 256 + col0); }

}  // namespace

// Takes 1-based corners in either order. They compare as signed bytes, so 200 counts as -56 and
// sorts before 1. The same corners go to the console layer and, less one, to WindMin and WindMax,
// which keeps both layers on one window.
void Window(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
    if (static_cast<int8_t>(x1) > static_cast<int8_t>(x2)) { uint8_t t = x1; x1 = x2; x2 = t; }
    if (static_cast<int8_t>(y1) > static_cast<int8_t>(y2)) { uint8_t t = y1; y1 = y2; y2 = t; }
    window(x1, y1, x2, y2);
    WindMin = corner(x1 - 1, y1 - 1);
    WindMax = corner(x2 - 1, y2 - 1);
}

// Hands WindMin and WindMax to the console layer, which counts from 1; needed after each direct
// change to them.
void _resize() {
    window((WindMin & 0xFF) + 1, (WindMin >> 8) + 1, (WindMax & 0xFF) + 1, (WindMax >> 8) + 1);
}

void SaveWin(WinState* state) {
    text_info ti;
    gettextinfo(&ti);
    // The console's window is taken as the true one, so WindMin and WindMax are refreshed from it
    // before being stored.
    WindMin = corner(ti.winleft - 1, ti.wintop - 1);
    WindMax = corner(ti.winright - 1, ti.winbottom - 1);
    state->Cursor = static_cast<int16_t>(GETCURSOR());
    state->WhereY = static_cast<int8_t>(wherey());
    state->WhereX = static_cast<int8_t>(wherex());
    state->WindMin = static_cast<int16_t>(WindMin);
    state->WindMax = static_cast<int16_t>(WindMax);
    state->TextAttr = static_cast<int8_t>(ti.attribute);
}

void RestoreWin(const WinState* state) {
    WindMin = static_cast<uint16_t>(state->WindMin);
    WindMax = static_cast<uint16_t>(state->WindMax);
    // The window comes back before the cursor, because the saved position is relative to it.
    _resize();
    gotoxy(state->WhereX, state->WhereY);
    SETCURSOR(static_cast<uint16_t>(state->Cursor));
    textattr(static_cast<uint8_t>(state->TextAttr));
}

// Draws on the window's own edge cells, then shrinks the window to the inside.
void PlasticFrame(uint8_t raised, uint8_t color) {
    text_info ti;
    gettextinfo(&ti);
    auto w = static_cast<uint8_t>((WindMax & 0xFF) - (WindMin & 0xFF) + 1);
    auto h = static_cast<uint8_t>((WindMax >> 8) - (WindMin >> 8) + 1);
    uint8_t lit, shade;  // upper-left and lower-right attributes
    if (ti.currmode == VIDEO_MODE_MONO) {
        lit = shade = static_cast<uint8_t>(color * 16 + 7);
    } else if (raised) {
        // Background in the high four bits, foreground in the low: color 7 gives lit 0x7F, bright
        // on grey, and shade 0x70, black on grey.
        lit = static_cast<uint8_t>(color * 16 + color + 8);
        shade = static_cast<uint8_t>(color * 16);
    } else {
        lit = static_cast<uint8_t>(color * 16);
        shade = static_cast<uint8_t>(color * 16 + color + 8);
    }
    // Corners and sides are runs of one cell.
    WriteChar(1, 1, 1, kUpperLeft, lit);
    WriteChar(2, 1, static_cast<uint8_t>(w - 2), kHorizontal, lit);
    WriteChar(w, 1, 1, kUpperRight, shade);
    for (unsigned r = 2; r + 1 <= h; ++r) {
        WriteChar(1, static_cast<uint8_t>(r), 1, kVertical, lit);
        WriteChar(w, static_cast<uint8_t>(r), 1, kVertical, shade);
    }
    WriteChar(1, h, 1, kLowerLeft, lit);
    WriteChar(2, h, static_cast<uint8_t>(w - 2), kHorizontal, shade);
    WriteChar(w, h, 1, kLowerRight, shade);
    // 0x0101 is one column plus one row, so 0x081D becomes 0x091E. This has to follow the drawing,
    // since WriteChar clips to the window.
    WindMin = static_cast<uint16_t>(WindMin + 0x0101);
    WindMax = static_cast<uint16_t>(WindMax - 0x0101);
    _resize();
    gotoxy(1, 1);
}

// Undoes the shrinking of one PlasticFrame; the frame's cells stay on the screen.
void UnFrameWin() {
    WindMin = static_cast<uint16_t>(WindMin - 0x0101);
    WindMax = static_cast<uint16_t>(WindMax + 0x0101);
    _resize();
}

// The text "%*d" gives, formatted by hand: the count of files read is
// written once for each member of a catalogue.
void WriteNum(uint8_t x, uint8_t y, int32_t n, int width, uint8_t attr) {
    char digits[12];
    size_t k = 0;
    // Negated as unsigned, so that -2147483648 yields 2147483648 without overflow.
    uint32_t u = n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n);
    // Digits come out lowest first, and the sign goes last; the later loop reads them backwards.
    // Zero still gives one digit.
    do {
        digits[k++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (n < 0) digits[k++] = '-';
    // A negative width pads on the right; the text is cut at 79 characters.
    const bool left = width < 0;
    // Widened before negation, so even the smallest int has a valid magnitude.
    const size_t w = static_cast<size_t>(width < 0 ? -static_cast<int64_t>(width) : width);
    char text[80];
    const size_t room = sizeof text - 1;
    size_t len = 0;
    auto put = [&](char c) {
        if (len < room) text[len++] = c;
    };
    // Starting at k counts the digits and sign as filled: 12 in width 7 gets five blanks. A number
    // wider than the field is not shortened to it.
    for (size_t i = k; !left && i < w && len < room; ++i) put(' ');
    while (k > 0) put(digits[--k]);
    while (left && len < w && len < room) put(' ');
    text[len] = '\0';
    WriteStr(x, y, text, attr);
}

// Changes only the shape; a RestoreWin of a state saved earlier brings the old one back.
void HideCursor() { SETCURSOR(CURSOR_HIDDEN); }
