// Software interrupt dispatch and machine reset.
#include "conio.h"
#include "dos.h"
#include "pc.h"

void pc_video_int10(const REGS* in, REGS* out);
void pc_keyboard_int16(const REGS* in, REGS* out);
void pc_dos_int21(const REGS* in, REGS* out);
void pc_video_reset();

void int86(int intno, const REGS* in, REGS* out) {
    switch (intno) {
        case 0x10: pc_video_int10(in, out); break;
        case 0x16: pc_keyboard_int16(in, out); break;
        case 0x21: pc_dos_int21(in, out); break;
        default: *out = *in; break;
    }
}

void pc_reset() {
    pc_video_reset();
    pc_clear_keys();
    conio_reset();
    dos_forget_directories();
}
