// The marker decoder on one core, by hand: decodes a gzip file's deflate
// data chunk by chunk as a worker of the parallel scan does (from the first
// block start found in each chunk, without the window), then replaces the
// markers, and prints each phase's output rate.
//   inflate_chunks FILE.gz [CHUNKS [CHUNK_BYTES]]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zio/block_finder.h"
#include "zio/gzip_member.h"
#include "zio/inflate_markers.h"

namespace {

// An error and the file's end both come back as 0 bytes, so the caller sees a plain short read.
size_t read_fd(void* ctx, uint64_t at, uint8_t* dst, size_t n) {
    const ssize_t r = pread(*static_cast<int*>(ctx), dst, n, static_cast<off_t>(at));
    return r > 0 ? static_cast<size_t>(r) : 0;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main(int argc, char** argv) {
    using namespace zio::inflate;
    if (argc < 2) return 2;
    int fd = open(argv[1], O_RDONLY);
    // A failed open is folded into start 0, which leaves one test for both failures.
    const uint64_t start = fd < 0 ? 0 : zio::gzip::deflate_start(fd);
    if (start == 0) return 2;
    const uint64_t chunks = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
    const uint64_t chunk = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : uint64_t{1} << 20;
    const Source src{read_fd, &fd};
    Inflater inf;
    Output out;
    // The real 32 KB before a chunk are not known here, so a window of 'x' stands for them: the
    // resolved bytes differ from the file's, but the work timed is the same.
    std::vector<uint8_t> window(kWindow, 'x'), bytes;
    double t_decode = 0, t_resolve = 0;
    uint64_t values = 0, marked = 0, tries = 0, markers = 0, groups = 0;
    // Chunk 0 is left out: it begins where the deflate data does, so it has no unknown window.
    for (uint64_t j = 1; j <= chunks; ++j) {
        // Positions are in bits: with start 10 and chunks of 1048576 bytes, chunk 1 begins at bit
        // (10 + 1048576) * 8 = 8388688.
        const uint64_t from = (start + j * chunk) * 8, to = from + chunk * 8;
        Options o;
        o.unknown_window = true;
        o.stop_key = to;
        Candidate c;
        unsigned n = 0;
        const double t0 = now();
        const Result r = decode_from_candidate(src, from, to, inf, o, &out, &c, &n);
        const double t1 = now();
        // The sums are updated further down, so a chunk that fails adds neither time nor tries.
        if (r.end == End::error) break;
        bytes.resize(out.marked.size());
        resolve(out.marked.data(), out.marked.size(), window.data(), kWindow, bytes.data());
        t_resolve += now() - t1;
        t_decode += t1 - t0;
        values += out.size(), marked += out.marked.size(), tries += n;
        // Values below 256 are plain bytes; from 256 up they are markers that refer to the window.
        for (size_t i = 0; i < out.marked.size(); ++i) markers += out.marked.data()[i] >= 256;
        // Whole groups only: of 40 values, two groups are looked at and the last 8 are passed
        // over.
        for (size_t i = 0; i + 16 <= out.marked.size(); i += 16) {
            bool any = false;
            for (size_t k = i; k < i + 16; ++k) any |= out.marked.data()[k] >= 256;
            groups += any;
        }
    }
    // The groups are printed as the values they span, so 3 groups show as 48, on the same scale as
    // the marked values below.
    std::printf("%llu markers, %llu of 16-value groups hold one\n", static_cast<unsigned long long>(markers),
                static_cast<unsigned long long>(groups * 16));
    std::printf("%llu values (%llu marked), %llu tries: decode %.1f MB/s, resolve %.1f MB/s of marked\n",
                static_cast<unsigned long long>(values), static_cast<unsigned long long>(marked),
                static_cast<unsigned long long>(tries), values / t_decode / 1e6, marked / t_resolve / 1e6);
    return 0;
}
