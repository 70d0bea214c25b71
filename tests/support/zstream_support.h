// Test support: a file opened as a decoded stream.
#pragma once
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/host.h"
#include "zio/zstream.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the address checker's count
#endif

namespace qt {

// The hook the program gives a decoded stream, less the stop: between
// steps of decoding the host may draw.
inline bool refresh_step(void*) {
    pc_refresh_if_due();
    return false;
}

// The file at path as a decoded stream, its format told by its first bytes
// unless given; z stays null when the file can't be opened or has no
// compression magic.
struct Opened {
    int fd = -1;
    ZStream* z = nullptr;
    explicit Opened(const std::string& path, ZFormat format = ZFormat::none, ZHook hook = {refresh_step, nullptr}) {
        fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        if (format == ZFormat::none) {
            uint8_t head[512];
            const ssize_t n = ::pread(fd, head, sizeof head, 0);
            format = zsniff(head, n > 0 ? static_cast<size_t>(n) : 0);
        }
        if (format != ZFormat::none) z = zopen(fd, format, hook);
    }
    ~Opened() {
        if (z) zclose(z);
        if (fd >= 0) ::close(fd);
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
};

// Bytes the allocator has handed out and not taken back (the address
// checker's allocator keeps its own books).
inline size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Whether heap_in_use() sees allocations.
inline bool heap_counted() {
    const size_t before = heap_in_use();
    std::vector<std::unique_ptr<char[]>> v;
    for (int i = 0; i < 1000; ++i) v.emplace_back(new char[1024]);
    return heap_in_use() >= before + 900 * 1024;
}

}  // namespace qt
