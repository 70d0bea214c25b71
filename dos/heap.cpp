// The heap, with an allocation failure that tests can arrange.
#include <malloc.h>
#include <sanitizer/asan_interface.h>

#include <cstdlib>

#include "dos/dos.h"
#include "dos/internal.h"
#include "pc/reset.h"

namespace {

long g_heap_fail_countdown = 0;

bool heap_should_fail() {
    if (g_heap_fail_countdown <= 0) return false;
    return --g_heap_fail_countdown == 0;
}

// What an allocation gave; a failure is told to the open archives' readings.
void* noted(void* p) {
    if (!p) dosfs::allocation_failed();
    return p;
}

}  // namespace

void* dos_malloc(size_t n) { return noted(heap_should_fail() ? nullptr : std::malloc(n)); }
// A block that grows is given half as much room again as it needs, so a
// block grown a little at a time (one entry per call) is seldom moved. The
// spare room stays poisoned for the address checker.
void* dos_realloc(void* p, size_t n) {
    if (heap_should_fail()) return noted(nullptr);
    if (n == 0) return std::realloc(p, n);
    if (!p) return noted(std::realloc(p, n));
    const size_t room = malloc_usable_size(p);
    if (n <= room) {
        ASAN_UNPOISON_MEMORY_REGION(p, n);
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + n, room - n);
        return p;
    }
    const size_t grown = n + n / 2 > n ? n + n / 2 : n;
    void* q = std::realloc(p, grown);
    if (!q) return noted(nullptr);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(q) + n, grown - n);
    return q;
}
void dos_free(void* p) { std::free(p); }
void dos_heap_fail_after(long n) { g_heap_fail_countdown = n; }
// A machine reset disarms the failure.
[[maybe_unused]] static const bool g_heap_on_reset = (pc_on_reset([] { g_heap_fail_countdown = 0; }), true);
