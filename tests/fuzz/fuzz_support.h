// What the fuzz targets share: the archive in an anonymous memory file,
// opened by its /proc path, and writes into it.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Runs of the program never read or write an archive's index: the user's
// cache stays untouched, and every run decodes as the first would.
inline const bool kIndexOff = [] {
    setenv("QUENDLE_INDEX", "off", 1);
    return true;
}();

// The memory file, made on the first call and kept for every run.
inline int archive_fd() {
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

// n bytes from p written at offset at; aborts when a write fails.
inline void write_all(int fd, const uint8_t* p, size_t n, size_t at) {
    for (size_t done = 0; done < n;) {
        const ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (w <= 0) std::abort();
        done += static_cast<size_t>(w);
    }
}
