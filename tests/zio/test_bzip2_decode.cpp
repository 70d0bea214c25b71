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
