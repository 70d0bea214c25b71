// The own bzip2 block decoder against libbz2: the same bytes for blocks of
// every kind of content and size, runs at the lengths where their coding
// changes, and a refusal (never a crash or other bytes) for each field of
// a block made wrong.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zio/bzip2_blocks.h"
#include "zio/bzip2_decode.h"

namespace {

using zio::bz::FastBlock;

std::vector<uint8_t> compress(const std::vector<uint8_t>& data, int level) {
    std::vector<uint8_t> out(data.size() + data.size() / 50 + 1024);
    auto len = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                       reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                       static_cast<unsigned>(data.size()), level, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

// The stream decoded block by block from its first mark, each block from
// the bit where the one before it ended. Empty when a block is refused
// (*refusals counts them) or the blocks don't end at the end mark.
std::vector<uint8_t> decode_blocks(const std::vector<uint8_t>& bz, int* blocks, FastBlock::Load* last) {
    std::vector<uint8_t> in(bz);
    in.resize(bz.size() + FastBlock::kPad, 0);
    const size_t n = bz.size();
    FastBlock fast;
    std::vector<uint8_t> out;
    uint64_t bit = 32;
    uint32_t combined = 0;
    *blocks = 0;
    for (;;) {
        uint64_t mark = 0;
        for (uint64_t b = bit; b < bit + 48; ++b) mark = mark << 1 | ((in[b / 8] >> (7 - b % 8)) & 1);
        if (mark == zio::bz::kEndMark) {
            uint64_t stored = 0;
            for (uint64_t b = bit + 48; b < bit + 80; ++b) stored = stored << 1 | ((in[b / 8] >> (7 - b % 8)) & 1);
            EXPECT_EQ(stored, combined);
            return out;
        }
        EXPECT_EQ(mark, zio::bz::kBlockMark);
        *last = fast.load(in.data(), n, bit, static_cast<char>(bz[3]));
        if (*last != FastBlock::Load::ok) return {};
        uint8_t buf[4096];
        // Small and uneven pieces: the runs are cut across reads.
        for (size_t piece = 1;; piece = piece % 3000 + 997) {
            const size_t got = fast.read(buf, piece);
            if (got == 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        if (!fast.verified()) return {};
        combined = zio::bz::combine(combined, fast.stored_crc());
        bit = fast.end_bit();
        ++*blocks;
    }
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int range = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() % static_cast<unsigned>(range));
    return v;
}

std::vector<uint8_t> text(size_t n) {
    static const char* words[] = {"tar ", "block ", "the ", "header ", "of ", "a ", "member\n", "size ", "0644 "};
    std::mt19937 rng(7);
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char* w = words[rng() % 9];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

// Runs of each length around the counts' edges, between unlike bytes.
std::vector<uint8_t> runs() {
    std::vector<uint8_t> v;
    uint8_t c = 0;
    for (int rep = 0; rep < 40; ++rep)
        for (size_t len : {1, 2, 3, 4, 5, 6, 254, 255, 256, 258, 259, 260, 520, 1000}) {
            v.insert(v.end(), len, c);
            c = static_cast<uint8_t>(c + 37);
        }
    return v;
}

TEST(Bzip2Decode, EveryBlockTheBytesLibbz2Gives) {
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        int level;
    };
    std::vector<uint8_t> two_bytes = random_bytes(300000, 3, 2);
    std::vector<uint8_t> mixed = text(200000);
    const auto r = random_bytes(200000, 4);
    mixed.insert(mixed.end(), r.begin(), r.end());
    mixed.insert(mixed.end(), 100000, 0);
    const Case cases[] = {
        {"random, level 9", random_bytes(2000000, 1), 9},
        {"random, level 1", random_bytes(250000, 2), 1},
        {"two byte values", two_bytes, 1},
        {"text, level 9", text(1500000), 9},
        {"text, level 1", text(300000), 1},
        {"runs", runs(), 1},
        {"one byte value", std::vector<uint8_t>(3000000, 'x'), 9},
        {"one byte", std::vector<uint8_t>(1, 'a'), 9},
        {"four alike", std::vector<uint8_t>(4, 'a'), 9},
        {"five alike", std::vector<uint8_t>(5, 'a'), 9},
        {"a period of two", [] {
             std::vector<uint8_t> v;
             for (int i = 0; i < 100000; ++i) v.insert(v.end(), {'a', 'b'});
             return v;
         }(), 2},
        {"text, random and zeros", mixed, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int blocks = 0;
        FastBlock::Load last = FastBlock::Load::ok;
        const auto out = decode_blocks(compress(c.data, c.level), &blocks, &last);
        EXPECT_EQ(last, FastBlock::Load::ok);
        EXPECT_GE(blocks, 1);
        ASSERT_EQ(out.size(), c.data.size());
        EXPECT_TRUE(out == c.data);
    }
}

uint64_t get_bits(const std::vector<uint8_t>& v, uint64_t bit, int n) {
    uint64_t r = 0;
    for (int i = 0; i < n; ++i, ++bit) r = r << 1 | ((v[bit / 8] >> (7 - bit % 8)) & 1);
    return r;
}

void put_bits(std::vector<uint8_t>* v, uint64_t bit, int n, uint64_t value) {
    for (int i = n - 1; i >= 0; --i, ++bit) {
        const auto m = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((value >> i) & 1) (*v)[bit / 8] |= m;
        else (*v)[bit / 8] &= static_cast<uint8_t>(~m);
    }
}

// A block's load and read whole: ok only when it loaded and its output
// was verified (its bytes in *out).
bool load_and_read(const std::vector<uint8_t>& bz, size_t n, std::vector<uint8_t>* out, FastBlock::Load* r) {
    std::vector<uint8_t> in(bz.begin(), bz.begin() + static_cast<std::ptrdiff_t>(n));
    in.resize(n + FastBlock::kPad, 0);
    FastBlock fast;
    *r = fast.load(in.data(), n, 32, static_cast<char>(bz[3]));
    out->clear();
    if (*r != FastBlock::Load::ok) return false;
    uint8_t buf[1000];
    for (size_t got; (got = fast.read(buf, sizeof buf)) > 0;) out->insert(out->end(), buf, buf + got);
    return fast.verified();
}

TEST(Bzip2Decode, EveryMalformedFieldRefused) {
    const std::vector<uint8_t> data = text(20000);
    const std::vector<uint8_t> bz = compress(data, 1);
    std::vector<uint8_t> out;
    FastBlock::Load r;
    ASSERT_TRUE(load_and_read(bz, bz.size(), &out, &r));
    ASSERT_TRUE(out == data);
    // Where the fields stand: after the mark (bit 32), its check, the
    // randomised bit, the origin and the map of the bytes used.
    const uint64_t rand_bit = 32 + 48 + 32, orig = rand_bit + 1, used16 = orig + 24;
    uint64_t groups = used16 + 16;
    for (int i = 0; i < 16; ++i)
        if (get_bits(bz, used16 + static_cast<uint64_t>(i), 1)) groups += 16;
    const uint64_t selectors = groups + 3, first_selector = selectors + 15;
    const auto ngroups = static_cast<int>(get_bits(bz, groups, 3));
    uint64_t first_table = first_selector;
    for (uint64_t k = get_bits(bz, selectors, 15); k > 0; --k)
        while (get_bits(bz, first_table++, 1)) {
        }
    const uint64_t start_len = get_bits(bz, first_table, 5);
    struct Case {
        const char* name;
        uint64_t bit;
        int bits;
        uint64_t value;
    };
    const Case cases[] = {
        {"randomised", rand_bit, 1, 1},
        {"origin past the block", orig, 24, 0xFFFFFF},
        {"origin at the block's end", orig, 24, data.size() + 10},
        {"no byte used", used16, 16, 0},
        {"no group", groups, 3, 0},
        {"one group", groups, 3, 1},
        {"seven groups", groups, 3, 7},
        {"no selector", selectors, 15, 0},
        {"a selector past the groups", first_selector, ngroups, (uint64_t{1} << ngroups) - 1},
        {"a code length of 0", first_table, 5, 0},
        {"a code length past 20", first_table, 5, 21},
        {"code lengths over-subscribed", first_table, 5, start_len - 1},
        {"the stored check wrong", 32 + 48, 32, get_bits(bz, 32 + 48, 32) ^ 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = bz;
        put_bits(&bad, c.bit, c.bits, c.value);
        EXPECT_FALSE(load_and_read(bad, bad.size(), &out, &r));
        // Refused by the load itself, but for the check, which only the
        // output can fail.
        EXPECT_EQ(r, c.bit == 32 + 48 ? FastBlock::Load::ok : FastBlock::Load::refused);
    }
    // Cut anywhere in the block: more input wanted, or refused; never read.
    for (size_t n : {size_t{8}, size_t{20}, size_t{40}, bz.size() / 2, bz.size() - 12}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(load_and_read(bz, n, &out, &r));
        if (n < bz.size() / 2) {
            EXPECT_EQ(r, FastBlock::Load::short_input);
        }
    }
    // A bit flipped in the coded symbols: refused or caught by the check.
    for (uint64_t bit = first_table + 400; bit < bz.size() * 8 - 120; bit += 997) {
        SCOPED_TRACE(bit);
        std::vector<uint8_t> bad = bz;
        bad[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        EXPECT_FALSE(load_and_read(bad, bad.size(), &out, &r));
    }
}

TEST(Bzip2Decode, TheCheckOfBytesAsBzip2ComputesIt) {
    // The block check of "123456789" in the bzip2 form, and any cut of a
    // longer input the same as byte by byte.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~zio::bz::block_crc_update(0xFFFFFFFFu, digits, 9), 0xFC891918u);
    const auto v = random_bytes(1000, 9);
    uint32_t whole = zio::bz::block_crc_update(0xFFFFFFFFu, v.data(), v.size());
    uint32_t bytewise = 0xFFFFFFFFu;
    for (uint8_t b : v) bytewise = zio::bz::block_crc_update(bytewise, &b, 1);
    EXPECT_EQ(whole, bytewise);
}

}  // namespace
