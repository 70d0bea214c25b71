// The throttled refresh: services on the hot path call
// pc_refresh_if_due_cheap, which lets the host show the screen about 30
// times a second at most.
#include <cstdint>

#include "base/clock.h"
#include "pc/devices.h"
#include "pc/host.h"

namespace {

unsigned g_idle_calls = 0;
int64_t g_last_refresh_ns = 0;

}  // namespace

void pc_refresh_if_due_cheap() {
    // Looking at the clock costs a little; do it every 64th call only.
    if ((++g_idle_calls & 63) != 0) return;
    pc_refresh_if_due();
}

void pc_refresh_reset() {
    g_idle_calls = 0;
    g_last_refresh_ns = 0;
}

void pc_refresh_if_due() {
    int64_t t = base::monotonic_coarse_ns();
    if (t - g_last_refresh_ns < 33000000) return;
    g_last_refresh_ns = t;
    pc_host()->refresh();
}
