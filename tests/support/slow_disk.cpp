// A slow disk for the terminal tests, preloaded into the program they start:
// every write to a regular file waits QUENDLE_SLOW_WRITE_US microseconds
// first, so that a copy lasts long enough to be watched on the screen.
// Writes to the terminal and to pipes pass at once.
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    static const long delay_us = [] {
        const char* s = std::getenv("QUENDLE_SLOW_WRITE_US");
        return s ? std::atol(s) : 0L;
    }();
    struct stat st;
    if (delay_us > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const timespec ts{delay_us / 1000000, (delay_us % 1000000) * 1000};
        nanosleep(&ts, nullptr);  // a signal cuts the wait short
    }
    return real(fd, buf, n);
}
