// The machine's power-on state.
#include "pc/reset.h"

#include <vector>

#include "pc/conio.h"
#include "pc/devices.h"
#include "pc/host.h"
#include "pc/pc.h"

namespace {
// A function's static, so that registrations from other files' static
// initialisers find it built.
std::vector<void (*)()>& layer_resets() {
    static std::vector<void (*)()> resets;
    return resets;
}
}  // namespace

void pc_on_reset(void (*reset)()) { layer_resets().push_back(reset); }

void pc_reset() {
    pc_video_reset();
    enable();
    pc_clear_keys();
    conio_reset();
    pc_refresh_reset();
    pc_set_host(nullptr);
    for (auto reset : layer_resets()) reset();
}
