// The host hook-up, the throttled refresh, program end, standard output
// and the heap.
#include "host.h"

#include <malloc.h>
#include <sanitizer/asan_interface.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "dos.h"

namespace {

// Until a host is attached: no keys (Esc ends any wait), output unchanged.
struct NullHost : PcHost {
    uint16_t wait_key() override { return 0x011B; }
    bool poll_key(uint16_t*) override { return false; }
};

NullHost g_null_host;
PcHost* g_host = &g_null_host;
unsigned g_idle_calls = 0;
int64_t g_last_refresh_ns = 0;
long g_heap_fail_countdown = 0;

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool heap_should_fail() {
    if (g_heap_fail_countdown <= 0) return false;
    return --g_heap_fail_countdown == 0;
}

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

void pc_idle() {
    // Looking at the clock costs a little; do it every 64th call only.
    if ((++g_idle_calls & 63) != 0) return;
    pc_busy();
}

void pc_busy() {
    int64_t t = now_ns();
    if (t - g_last_refresh_ns < 33000000) return;
    g_last_refresh_ns = t;
    g_host->refresh();
}

void dos_exit(int status) { throw ProgramExit{status}; }

int dos_printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    g_host->write_stdout(buf, len);
    return n;
}

void* dos_malloc(size_t n) { return heap_should_fail() ? nullptr : std::malloc(n); }
// A block that grows is given half as much room again as it needs, so a
// block grown a little at a time (one entry per call) is seldom moved. The
// spare room stays poisoned for the address checker.
void* dos_realloc(void* p, size_t n) {
    if (heap_should_fail()) return nullptr;
    if (!p || n == 0) return std::realloc(p, n);
    const size_t room = malloc_usable_size(p);
    if (n <= room) {
        ASAN_UNPOISON_MEMORY_REGION(p, n);
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + n, room - n);
        return p;
    }
    const size_t grown = n + n / 2 > n ? n + n / 2 : n;
    void* q = std::realloc(p, grown);
    if (!q) return nullptr;
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(q) + n, grown - n);
    return q;
}
void dos_free(void* p) { std::free(p); }
void dos_heap_fail_after(long n) { g_heap_fail_countdown = n; }
