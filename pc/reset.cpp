// The machine's power-on state.
#include "pc/conio.h"
#include "pc/devices.h"
#include "pc/dos.h"
#include "pc/pc.h"

void pc_reset() {
    pc_video_reset();
    enable();
    pc_clear_keys();
    conio_reset();
    dos_forget_directories();
}
