// Arbitrary bytes as the archive, read by the whole program without a
// terminal. Every key wait gets Esc, so message boxes close and the main
// loop ends at once. Must never crash, hang or run into undefined behaviour.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "host/headless.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = archive_fd();
    if (ftruncate(fd, 0) != 0) std::abort();
    write_all(fd, data, size, 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    HeadlessHost host;
    const int status = headless_run(host, {path});
    // Esc (or the end of a run) is the only way out: 0 or 1, never the
    // host's stop for a program that ignores Esc.
    if (status != 0 && status != 1) std::abort();
    return 0;
}
