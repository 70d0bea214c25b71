// A bzip2 block decoded by the own decoder (bzip2_decode.h) where it takes
// the block just as libbz2 would: the scan's and the extraction's workers
// try it first and decode by libbz2 whatever it leaves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "zio/bzip2_decode.h"
#include "zio/input.h"

namespace zio::bz {

struct FastLoad {
    FastBlock fast;
    std::vector<uint8_t> raw;  // the block's bytes from its mark's, padded
};

// The marks inside a block that ends at file bit to, its n bytes in raw:
// libbz2 tries each as the block's end, and gives up after kMaxTries.
using MarksInside = std::function<size_t(int64_t to, size_t n)>;

// Loads into f.fast the block whose mark is at file bit bit of a file of
// size bytes, in a stream of level: true when the own decoder took it, its
// bits end where a block or end mark begins, and fewer than kMaxTries marks
// stand inside it. next_mark: the next mark known after bit, else <= bit.
// False also when the bytes can't be read: libbz2 then tells the damage.
// After true, the block's output is f.fast.read()'s, good only when
// f.fast.verified() once all is read.
bool load_fast(FastLoad& f, const Input& in, int64_t size, int64_t bit, char level, int64_t next_mark,
               const MarksInside& marks_inside);

// The marks inside the block at bit, searched for in f.raw's n bytes.
size_t marks_in_raw(const FastLoad& f, int64_t bit, int64_t to, size_t n);

}  // namespace zio::bz
