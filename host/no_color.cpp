#include "host/no_color.h"

MonoLook mono_look(uint8_t attr) {
    const int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
    MonoLook m;
    // The colour screen shows nothing of text drawn in its background's
    // colour (bright foregrounds differ from every background).
    m.hidden = fg == bg;
    m.bold = (fg & 0x08) != 0;
    m.underline = (fg & 0x07) == 0x01;
    m.reverse = bg != 0;
    m.blink = (attr & 0x80) != 0;
    return m;
}

bool no_color_wanted(const char* value) { return value != nullptr && value[0] != '\0'; }
