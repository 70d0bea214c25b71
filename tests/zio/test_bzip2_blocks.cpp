// The bzip2 block finder and the decoding of one block from its mark: marks
// at every bit offset, at the edges of what is searched, and a file whose
// first block holds a block mark in its own data (valid, and read whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"
#include "zio/bzip2_blocks.h"
#include "zio/parallel.h"
#include "support/zstream_support.h"

namespace {

using zio::bz::find_marks;
using zio::bz::kBlockMark;
using zio::bz::kEndMark;
using zio::bz::Mark;

// Writes the 48 bits of mark at bit offset bit of buf.
void plant(std::vector<uint8_t>* buf, int64_t bit, uint64_t mark) {
    for (int i = 0; i < 48; ++i, ++bit) {
        const auto m = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((mark >> (47 - i)) & 1) (*buf)[static_cast<size_t>(bit / 8)] |= m;
        else (*buf)[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~m);
    }
}

// The marks, bit by bit.
std::vector<int64_t> reference(const std::vector<uint8_t>& buf, bool end) {
    std::vector<int64_t> at;
    uint64_t reg = 0;
    for (size_t b = 0; b < buf.size() * 8; ++b) {
        reg = (reg << 1 | ((buf[b / 8] >> (7 - b % 8)) & 1)) & ((uint64_t{1} << 48) - 1);
        if (b >= 47 && reg == (end ? kEndMark : kBlockMark)) at.push_back(static_cast<int64_t>(b) - 47);
    }
    return at;
}

TEST(Bzip2Marks, FoundAtEveryBitOffsetAsABitByBitSearchFindsThem) {
    std::mt19937 rng(5);
    std::vector<uint8_t> buf(4096);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Both kinds at each of the 8 shifts, one right at the start, one whose
    // last bit is the buffer's last, two overlapping by a byte's distance.
    std::vector<std::pair<int64_t, uint64_t>> planted = {{0, kBlockMark}, {4096 * 8 - 48, kEndMark},
                                                         {24000, kBlockMark}, {24008, kBlockMark}};
    for (int s = 0; s < 8; ++s) {
        planted.push_back({(100 + 20 * s) * 8 + s, kBlockMark});
        planted.push_back({(2000 + 20 * s) * 8 + s, kEndMark});
    }
    for (auto [bit, mark] : planted) plant(&buf, bit, mark);
    std::vector<Mark> found;
    find_marks(buf.data(), buf.size(), 0, 0, 4096 * 8, &found);
    std::vector<int64_t> blocks, ends;
    for (size_t i = 0; i < found.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(found[i - 1].bit, found[i].bit);
        }
        (found[i].end ? ends : blocks).push_back(found[i].bit);
    }
    EXPECT_EQ(blocks, reference(buf, false));
    EXPECT_EQ(ends, reference(buf, true));
    EXPECT_EQ(blocks.size() + ends.size(), planted.size() - 1);  // 24008 overwrote part of 24000

    // The bounds: marks that begin in [from, to), at most max; the buffer
    // read as lying further on in the file.
    struct Bound {
        int64_t from, to;
        size_t max, count;
    };
    for (const Bound& b : std::vector<Bound>{{24008, 24009, SIZE_MAX, 1}, {24000, 24008, SIZE_MAX, 0},
                                             {0, 4096 * 8, 3, 3}, {4096 * 8 - 48, 4096 * 8, SIZE_MAX, 1},
                                             {4096 * 8 - 47, 4096 * 8, SIZE_MAX, 0}}) {
        std::vector<Mark> part;
        const int64_t base = 1 << 20;
        find_marks(buf.data(), buf.size(), base, base * 8 + b.from, base * 8 + b.to, &part, b.max);
        std::vector<int64_t> want;
        for (const Mark& m : found)
            if (m.bit >= b.from && m.bit < b.to && want.size() < b.max) want.push_back(base * 8 + m.bit);
        std::vector<int64_t> got;
        for (const Mark& m : part) got.push_back(m.bit);
        EXPECT_EQ(got, want) << b.from << ".." << b.to;
        EXPECT_EQ(got.size(), b.count) << b.from << ".." << b.to;
    }
}

// Bytes whose set makes a block's table of used bytes read as a block mark:
// 16 bits of which ranges of 16 are used (0x3141), then the first two
// ranges' own 16 bits (0x5926, 0x5359). The mark stands 105 bits after the
// block's own, inside the block. No byte repeats its neighbour: a run of
// four would add its count byte to the set.
std::string false_mark_data(size_t n) {
    const uint8_t set[] = {0x21, 0x23, 0x24, 0x27, 0x2A, 0x2D, 0x2E, 0x31, 0x33, 0x36,
                           0x37, 0x39, 0x3B, 0x3C, 0x3F, 0x70, 0x90, 0xF0};
    std::mt19937 rng(11);
    std::string d(n, '\0');
    size_t last = 0;
    for (auto& c : d) {
        last = (last + 1 + rng() % (sizeof set - 1)) % sizeof set;
        c = static_cast<char>(set[last]);
    }
    return d;
}

TEST(Bzip2Blocks, AMarkInsideABlockIsNoBlockStartAndTheFileReadsWhole) {
    qt::TempDir dir;
    const std::string data = false_mark_data(450000);
    qt::write_file("d", data);
    qt::shell("bzip2 -1 -c d > c.bz2");
    const std::string file = qt::read_file("c.bz2");
    const std::vector<uint8_t> bytes(file.begin(), file.end());
    std::vector<Mark> marks;
    find_marks(bytes.data(), bytes.size(), 0, 0, static_cast<int64_t>(bytes.size()) * 8, &marks);
    ASSERT_GE(marks.size(), 3u);
    EXPECT_EQ(marks[0].bit, 32);
    EXPECT_EQ(marks[0].level, '1');
    ASSERT_EQ(marks[1].bit, 32 + 105);  // the false one
    EXPECT_FALSE(marks[1].end);
    EXPECT_EQ(marks[1].level, 0);

    // Block by block from the first mark: each ends at a mark, the false
    // ones passed over, the checks combined as the end mark stores them.
    qt::Opened o("c.bz2");
    ASSERT_NE(o.z, nullptr);
    zio::bz::BlockDecode block(o.fd);
    int64_t bit = 32;
    uint32_t combined = 0;
    std::string out;
    size_t blocks = 0;
    std::vector<uint8_t> buf(1 << 16);
    while (!std::any_of(marks.begin(), marks.end(), [&](const Mark& m) { return m.bit == bit && m.end; })) {
        ASSERT_TRUE(block.begin(bit, '1'));
        zio::bz::BlockDecode::Step r;
        do {
            size_t got = 0;
            r = block.step(buf.data(), buf.size(), &got);
            out.append(reinterpret_cast<const char*>(buf.data()), got);
        } while (r == zio::bz::BlockDecode::Step::more);
        ASSERT_EQ(r, zio::bz::BlockDecode::Step::done) << "block " << blocks;
        EXPECT_GT(block.end_bit(), bit + 105);
        EXPECT_TRUE(std::any_of(marks.begin(), marks.end(), [&](const Mark& m) { return m.bit == block.end_bit(); }));
        combined = zio::bz::combine(combined, block.crc());
        bit = block.end_bit();
        ++blocks;
    }
    EXPECT_GE(blocks, 4u);
    EXPECT_TRUE(out == data);
    uint32_t stored = 0;
    for (int64_t b = bit + 48; b < bit + 80; ++b) stored = stored << 1 | ((bytes[static_cast<size_t>(b / 8)] >> (7 - b % 8)) & 1);
    EXPECT_EQ(stored, combined);

    // And the decoded stream reads it whole, sequentially and by the
    // header scan's workers.
    for (unsigned workers : {0u, 3u}) {
        SCOPED_TRACE(workers);
        zio::set_parallel_settings({workers, zio::kParallelBudgetLimit, 512});
        qt::Opened s("c.bz2");
        ASSERT_NE(s.z, nullptr);
        char chunk[512];
        std::string all;
        for (size_t n; (n = zread(s.z, chunk, sizeof chunk)) > 0;) all.append(chunk, n);
        EXPECT_FALSE(zerror(s.z));
        EXPECT_TRUE(all == data);
        if (workers) {
            EXPECT_GT(zstats(s.z).scanned, 0u);
        }
    }
    zio::reset_parallel_settings();
}

}  // namespace
