// Disk faults for the tests, preloaded into the program they start:
// - QUENDLE_FAULT_TERM_AT_CREATE=1: a SIGTERM raised at once after each
//   file is made (an open with O_CREAT | O_EXCL that succeeds), before the
//   program has taken any other step.
// - QUENDLE_FAULT_EINTR_WRITES=1: every other write to a regular file is
//   interrupted before it writes anything (-1 with EINTR), as a signal
//   whose handler returns would interrupt it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

namespace {

bool enabled(const char* name) {
    const char* s = std::getenv(name);
    return s && s[0] == '1';
}

int after_open(int fd, int flags) {
    static const bool term = enabled("QUENDLE_FAULT_TERM_AT_CREATE");
    if (term && fd >= 0 && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) raise(SIGTERM);
    return fd;
}

}  // namespace

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    using Openat = int (*)(int, const char*, int, ...);
    static const Openat real = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return after_open(real(dirfd, path, flags, mode), flags);
}

extern "C" int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return openat(dirfd, path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    static const bool eintr = enabled("QUENDLE_FAULT_EINTR_WRITES");
    static bool odd = false;
    struct stat st;
    if (eintr && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (odd = !odd)) {
        errno = EINTR;
        return -1;
    }
    return real(fd, buf, n);
}
