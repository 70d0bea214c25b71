// Huffman tables of the deflate decoder: built from code lengths, and
// read from a dynamic block's header.
#include "zio/inflate_huffman.h"

namespace zio::inflate {
namespace {

// Code length code lengths arrive in this order, so those at the end can be left out of the header
// and stay zero.
constexpr uint8_t kClenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

// Each length in lens must be at most 15, since it indexes count. On false, the table may still
// hold its earlier entries beside the new root, so it must not be used.
bool Table::build(const uint8_t* lens, unsigned n, unsigned root_bits, bool allow_single, bool allow_none) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
    unsigned max = 15;
    while (max > 0 && count[max] == 0) --max;
    root = root_bits;
    const unsigned codes = n - count[0];
    if (codes == 0) {
        if (!allow_none) return false;
        e.assign(size_t{1} << root, 0);
        return true;
    }
    // left counts the codes still free at each length: lengths 1, 2, 2 give 1, then 0, a complete
    // code. Below zero, more codes are claimed than exist.
    int left = 1;
    for (unsigned len = 1; len <= 15; ++len) {
        left = left * 2 - static_cast<int>(count[len]);
        if (left < 0) return false;
    }
    if (left > 0 && !(allow_single && codes == 1 && max == 1)) return false;
    // Canonical codes, then each entered bit-reversed.
    unsigned next[16] = {};
    // Gives the first code of each length: for lengths 1, 2, 2, next[2] is (0 + 1) << 1 = 2, so
    // the codes are 0, 10 and 11.
    for (unsigned len = 2; len <= 15; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
    const unsigned sub_bits = max > root ? max - root : 0;
    e.assign(size_t{1} << root, 0);
    for (unsigned sym = 0; sym < n; ++sym) {
        const unsigned len = lens[sym];
        if (len == 0) continue;
        const unsigned code = next[len]++;
        unsigned rev = 0;
        // Codes are sent from their top bit but Bits delivers the lowest bit first, so 110 is
        // entered as 011.
        for (unsigned b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
        const uint32_t leaf = sym | (len << 16);
        if (len <= root) {
            // The bits above a short code belong to what follows, so every index ending in it gets
            // the leaf: with root 3, reversed code 01 fills 1 and 5.
            for (unsigned i = rev; i < (1u << root); i += 1u << len) e[i] = leaf;
            continue;
        }
        const unsigned slot = rev & ((1u << root) - 1);
        if (e[slot] == 0) {
            // The subtable is kept as an offset because the resize may move the entries.
            e[slot] = kSub | static_cast<uint32_t>(e.size()) | (sub_bits << 16);
            e.resize(e.size() + (size_t{1} << sub_bits), 0);
        }
        const size_t off = e[slot] & 0xFFFF;
        for (unsigned i = rev >> root; i < (1u << sub_bits); i += 1u << (len - root)) e[off + i] = leaf;
    }
    return true;
}

void Table::to_entries(bool distances) {
    for (uint32_t& x : e) {
        if (x == 0 || (x & kSub)) continue;
        const unsigned sym = x & 0xFFFF, bits = (x >> 16) & 0xF;
        if (distances) {
            x = sym < 30 ? uint32_t{kDistBase[sym]} << 16 | kBase | uint32_t{kDistExtra[sym]} << 8 | bits : 0;
        } else if (sym < 256) {
            x = sym << 16 | kLiteral | bits;
        } else if (sym == 256) {
            x = kEndBlock | bits;
        } else {
            const unsigned l = sym - 257;
            x = l < 29 ? uint32_t{kLenBase[l]} << 16 | kBase | uint32_t{kLenExtra[l]} << 8 | bits : 0;
        }
    }
}

bool read_dynamic_tables(Bits& in, Table& clen, Table& lit, Table& dist) {
    in.refill();
    const unsigned nlit = in.take(5) + 257, ndist = in.take(5) + 1, nclen = in.take(4) + 4;
    if (nlit > 286 || ndist > 30) return false;
    uint8_t lens[286 + 30] = {};
    uint8_t cl[19] = {};
    for (unsigned i = 0; i < nclen; ++i) {
        in.refill();
        cl[kClenOrder[i]] = static_cast<uint8_t>(in.take(3));
    }
    if (!clen.build(cl, 19, 7, false, false)) return false;
    // Both codes' lengths form one sequence, so a repeat may run from the literal lengths into the
    // distance lengths.
    for (unsigned i = 0; i < nlit + ndist;) {
        in.refill();
        if (in.overrun()) return false;
        const uint32_t x = clen.lookup(in.peek());
        if (x == 0) return false;
        in.drop(x >> 16);
        const unsigned sym = x & 0xFFFF;
        if (sym < 16) {
            lens[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        unsigned rep;
        uint8_t v = 0;
        if (sym == 16) {
            if (i == 0) return false;
            v = lens[i - 1];
            rep = 3 + in.take(2);
        } else if (sym == 17) {
            rep = 3 + in.take(3);
        } else {
            rep = 11 + in.take(7);
        }
        // Keeps the fill below inside lens.
        if (i + rep > nlit + ndist) return false;
        std::fill(lens + i, lens + i + rep, v);
        i += rep;
    }
    // Without a code for symbol 256 the block could never end.
    if (lens[256] == 0 || in.overrun()) return false;
    // A block of literals alone needs no distance code, so only dist may be empty or hold a single
    // code.
    return lit.build(lens, nlit, kLitRoot, false, false) && dist.build(lens + nlit, ndist, kDistRoot, true, true);
}

}  // namespace zio::inflate
