// Test support: a file opened as a decoded stream.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "pc/host.h"
#include "zio/zstream.h"

namespace qt {

// The hook the program gives a decoded stream, less the stop: between
// steps of decoding the host may draw.
inline bool refresh_step(void*) {
    pc_busy();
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

}  // namespace qt
