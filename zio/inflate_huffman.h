// The deflate decoder's reading side: a bit reader over a Source and
// two-level Huffman tables with the tables of lengths and distances, shared
// by the block loop (inflate_markers.cpp) and the table reading
// (inflate_huffman.cpp). The bit reader and the lookup stay inline: they
// run once per code.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zio/inflate_markers.h"

namespace zio::inflate {

constexpr size_t kInBuf = 256 * 1024;
// Root bits of the literal/length and distance tables.
constexpr unsigned kLitRoot = 11, kDistRoot = 8;

// The bit reader's state held in locals for a stretch of input where every
// refill can read 8 whole bytes: no bound to check, and nothing the output
// written meanwhile could alias.
struct FastBits {
    uint64_t bb;
    unsigned n;
    const uint8_t* p;
    void refill() {
        uint64_t v;
        std::memcpy(&v, p, 8);
        bb |= v << n;
        p += (63 - n) >> 3;
        n |= 56;
    }
    uint64_t peek() const { return bb; }
    void drop(unsigned k) {
        bb >>= k;
        n -= k;
    }
    uint32_t take(unsigned k) {
        const uint32_t v = static_cast<uint32_t>(bb & ((uint64_t{1} << k) - 1));
        drop(k);
        return v;
    }
    static constexpr bool overrun() { return false; }
};

// Reads bits least significant first through a 64-bit buffer.
class Bits {
public:
    // Bytes of input a stretch of FastBits keeps in hand: two refills.
    static constexpr size_t kFastSlack = 16;
    // Hands the state to f while kFastSlack bytes are in the buffer.
    bool fast_begin(FastBits* f) const {
        if (pad_ || len_ - pos_ < kFastSlack) return false;
        *f = {bb_, n_, buf_ + pos_};
        return true;
    }
    // The last byte f may be at before a step.
    const uint8_t* fast_limit() const { return buf_ + len_ - kFastSlack; }
    void fast_end(const FastBits& f) {
        bb_ = f.bb;
        n_ = f.n;
        pos_ = static_cast<size_t>(f.p - buf_);
    }
    void start(const Source& src, uint64_t bit) {
        const uint64_t byte = bit >> 3;
        if (src.read == src_.read && src.ctx == src_.ctx && src.id == src_.id && byte >= base_ && byte < base_ + len_) {
            pos_ = static_cast<size_t>(byte - base_);
        } else {
            src_ = src;
            base_ = byte;
            pos_ = len_ = 0;
            ended_ = false;
        }
        bb_ = 0;
        n_ = 0;
        pad_ = 0;
        refill();
        drop(static_cast<unsigned>(bit & 7));
    }
    // At least 56 bits in the buffer (zeros past the end, counted in pad_).
    void refill() {
        if (len_ - pos_ >= 8) {
            uint64_t v;
            std::memcpy(&v, buf_ + pos_, 8);
            bb_ |= v << n_;
            pos_ += (63 - n_) >> 3;
            n_ |= 56;
            return;
        }
        while (n_ < 56) {
            if (pos_ == len_ && !load()) {
                n_ += 8;
                pad_ += 8;
                continue;
            }
            bb_ |= uint64_t{buf_[pos_++]} << n_;
            n_ += 8;
        }
    }
    uint64_t peek() const { return bb_; }
    void drop(unsigned k) {
        bb_ >>= k;
        n_ -= k;
    }
    uint32_t take(unsigned k) {
        const uint32_t v = static_cast<uint32_t>(bb_ & ((uint64_t{1} << k) - 1));
        drop(k);
        return v;
    }
    // Bit position of the next bit.
    uint64_t bit() const { return (base_ + pos_) * 8 + pad_ - n_; }
    // Whether bits past the end of the input were taken.
    bool overrun() const { return pad_ > n_; }
    // Copies n whole bytes (the buffer is at a byte boundary); false when
    // the input ends first.
    bool copy_bytes(uint8_t* dst, size_t n) {
        while (n > 0 && n_ >= 8) {
            if (pad_ >= n_) return false;
            *dst++ = static_cast<uint8_t>(take(8));
            --n;
        }
        if (n == 0) return true;
        // The bit buffer is empty: straight from the byte buffer.
        bb_ = 0;
        n_ = 0;
        if (pad_) return false;
        while (n > 0) {
            if (pos_ == len_ && !load()) return false;
            const size_t k = std::min(n, len_ - pos_);
            std::memcpy(dst, buf_ + pos_, k);
            pos_ += k;
            dst += k;
            n -= k;
        }
        return true;
    }

private:
    bool load() {
        if (ended_) return false;
        base_ += len_;
        pos_ = len_ = 0;
        const size_t r = src_.read(src_.ctx, base_, buf_, kInBuf);
        if (r == 0) {
            ended_ = true;
            return false;
        }
        len_ = r;
        return true;
    }

    Source src_;
    uint8_t buf_[kInBuf];
    uint64_t base_ = 0;  // byte offset of buf_[0]
    size_t pos_ = 0, len_ = 0;
    bool ended_ = false;
    uint64_t bb_ = 0;
    unsigned n_ = 0;
    uint64_t pad_ = 0;  // zero bits added past the end of the input
};

// A decode entry: value << 16 | kind | extra bits << 8 | code bits; 0 for
// no code or a symbol deflate does not allow. The value is the literal
// byte, or the base of a length or distance whose extra bits follow the code.
constexpr uint32_t kLiteral = 1u << 12, kBase = 2u << 12, kEndBlock = 3u << 12, kKind = 3u << 12;

// A Huffman table: a root of 2^root entries, subtables for longer codes.
// An entry is symbol | length << 16 for a code (0: no code there); with the
// top bit set, a subtable's offset | its index bits << 16.
struct Table {
    static constexpr uint32_t kSub = 0x80000000u;
    unsigned root = 0;
    std::vector<uint32_t> e;

    // Builds from code lengths; false for an oversubscribed or incomplete
    // code, but for the one incomplete code deflate has: a single code of
    // one bit (and none at all where allow_none).
    bool build(const uint8_t* lens, unsigned n, unsigned root_bits, bool allow_single, bool allow_none);

    // Rewrites the leaves of a literal/length or distance code as decode
    // entries (see kLiteral), so that one lookup gives what a symbol means.
    void to_entries(bool distances);

    // The entry for the next code in bits (0 when none is there).
    uint32_t lookup(uint64_t bits) const {
        uint32_t x = e[bits & ((1u << root) - 1)];
        if (x & kSub) {
            const unsigned sb = (x >> 16) & 0xF;
            x = e[(x & 0xFFFF) + ((bits >> root) & ((1u << sb) - 1))];
        }
        return x;
    }
};

// A table's entries and root held in locals by a block loop (the output
// it writes could otherwise alias the vector's pointer).
struct TableView {
    const uint32_t* e;
    unsigned root;
    explicit TableView(const Table& t) : e(t.e.data()), root(t.root) {}
    uint32_t lookup(uint64_t bits) const {
        uint32_t x = e[bits & ((1u << root) - 1)];
        if (x & Table::kSub) [[unlikely]] {
            const unsigned sb = (x >> 16) & 0xF;
            x = e[(x & 0xFFFF) + ((bits >> root) & ((1u << sb) - 1))];
        }
        return x;
    }
};

inline constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads a dynamic block's tables (the 3 header bits already taken) into
// lit and dist (symbols: to_entries() makes them decode entries), with clen for the code lengths' code; false when they are
// not a valid pair of codes.
bool read_dynamic_tables(Bits& in, Table& clen, Table& lit, Table& dist);

}  // namespace zio::inflate
