// What each way of keeping a directory's listing current costs on the file
// system of the current directory, by hand (not part of the tests):
//
//   build/bench/drive_costs [DIRECTORIES [ENTRIES]]     (default 3000 10)
//
// Makes DIRECTORIES directories of ENTRIES small files each in a scratch
// directory below the current one, then prints the mean time of one call
// of each kind: a watch added through /proc/self/fd/N (what the drive
// does), through a change of the working directory and ".", and through a
// path relative to the working directory (neither of which is used: the
// first moves the process's working directory, the second can't be shown
// to name the directory the drive holds open); a fresh listing of one
// directory (lseek and getdents64 to the end, what a directory without a
// watch costs before each create in it); a read of the watches' queue,
// empty and with the one event of a create; and a create in a directory
// with and without a watch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF |
                           IN_ONLYDIR | IN_EXCL_UNLINK;

double now() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mean microseconds of f(i) over i < n, on a fresh watch queue.
template <class F>
double per_call(int n, F&& f) {
    const double t0 = now();
    for (int i = 0; i < n; ++i) f(i);
    return (now() - t0) / n;
}

void list_to_end(int fd) {
    alignas(8) char buf[32 * 1024];
    ::lseek(fd, 0, SEEK_SET);
    while (::getdents64(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int dirs = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int entries = argc > 2 ? std::atoi(argv[2]) : 10;
    if (dirs <= 0 || entries < 0) {
        std::fprintf(stderr, "usage: drive_costs [DIRECTORIES [ENTRIES]]\n");
        return 2;
    }
    char scratch[] = "drive-costs.XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const int top = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> fds(dirs);
    std::vector<std::string> rel(dirs);
    for (int d = 0; d < dirs; ++d) {
        rel[d] = std::string(scratch) + "/d" + std::to_string(d);
        ::mkdir(rel[d].c_str(), 0777);
        fds[d] = ::open(rel[d].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < entries; ++i)
            ::close(::openat(fds[d], ("member" + std::to_string(i) + ".dat").c_str(), O_WRONLY | O_CREAT, 0666));
    }
    auto with_queue = [](auto&& f) {
        const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const double us = f(in);
        ::close(in);
        return us;
    };
    const double by_proc = with_queue([&](int in) {
        return per_call(dirs, [&](int d) {
            char path[40];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fds[d]);
            ::inotify_add_watch(in, path, kMask);
        });
    });
    const double by_fchdir = with_queue([&](int in) {
        return per_call(dirs, [&](int d) {
            if (::fchdir(fds[d]) == 0) ::inotify_add_watch(in, ".", kMask);
            if (::fchdir(top) != 0) std::abort();
        });
    });
    const double by_relative =
        with_queue([&](int in) { return per_call(dirs, [&](int d) { ::inotify_add_watch(in, rel[d].c_str(), kMask); }); });
    const double listing = per_call(dirs, [&](int d) { list_to_end(fds[d]); });
    alignas(inotify_event) static char events[64 * 1024];
    const double empty_read =
        with_queue([&](int in) { return per_call(dirs, [&](int) { (void)::read(in, events, sizeof events); }); });
    // A create and close in each directory, then the read that takes its
    // event in, with a watch on every directory and without.
    double create[2] = {}, event_read = 0;
    for (const bool watched : {false, true}) {
        with_queue([&](int in) {
            if (watched)
                for (int d = 0; d < dirs; ++d) ::inotify_add_watch(in, rel[d].c_str(), kMask);
            double made = 0, read = 0;
            for (int d = 0; d < dirs; ++d) {
                const std::string name = watched ? "w.dat" : "u.dat";
                const double t0 = now();
                ::close(::openat(fds[d], name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
                const double t1 = now();
                (void)::read(in, events, sizeof events);
                read += now() - t1;
                made += t1 - t0;
            }
            create[watched] = made / dirs;
            if (watched) event_read = read / dirs;
            return 0.0;
        });
    }
    std::printf("%d directories of %d entries, microseconds per call:\n", dirs, entries);
    std::printf("  watch through /proc/self/fd/N   %7.2f\n", by_proc);
    std::printf("  watch through fchdir and \".\"    %7.2f\n", by_fchdir);
    std::printf("  watch through a relative path   %7.2f\n", by_relative);
    std::printf("  listing (lseek, getdents64)     %7.2f\n", listing);
    std::printf("  read of an empty queue          %7.2f\n", empty_read);
    std::printf("  read of one create's event      %7.2f\n", event_read);
    std::printf("  create and close, no watch      %7.2f\n", create[0]);
    std::printf("  create and close, watched       %7.2f\n", create[1]);
    for (int fd : fds) ::close(fd);
    ::close(top);
    std::filesystem::remove_all(scratch);
    return 0;
}
