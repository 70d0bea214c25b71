// The machine's power-on state.
#include "conio.h"
#include "devices.h"
#include "dos.h"
#include "pc.h"

void pc_reset() {
    pc_video_reset();
    enable();
    pc_clear_keys();
    conio_reset();
    dos_forget_directories();
}
