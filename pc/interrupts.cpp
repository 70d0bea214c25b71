// Software interrupts, dispatched to the device that serves them.
#include "pc/devices.h"
#include "pc/pc.h"

void int86(int intno, const REGS* in, REGS* out) {
    switch (intno) {
        case 0x10: pc_video_int10(in, out); break;
        case 0x16: pc_keyboard_int16(in, out); break;
        case 0x21: pc_dos_int21(in, out); break;
        default: *out = *in; break;
    }
}
