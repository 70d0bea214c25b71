// Arbitrary bytes as the archive, read by the whole program without a
// terminal. Every key wait gets Esc, so message boxes close and the main
// loop ends at once. Must never crash, hang or run into undefined behaviour.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/headless.h"

namespace {

// The archive lives in an anonymous memory file, opened by its /proc path.
int archive_fd() {
    static const int fd = [] {
        const int d = memfd_create("archive", MFD_CLOEXEC);
        if (d < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        return d;
    }();
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = archive_fd();
    if (ftruncate(fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t w = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (w <= 0) std::abort();
        done += static_cast<size_t>(w);
    }
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    HeadlessHost host;
    const int status = headless_run(host, {path});
    // Esc (or the end of a run) is the only way out: 0 or 1, never the
    // host's stop for a program that ignores Esc.
    if (status != 0 && status != 1) std::abort();
    return 0;
}
