// The host hook-up: which host presents the machine, and the one that
// stands in until a host is attached.
#include "pc/host.h"

#include <unistd.h>

#include "pc/bios_keys.h"

namespace {

// Until a host is attached: no keys (Esc ends any wait), output unchanged.
struct NullHost : PcHost {
    uint16_t wait_key() override { return pckey::Esc; }
    bool poll_key(uint16_t*) override { return false; }
};

NullHost g_null_host;
PcHost* g_host = &g_null_host;

}  // namespace

void PcHost::write_stdout(const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(1, bytes, n);
        if (w <= 0) return;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
}

void pc_set_host(PcHost* host) { g_host = host ? host : &g_null_host; }
PcHost* pc_host() { return g_host; }
