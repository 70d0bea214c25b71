// The devices' interrupt services and resets, as the interrupt dispatch and
// the machine reset reach them. The layers above call int86 and pc_reset.
#pragma once
#include "pc/pc.h"

// video.cpp: INT 10h; memory, the CRT status port and the cursor at power-on.
void pc_video_int10(const REGS* in, REGS* out);
void pc_video_reset();

// refresh.cpp: the throttle's counters, so that the first refresh is due.
void pc_refresh_reset();

// bios_keyboard.cpp: INT 16h and DOS function 07h (INT 21h) on the key buffer.
void pc_keyboard_int16(const REGS* in, REGS* out);
void pc_dos_int21(const REGS* in, REGS* out);
