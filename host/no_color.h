// The look of a PC colour attribute on a terminal drawn without colour
// (NO_COLOR, or a terminal that has none), as a monochrome monitor shows
// the same screen: every state that the colours tell stays visible.
#pragma once
#include <cstdint>

struct MonoLook {
    bool bold = false;       // bright foreground
    bool underline = false;  // blue foreground, the monochrome adapter's underline
    bool reverse = false;    // a background that is not black: bars and box edges
    bool blink = false;      // bit 7
    bool hidden = false;     // text in its background's colour
};

MonoLook mono_look(uint8_t attr);

// The no-color.org convention: set and not empty.
bool no_color_wanted(const char* value);
