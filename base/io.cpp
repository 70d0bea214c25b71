/*
 * Loops around pread and write that carry on after a signal or a short transfer. pread_all builds
 * on pread_retrying, so only write_all tests for EINTR itself.
 */
#include "base/io.h"

#include <errno.h>
#include <unistd.h>

namespace base {

ssize_t pread_retrying(int fd, void* dst, size_t n, int64_t at) {
    for (;;) {
        const ssize_t r = ::pread(fd, dst, n, at);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

bool pread_all(int fd, void* dst, size_t n, int64_t at) {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
        const ssize_t r = pread_retrying(fd, p, n, at);
        // Zero means the file's end; counted as progress it would loop forever, since n would
        // never shrink.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

size_t write_all(int fd, const void* src, size_t n) {
    const auto* p = static_cast<const char*>(src);
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    return done;
}

}  // namespace base
