// The own bzip2 block decoder against libbz2 on one thread, on the same
// blocks: the first BLOCKS blocks of a .bz2 file (default 40), each
// decoded ROUNDS times (default 3) by both, best times, output MB/s.
//   bzip2_decode FILE.bz2 [BLOCKS] [ROUNDS]
#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zio/bzip2_decode.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int blocks = argc > 2 ? std::atoi(argv[2]) : 40;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 2;
    // The vector starts zero-filled, so kPad zero bytes follow the file's data; n leaves them out
    // of the length handed to both decoders.
    std::vector<uint8_t> file(static_cast<size_t>(st.st_size) + zio::bz::FastBlock::kPad);
    if (pread(fd, file.data(), static_cast<size_t>(st.st_size), 0) != st.st_size) return 2;
    const size_t n = static_cast<size_t>(st.st_size);
    std::vector<uint8_t> out(64 * 1024);
    zio::bz::FastBlock fast;
    double best_own = 1e30, best_lib = 1e30;
    uint64_t bytes = 0, end_bit = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t = std::chrono::steady_clock::now();
        // The first block starts at bit 32, after the four bytes of the stream header; the last of
        // these, file[3], is the block size digit that load is given.
        uint64_t bit = 32, total = 0;
        for (int b = 0; b < blocks; ++b) {
            if (fast.load(file.data(), n, bit, static_cast<char>(file[3])) != zio::bz::FastBlock::Load::ok) {
                std::fprintf(stderr, "block %d refused\n", b);
                return 1;
            }
            // Each read overwrites out, as only the byte count matters here. The block is drained
            // to the end before verified() is asked about it.
            for (size_t got; (got = fast.read(out.data(), out.size())) > 0;) total += got;
            if (!fast.verified()) return 1;
            // A bzip2 block need not end on a byte boundary, so the position is carried to the
            // next load in bits.
            bit = fast.end_bit();
        }
        best_own = std::min(best_own, seconds_since(t));
        bytes = total;
        end_bit = bit;
        // libbz2 on the same stream, until it has given as many bytes.
        t = std::chrono::steady_clock::now();
        bz_stream bz{};
        if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) return 1;
        bz.next_in = reinterpret_cast<char*>(file.data());
        bz.avail_in = static_cast<unsigned>(n);
        uint64_t lib = 0;
        while (lib < total) {
            // Capping the room keeps the library from decoding more than the blocks timed above:
            // with a total of 100000, the first call may give 65536 bytes and the second 34464.
            const auto room = static_cast<unsigned>(std::min<uint64_t>(out.size(), total - lib));
            bz.next_out = reinterpret_cast<char*>(out.data());
            bz.avail_out = room;
            const int e = BZ2_bzDecompress(&bz);
            lib += room - bz.avail_out;
            // BZ_STREAM_END leaves the loop here too, not just an error.
            if (e != BZ_OK) break;
        }
        BZ2_bzDecompressEnd(&bz);
        best_lib = std::min(best_lib, seconds_since(t));
    }
    // end_bit counts from the start of the file, so the header's 32 bits come off; dividing by 8e6
    // turns bits into megabytes.
    std::printf("%d blocks, %.1f MB compressed, %.1f MB out\n", blocks, static_cast<double>(end_bit - 32) / 8e6,
                static_cast<double>(bytes) / 1e6);
    std::printf("libbz2 %.3f s %.1f MB/s\nown    %.3f s %.1f MB/s  (%.2f x)\n", best_lib,
                static_cast<double>(bytes) / 1e6 / best_lib, best_own, static_cast<double>(bytes) / 1e6 / best_own,
                best_lib / best_own);
    return 0;
}
