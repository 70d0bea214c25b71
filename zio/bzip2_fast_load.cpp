/*
 * Decodes one block with FastBlock from bytes read at its mark, and takes it only when another
 * mark follows its last bit and fewer than kMaxTries lie inside. The bytes stay in f.raw for
 * marks_in_raw to search; the output's check is not yet verified here.
 */
#include "zio/bzip2_fast_load.h"

#include <algorithm>
#include <cstring>

#include "zio/bzip2_blocks.h"

namespace zio::bz {

bool load_fast(FastLoad& f, const Input& in, int64_t size, int64_t bit, char level, int64_t next_mark,
               const MarksInside& marks_inside) {
    const int64_t first = bit / 8;
    if (first >= size) return false;
    const auto left = static_cast<size_t>(std::min<int64_t>(size - first, static_cast<int64_t>(kMaxBlockBytes)));
    // The bytes up to the next mark known, else a megabyte; all it may
    // take when its bits run past them.
    size_t want = next_mark > bit ? static_cast<size_t>(next_mark / 8 - first) + 16 : size_t{1} << 20;
    FastBlock::Load r;
    size_t n;
    for (;;) {
        n = std::min(want, left);
        f.raw.resize(n + FastBlock::kPad);
        std::memset(f.raw.data() + n, 0, FastBlock::kPad);
        if (!in.read_at(first, f.raw.data(), n)) return false;
        r = f.fast.load(f.raw.data(), n, static_cast<uint64_t>(bit % 8), level);
        // At most two passes: the second reads all of left, so short_input is then final.
        if (r != FastBlock::Load::short_input || n == left) break;
        want = left;
    }
    if (r != FastBlock::Load::ok) return false;
    const uint64_t end = f.fast.end_bit();
    if (end + 48 > n * 8) return false;
    uint64_t v = 0;
    // Marks ignore byte boundaries: with end 13, the first bit is byte 1 shifted right by 2.
    for (uint64_t b = end; b < end + 48; ++b) v = v << 1 | ((f.raw[b / 8] >> (7 - b % 8)) & 1);
    if (v != kBlockMark && v != kEndMark) return false;
    return marks_inside(first * 8 + static_cast<int64_t>(end), n) < kMaxTries;
}

size_t marks_in_raw(const FastLoad& f, int64_t bit, int64_t to, size_t n) {
    std::vector<Mark> marks;
    // Skips the block's own 48-bit mark and 32-bit check; the count stops at kMaxTries.
    find_marks(f.raw.data(), n, bit / 8, bit + 80, to, &marks, kMaxTries);
    return marks.size();
}

}  // namespace zio::bz
