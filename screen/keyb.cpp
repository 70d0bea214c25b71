/*
 * Asks INT 16h for key words: AH=0 takes one, AH=1 peeks.
 */
#include "screen/keyb.h"

#include "pc/pc.h"

uint16_t GetKey() {
    REGS r;
    r.ax = 0x0000;
    int86(0x16, &r, &r);
    return r.ax;
}

uint16_t KbHit() {
    REGS r;
    r.ax = 0x0100;
    int86(0x16, &r, &r);
    return (r.flags & FLAG_ZF) ? 0 : r.ax;
}
