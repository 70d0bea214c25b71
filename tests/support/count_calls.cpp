// Counts of the system calls the file layer makes, for the tests,
// preloaded into the program they start: at its end, one line per call
// ("openat 12") is written to the file named by QUENDLE_COUNT_CALLS.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The values index both kNames and g_count, and kCalls, kept last, gives their size. A new call
// needs its name at the same place in kNames, or the report pairs counts with the wrong names.
enum Call { kOpenat, kClose, kRead, kWrite, kStat, kGetdents, kMask, kWatch, kMkdir, kCalls };
const char* const kNames[kCalls] = {"openat", "close", "read", "write", "stat", "getdents", "mask", "watch", "mkdir"};
// Atomic because several threads of the program may pass through the wrappers at once. Static
// storage starts at zero.
std::atomic<long> g_count[kCalls];

// RTLD_NEXT searches the objects loaded after this one, so a wrapper reaches the function it hides
// instead of calling itself. F must repeat that function's exact signature, since the cast checks
// nothing.
template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The work is done in the destructor of the static g_report, which runs at a normal exit; a
// process ended by _exit or a signal writes no report. Mode "w" replaces an earlier report at the
// same path.
struct Report {
    ~Report() {
        const char* path = std::getenv("QUENDLE_COUNT_CALLS");
        if (!path) return;
        if (FILE* f = std::fopen(path, "w")) {
            for (int i = 0; i < kCalls; ++i) std::fprintf(f, "%s %ld\n", kNames[i], g_count[i].load());
            std::fclose(f);
        }
    }
} g_report;

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
    // Being a static local, the pointer is looked up once, at the first call, and its
    // initialisation is thread-safe.
    static const auto f = real<int (*)(int, const char*, int, ...)>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    ++g_count[kOpenat];
    return f(dirfd, path, flags, mode);
}
// Adds no count of its own: it hands over to openat above, which counts the call once.
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat(dirfd, path, flags, mode);
}
int close(int fd) {
    static const auto f = real<int (*)(int)>("close");
    // Counted before the call is made, here as in the other wrappers, so failed calls count too.
    ++g_count[kClose];
    return f(fd);
}
ssize_t read(int fd, void* buf, size_t n) {
    static const auto f = real<ssize_t (*)(int, void*, size_t)>("read");
    ++g_count[kRead];
    return f(fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
    static const auto f = real<ssize_t (*)(int, const void*, size_t)>("write");
    ++g_count[kWrite];
    return f(fd, buf, n);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    static const auto f = real<int (*)(int, const char*, struct stat*, int)>("fstatat");
    ++g_count[kStat];
    return f(dirfd, path, st, flags);
}
// Looks up its own name because struct stat64 is a separate type, and so must count for itself.
// The stat family shares kStat: one fstatat and one fstat read "stat 2".
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
    static const auto f = real<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
    ++g_count[kStat];
    return f(dirfd, path, st, flags);
}
int fstat(int fd, struct stat* st) {
    static const auto f = real<int (*)(int, struct stat*)>("fstat");
    ++g_count[kStat];
    return f(fd, st);
}
int fstat64(int fd, struct stat64* st) {
    static const auto f = real<int (*)(int, struct stat64*)>("fstat64");
    ++g_count[kStat];
    return f(fd, st);
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* sx) {
    static const auto f = real<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
    ++g_count[kStat];
    return f(dirfd, path, flags, mask, sx);
}
ssize_t getdents64(int fd, void* buf, size_t n) {
    static const auto f = real<ssize_t (*)(int, void*, size_t)>("getdents64");
    // Counts buffer fills, not directory entries; the last call, which returns 0 at the end,
    // counts as well.
    ++g_count[kGetdents];
    return f(fd, buf, n);
}
int sigprocmask(int how, const sigset_t* set, sigset_t* old) {
    static const auto f = real<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask");
    ++g_count[kMask];
    return f(how, set, old);
}
// Shares kMask with sigprocmask but forwards to its own name, as it returns an error number where
// sigprocmask returns -1 and sets errno.
int pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
    static const auto f = real<int (*)(int, const sigset_t*, sigset_t*)>("pthread_sigmask");
    ++g_count[kMask];
    return f(how, set, old);
}
int inotify_add_watch(int fd, const char* path, uint32_t mask) {
    static const auto f = real<int (*)(int, const char*, uint32_t)>("inotify_add_watch");
    ++g_count[kWatch];
    return f(fd, path, mask);
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    static const auto f = real<int (*)(int, const char*, mode_t)>("mkdirat");
    // Attempts are counted, so a directory that already exists still adds one.
    ++g_count[kMkdir];
    return f(dirfd, path, mode);
}

}  // extern "C"
