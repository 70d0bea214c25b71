// The processor's interrupt flag. The emulated machine has no interrupts to
// mask; the flag is kept so a caller's disable/enable pairing can be checked.
#include "pc/pc.h"

namespace {

bool g_interrupts = true;

}  // namespace

void disable() { g_interrupts = false; }
void enable() { g_interrupts = true; }
bool interrupts_enabled() { return g_interrupts; }
