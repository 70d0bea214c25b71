// Times the content key of each archive named: the chunk hashes on one
// core and on the machine's workers, best of ROUNDS runs each (the file in
// the page cache after the first), and the keyed hash over them.
//
//   index_key ROUNDS FILE...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "zio/content_key.h"
#include "zio/parallel.h"

namespace {

double seconds_for(int fd, unsigned workers, int rounds, zio::ChunkHashes* h) {
    zio::Parallel p = zio::parallel_defaults();
    p.workers = workers;
    zio::set_parallel_settings(p);
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        if (zio::hash_chunks(fd, {}, h) != zio::KeyStatus::ok) return -1;
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    zio::reset_parallel_settings();
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: index_key ROUNDS FILE...\n");
        return 2;
    }
    const int rounds = std::max(1, std::atoi(argv[1]));
    const unsigned all = zio::parallel_defaults().workers;
    for (int i = 2; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            std::perror(argv[i]);
            return 1;
        }
        zio::ChunkHashes one, many;
        const double t1 = seconds_for(fd, 0, rounds, &one);
        const double tn = seconds_for(fd, all, rounds, &many);
        close(fd);
        if (t1 < 0 || tn < 0 || !(one == many)) {
            std::fprintf(stderr, "%s: hashing failed or differed\n", argv[i]);
            return 1;
        }
        const double mb = static_cast<double>(one.size) / 1e6;
        std::printf("%s: %.0f MB, one core %.3f s (%.0f MB/s), %u workers + caller %.3f s (%.0f MB/s)\n", argv[i], mb,
                    t1, mb / t1, all, tn, mb / tn);
    }
    return 0;
}
