// Emulated memory (BIOS data area, monochrome and colour text segments),
// the CRT status port and the INT 10h cursor-shape services.
#include <cstring>

#include "pc/conio.h"
#include "pc/devices.h"
#include "pc/pc.h"

namespace {

constexpr size_t kSegBytes = 0x10000 + 0x400;  // a segment plus slack for runs

uint8_t g_bios_data[kSegBytes];
uint8_t g_mono[kSegBytes];
uint8_t g_color[kSegBytes];
uint8_t g_open_bus[kSegBytes];

uint16_t g_cursor_shape = CURSOR_DEFAULT;
uint8_t g_crt_status = 0;
uint8_t (*g_crt_status_source)() = nullptr;

uint8_t* segment_base(uint16_t seg) {
    switch (seg) {
        case SEG_BIOS_DATA: return g_bios_data;
        case SEG_MONO: return g_mono;
        case SEG_COLOR: return g_color;
        default: return g_open_bus;
    }
}

void blank(uint8_t* seg) {
    for (size_t i = 0; i + 1 < 0x8000; i += 2) {
        seg[i] = ' ';
        seg[i + 1] = 0x07;
    }
}

}  // namespace

uint8_t* MK_FP(uint16_t seg, uint16_t off) { return segment_base(seg) + off; }
uint8_t peekb(uint16_t seg, uint16_t off) { return segment_base(seg)[off]; }
void pokeb(uint16_t seg, uint16_t off, uint8_t value) { segment_base(seg)[off] = value; }

uint8_t inportb(uint16_t port) {
    if (port == 0x3DA) {
        if (g_crt_status_source) return g_crt_status_source();
        // Bit 0 (display enable / retrace) flips on every read, so a wait
        // for either level is met within one or two reads.
        g_crt_status ^= 0x01;
        return g_crt_status;
    }
    return 0xFF;
}

void pc_set_crt_status_source(uint8_t (*source)()) { g_crt_status_source = source; }

uint16_t pc_cursor_shape() { return g_cursor_shape; }

void pc_video_int10(const REGS* in, REGS* out) {
    *out = *in;
    switch (reg_hi(in->ax)) {
        case 0x01:  // set cursor shape: CH start line, CL end line
            g_cursor_shape = in->cx;
            break;
        case 0x03: {  // read cursor shape and position of page BH
            int col = 0, row = 0;
            conio_cursor_screen(&col, &row);
            out->cx = g_cursor_shape;
            out->dx = reg_make(static_cast<uint8_t>(row), static_cast<uint8_t>(col));
            break;
        }
        default:
            break;
    }
}

void pc_video_reset() {
    std::memset(g_bios_data, 0, sizeof g_bios_data);
    std::memset(g_open_bus, 0xFF, sizeof g_open_bus);
    blank(g_mono);
    blank(g_color);
    g_bios_data[BDA_VIDEO_MODE] = VIDEO_MODE_COLOUR;
    g_bios_data[BDA_COLUMNS] = PC_COLUMNS;
    g_cursor_shape = CURSOR_DEFAULT;
    g_crt_status = 0;
    g_crt_status_source = nullptr;
}
