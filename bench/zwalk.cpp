// Walks the tar headers of a compressed archive as the catalogue does and
// prints what the decoded stream did: for timing the decoders by hand.
//   zwalk ARCHIVE [WORKERS]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zio/parallel.h"
#include "zio/zstream.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // The worker count is set before zopen, so that the stream is opened under it.
    if (argc > 2) {
        zio::Parallel p = zio::parallel_defaults();
        p.workers = static_cast<unsigned>(std::atoi(argv[2]));
        zio::set_parallel_settings(p);
    }
    const int fd = open(argv[1], O_RDONLY);
    uint8_t head[512];
    // After a failed open this gives -1 as well; the next line tests fd before it looks at head.
    const ssize_t hn = pread(fd, head, sizeof head, 0);
    ZStream* z = fd < 0 ? nullptr : zopen(fd, zsniff(head, hn > 0 ? static_cast<size_t>(hn) : 0));
    if (!z) return 2;
    const auto start = std::chrono::steady_clock::now();
    int64_t at = 0;
    uint64_t members = 0;
    char h[512];
    // The walk ends at a failed seek, a short read or a header whose name starts with NUL, as the
    // zero block closing a tar does.
    while (zseek(z, at, SEEK_SET) == 0 && zread(z, h, sizeof h) == sizeof h && h[0] != '\0') {
        // The size is octal text in 12 bytes at offset 124; the copy gives strtoull a terminator.
        const uint64_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        // Data is padded to whole blocks: a size of 1000 moves on by 512 + 1024 = 1536.
        at += 512 + static_cast<int64_t>((size + 511) / 512 * 512);
        ++members;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ZStats st = zstats(z);
    std::printf("%llu members, %.2f s, decoded %llu, scanned %llu, points %zu, error %d\n",
                static_cast<unsigned long long>(members), s, static_cast<unsigned long long>(st.decoded),
                static_cast<unsigned long long>(st.scanned), st.points, zerror(z) ? 1 : 0);
    zclose(z);
    return 0;
}
