// The block finder: a cheap look at each bit (the header's first fields and
// a complete code-length code), then the whole header through the decoder.
#include "zio/block_finder.h"

#include <cstring>

namespace zio::inflate {
namespace {

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kAhead = 16;  // bytes a look at a bit may need past it (3 + 14 + 57 bits)

uint64_t bits_at(const uint8_t* p, unsigned shift) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v >> shift;
}

// Whether a dynamic header could start at this bit: non-final, dynamic,
// counts in range, a complete code-length code.
bool dynamic_could_start(const uint8_t* p, unsigned shift) {
    const uint64_t v = bits_at(p, shift);
    if ((v & 7) != 4) return false;
    if (((v >> 3) & 31) > 29 || ((v >> 8) & 31) > 29) return false;
    const unsigned nclen = static_cast<unsigned>((v >> 13) & 15) + 4;
    // The code lengths start 17 bits in: all 19 (57 bits) in one word.
    const unsigned bit = shift + 17;
    uint64_t lens = bits_at(p + bit / 8, bit % 8);
    unsigned sum = 0;
    for (unsigned i = 0; i < nclen; ++i, lens >>= 3) {
        const unsigned len = static_cast<unsigned>(lens & 7);
        if (len) sum += 128u >> len;
        if (sum > 128) return false;
    }
    return sum == 128;
}

}  // namespace

bool find_candidate(const Source& src, uint64_t from, uint64_t to, Inflater& inf, Candidate* found) {
    uint8_t buf[kPiece + kAhead + 8];
    for (uint64_t byte = from / 8; byte * 8 < to; byte += kPiece) {
        const size_t got = src.read(src.ctx, byte, buf, kPiece + kAhead);
        if (got == 0) return false;
        std::memset(buf + got, 0, sizeof buf - got);
        const size_t limit = std::min<size_t>(got, kPiece);
        for (size_t i = 0; i < limit; ++i) {
            const uint64_t at = (byte + i) * 8;
            // A stored block's LEN field at this byte, zero bits before it.
            if (at >= from && at < to && i + 4 <= got && (byte + i) > 0) {
                const unsigned len = buf[i] | buf[i + 1] << 8, nlen = buf[i + 2] | buf[i + 3] << 8;
                if ((len ^ 0xFFFF) == nlen) {
                    uint8_t before = 0;
                    if (i > 0) before = buf[i - 1];
                    else if (src.read(src.ctx, byte - 1, &before, 1) != 1) before = 0xFF;
                    if ((before & 0xE0) == 0) {
                        *found = {at, true};
                        return true;
                    }
                }
            }
            for (unsigned s = 0; s < 8; ++s) {
                const uint64_t key = at + s;
                if (key < from || key >= to) continue;
                if (dynamic_could_start(buf + i, s) && inf.dynamic_header_at(src, key)) {
                    *found = {key, false};
                    return true;
                }
            }
        }
    }
    return false;
}

Result decode_from_candidate(const Source& src, uint64_t from, uint64_t to, Inflater& inf, Options o, Output* out,
                             Candidate* used, unsigned* tries) {
    Result r;
    Candidate c;
    while (from < to && find_candidate(src, from, to, inf, &c)) {
        if (tries) ++*tries;
        o.start_key = c.key;
        o.start_stored = c.stored;
        r = inf.run(src, o, out);
        if (r.end != End::error) {
            *used = c;
            return r;
        }
        from = c.key + 1;
    }
    out->marked.set_size(0);
    out->plain.set_size(0);
    out->base = 0;
    return {End::error, to, false};
}

}  // namespace zio::inflate
