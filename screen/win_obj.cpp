// Direct video. All cell operations go through one address routine
// (CRTADDR) that picks the segment from the BIOS video mode; one of the
// cell movers then runs over a run of cells on one screen row.
#include "screen/win_obj.h"

#include <bit>
#include <cstring>

#include "pc/pc.h"
#include "pc/reset.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint16_t WindMin = 0x0000;
uint16_t WindMax = 0x184F;
uint16_t SegB800 = SEG_COLOR;
uint16_t SegB000 = SEG_MONO;
uint8_t CheckSnow = 0;

namespace {

// A machine reset brings the library's globals back to the values above.
void screen_reset() {
    WindMin = 0x0000;
    WindMax = 0x184F;
    SegB800 = SEG_COLOR;
    SegB000 = SEG_MONO;
    CheckSnow = 0;
}
[[maybe_unused]] const bool g_screen_on_reset = (pc_on_reset(screen_reset), true);

}  // namespace

namespace {

// Where a mover takes its cells from (or, for CRTREADWIN, puts them).
struct CellSource {
    const uint8_t* str = nullptr;  // CRTCWRITESTR: next character
    uint8_t ch = ' ';              // CRTWRITECHAR: the repeated cell
    uint8_t attr = 0x07;
    uint8_t* buf = nullptr;        // CRTREADWIN / CRTWRITEWIN: buffer position
};

using Mover = void (*)(uint8_t* video, uint8_t n, CellSource& src);

uint8_t win_left() { return static_cast<uint8_t>(WindMin & 0xFF); }
uint8_t win_top() { return static_cast<uint8_t>(WindMin >> 8); }
uint8_t win_right() { return static_cast<uint8_t>(WindMax & 0xFF); }
uint8_t win_bottom() { return static_cast<uint8_t>(WindMax >> 8); }

// Wait until the display shows picture (bit 0 clear), disable interrupts,
// then wait for the next retrace to begin (bit 0 set).
void snow_wait() {
    while (inportb(0x3DA) & 0x01) {}
    disable();
    while (!(inportb(0x3DA) & 0x01)) {}
}

// Snow-free store of one cell whose value the caller has already taken;
// interrupts are enabled again once it is stored.
void snow_cell(uint8_t* dst, uint8_t c, uint8_t a) {
    snow_wait();
    dst[0] = c;
    dst[1] = a;
    enable();
}

// A cell is its character byte, then its attribute byte. A list view
// redraw moves thousands of cells, so the plain movers store many cells at
// a time: sixteen with SSE2, else (on a little-endian host, where four
// cells are one 64-bit word with the characters in the even bytes) four.
constexpr bool kWordCells = std::endian::native == std::endian::little;
constexpr uint64_t kEveryCell = 0x0001000100010001ull;

void CRTCWRITESTR(uint8_t* video, uint8_t n, CellSource& src) {
    const uint8_t* s = src.str;
    const uint8_t a = src.attr;
    if (!CheckSnow) {
        unsigned i = 0;
#if defined(__SSE2__)
        const __m128i attrs = _mm_set1_epi8(static_cast<char>(a));
        auto sixteen = [&](unsigned at) {
            const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(video + 2 * at), _mm_unpacklo_epi8(chars, attrs));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(video + 2 * at + 16), _mm_unpackhi_epi8(chars, attrs));
        };
        for (; i + 16 <= n; i += 16) sixteen(i);
        // A rest of a longer run: the last sixteen cells, over some just
        // stored with the same values.
        if (i != 0 && i < n) {
            sixteen(n - 16u);
            i = n;
        }
#endif
        if constexpr (kWordCells) {
            const uint64_t attrs = (kEveryCell << 8) * a;
            for (; i + 4 <= n; i += 4) {
                uint32_t chars;
                std::memcpy(&chars, s + i, 4);
                uint64_t w = chars;
                w = (w | w << 16) & 0x0000FFFF0000FFFFull;
                w = (w | w << 8) & 0x00FF00FF00FF00FFull;
                w |= attrs;
                std::memcpy(video + 2 * i, &w, 8);
            }
        }
        for (; i < n; ++i) {
            video[2 * i] = s[i];
            video[2 * i + 1] = a;
        }
    } else {
        for (uint8_t i = 0; i < n; ++i) snow_cell(video + 2 * i, s[i], a);
    }
}

void CRTWRITECHAR(uint8_t* video, uint8_t n, CellSource& src) {
    const uint8_t c = src.ch, a = src.attr;
    if (!CheckSnow) {
        unsigned i = 0;
#if defined(__SSE2__)
        const __m128i eight = _mm_set1_epi16(static_cast<short>(c | a << 8));
        for (; i + 8 <= n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(video + 2 * i), eight);
        if (i != 0 && i < n) {  // the last eight, over some just stored
            _mm_storeu_si128(reinterpret_cast<__m128i*>(video + 2 * (n - 8u)), eight);
            i = n;
        }
#endif
        if constexpr (kWordCells) {
            const uint64_t cells = kEveryCell * static_cast<uint16_t>(c | a << 8);
            for (; i + 4 <= n; i += 4) std::memcpy(video + 2 * i, &cells, 8);
        }
        for (; i < n; ++i) {
            video[2 * i] = c;
            video[2 * i + 1] = a;
        }
    } else {
        for (uint8_t i = 0; i < n; ++i) snow_cell(video + 2 * i, c, a);
    }
}

// Word copy of n cells.
void CRTCOPYWIN(uint8_t* dst, const uint8_t* from, uint8_t n) {
    if (!CheckSnow) {
        std::memmove(dst, from, 2u * n);
    } else {
        for (unsigned i = 0; i < 2u * n; i += 2) snow_cell(dst + i, from[i], from[i + 1]);
    }
}

// After each row the buffer position moves past the cells just copied.
void CRTREADWIN(uint8_t* video, uint8_t n, CellSource& src) {
    CRTCOPYWIN(src.buf, video, n);
    src.buf += 2 * n;
}

void CRTWRITEWIN(uint8_t* video, uint8_t n, CellSource& src) {
    CRTCOPYWIN(video, src.buf, n);
    src.buf += 2 * n;
}

// A write that lies outside the window ends here, having written nothing.
void CRTEXIT() {}

// Address of screen cell (scol, srow) of page 0, in the segment of the
// BIOS video mode.
// A segment stays where it is in memory for the whole run, so the start
// of the BIOS data area, and of the video segment used last, are looked
// up once.
uint8_t* CRTADDR(uint8_t scol, uint8_t srow) {
    static const uint8_t* const bda = MK_FP(SEG_BIOS_DATA, 0);
    static uint16_t video_seg = SEG_COLOR;
    static uint8_t* video = MK_FP(SEG_COLOR, 0);
    const uint8_t columns = bda[BDA_COLUMNS];
    const uint16_t seg = bda[BDA_VIDEO_MODE] == VIDEO_MODE_MONO ? SegB000 : SegB800;
    if (seg != video_seg) {
        video_seg = seg;
        video = MK_FP(seg, 0);
    }
    return video + static_cast<uint16_t>((srow * columns + scol) * 2);
}

// Runs the mover over n cells from screen cell (scol, srow) of page 0.
void CRTBLOCK(uint8_t scol, uint8_t srow, uint8_t n, Mover mover, CellSource& src) {
    mover(CRTADDR(scol, srow), n, src);
}

// Common entry of WriteStr and WriteChar: window position to screen cell,
// clipped to the window. Returns the room from that cell to the window's
// right edge (a run is cut there), 0 for a position outside the window.
unsigned CRTWRITE(uint8_t x, uint8_t y, uint8_t** video) {
    unsigned scol = x - 1u + win_left();
    if (x == 0 || scol > 255 || scol > win_right()) return 0;
    unsigned srow = y - 1u + win_top();
    if (y == 0 || srow > 255 || srow > win_bottom()) return 0;
    *video = CRTADDR(static_cast<uint8_t>(scol), static_cast<uint8_t>(srow));
    return win_right() - scol + 1;
}

// The row loop of FillWin, ReadWin and WriteWin.
void COMMONWIN(Mover mover, CellSource& src) {
    auto width = static_cast<uint8_t>(win_right() - win_left() + 1);
    for (unsigned row = win_top(); row <= win_bottom(); ++row)
        CRTBLOCK(win_left(), static_cast<uint8_t>(row), width, mover, src);
}

}  // namespace

void WriteStr(uint8_t x, uint8_t y, const char* s, uint8_t attr) {
    uint8_t* video;
    const unsigned room = CRTWRITE(x, y, &video);
    if (room == 0) return CRTEXIT();
    // The string is read up to the window's edge only: a run ends there.
    // Its length fits 8 bits; a longer string saturates at 255 rather than
    // wrapping, so it is still shown up to the window's right edge.
    const auto n = static_cast<uint8_t>(strnlen(s, room < 255 ? room : 255));
    if (n == 0) return CRTEXIT();
    CellSource src;
    src.str = reinterpret_cast<const uint8_t*>(s);
    src.attr = attr;
    CRTCWRITESTR(video, n, src);
}

void WriteText(uint8_t x, uint8_t y, const char* s, size_t n, uint8_t attr) {
    uint8_t* video;
    const unsigned room = CRTWRITE(x, y, &video);
    if (room == 0 || n == 0) return CRTEXIT();
    const size_t cut = room < 255 ? room : 255;
    CellSource src;
    src.str = reinterpret_cast<const uint8_t*>(s);
    src.attr = attr;
    CRTCWRITESTR(video, static_cast<uint8_t>(n < cut ? n : cut), src);
}

void WriteChar(uint8_t x, uint8_t y, uint8_t count, uint8_t ch, uint8_t attr) {
    uint8_t* video;
    const unsigned room = CRTWRITE(x, y, &video);
    if (room == 0 || count == 0) return CRTEXIT();
    CellSource src;
    src.ch = ch;
    src.attr = attr;
    CRTWRITECHAR(video, static_cast<uint8_t>(count < room ? count : room), src);
}

void FillWin(uint8_t ch, uint8_t attr) {
    CellSource src;
    src.ch = ch;
    src.attr = attr;
    COMMONWIN(CRTWRITECHAR, src);
}

void ReadWin(void* buf) {
    CellSource src;
    src.buf = static_cast<uint8_t*>(buf);
    COMMONWIN(CRTREADWIN, src);
}

void WriteWin(const void* buf) {
    CellSource src;
    src.buf = static_cast<uint8_t*>(const_cast<void*>(buf));  // only read by CRTWRITEWIN
    COMMONWIN(CRTWRITEWIN, src);
}

uint16_t WinSize() {
    auto width = static_cast<uint8_t>(win_right() - win_left() + 1);
    auto height = static_cast<uint8_t>(win_bottom() - win_top() + 1);
    return static_cast<uint16_t>(width * height * 2);
}

void SETCURSOR(uint16_t shape) {
    REGS r;
    r.ax = 0x0100;
    r.cx = shape;
    int86(0x10, &r, &r);
}

uint16_t GETCURSOR() {
    REGS r;
    r.ax = 0x0300;
    r.bx = 0x0000;  // page 0
    int86(0x10, &r, &r);
    return r.cx;
}
