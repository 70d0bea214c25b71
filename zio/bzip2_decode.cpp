#include "zio/bzip2_decode.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zio::bz {
namespace {

constexpr int kMaxCode = 20;
constexpr int kLookBits = 10;  // code bits one table lookup resolves
constexpr int kMaxAlpha = 258;
constexpr int kMaxGroups = 6;
constexpr size_t kMaxSelectors = 18002;
constexpr size_t kGroupSize = 50;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// t[k][b]: the check of byte b followed by k zero bytes.
const CrcTables& crc_tables() {
    static const CrcTables t = [] {
        CrcTables r{};
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b << 24;
            for (int k = 0; k < 8; ++k) c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
            r[0][b] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (int b = 0; b < 256; ++b) r[k][b] = (r[k - 1][b] << 8) ^ r[0][r[k - 1][b] >> 24];
        return r;
    }();
    return t;
}

// Bits most significant first from a byte buffer with padding past its
// end, so that a look never checks where it stands.
class Bits {
public:
    Bits(const uint8_t* p, uint64_t bit) : p_(p), pos_(bit) {}
    uint32_t peek(int n) const {
        uint64_t w;
        std::memcpy(&w, p_ + pos_ / 8, 8);
        w = __builtin_bswap64(w) << (pos_ % 8);
        return static_cast<uint32_t>(w >> (64 - n));
    }
    void skip(int n) { pos_ += static_cast<uint64_t>(n); }
    uint32_t get(int n) {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    uint64_t pos() const { return pos_; }

private:
    const uint8_t* p_;
    uint64_t pos_;
};

// One coding table: a lookup on the next kLookBits bits (symbol << 5 |
// length, 0 for a longer code), and canonical decoding past them.
struct Table {
    uint16_t look[1 << kLookBits];
    uint32_t limit[kMaxCode + 1];  // first code of each length past those of it
    uint32_t first[kMaxCode + 1];  // first code of each length
    uint16_t offset[kMaxCode + 1];  // index in sorted of the first symbol of each length
    uint16_t sorted[kMaxAlpha];
    int max_len;

    // false when the lengths over-subscribe the code; an incomplete code
    // is taken, its unused patterns refused where they are met, as libbz2
    // does.
    bool build(const uint8_t* len, int alpha) {
        uint32_t count[kMaxCode + 2] = {};
        uint32_t kraft = 0;
        max_len = 0;
        for (int s = 0; s < alpha; ++s) {
            ++count[len[s]];
            kraft += 1u << (kMaxCode - len[s]);
            max_len = std::max<int>(max_len, len[s]);
        }
        if (kraft > 1u << kMaxCode) return false;
        uint32_t code = 0, index = 0;
        for (int l = 1; l <= kMaxCode; ++l) {
            first[l] = code;
            offset[l] = static_cast<uint16_t>(index);
            code += count[l];
            index += count[l];
            limit[l] = code;
            code <<= 1;
        }
        uint16_t next[kMaxCode + 1];
        std::memcpy(next, offset, sizeof next);
        for (int s = 0; s < alpha; ++s) sorted[next[len[s]]++] = static_cast<uint16_t>(s);
        std::memset(look, 0, sizeof look);
        for (int l = 1; l <= std::min(kLookBits, max_len); ++l)
            for (uint32_t k = 0; k < count[l]; ++k) {
                const uint32_t c = first[l] + k;
                const auto v = static_cast<uint16_t>(sorted[offset[l] + k] << 5 | l);
                const uint32_t lo = c << (kLookBits - l), hi = (c + 1) << (kLookBits - l);
                for (uint32_t e = lo; e < hi; ++e) look[e] = v;
            }
        return true;
    }

    int decode(Bits& in) const {
        const uint16_t v = look[in.peek(kLookBits)];
        if (v) {
            in.skip(v & 31);
            return v >> 5;
        }
        const uint32_t bits = in.peek(kMaxCode);
        for (int l = kLookBits + 1; l <= max_len; ++l) {
            const uint32_t c = bits >> (kMaxCode - l);
            if (c < limit[l]) {
                in.skip(l);
                return sorted[offset[l] + (c - first[l])];
            }
        }
        return -1;  // no code of an incomplete code's
    }
};

// Moves mtf[pos] to the front, those before it up by one: 16 bytes at a
// time from the top, the last 16 in one blend (no call per symbol).
inline void move_to_front(uint8_t* mtf, int pos) {
    const uint8_t c = mtf[pos];
    int k = pos;
    for (; k >= 16; k -= 16) {
        uint8_t chunk[16];
        std::memcpy(chunk, mtf + k - 16, 16);
        std::memcpy(mtf + k - 15, chunk, 16);
    }
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mtf));
    const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i up = _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(k + 1)));
    const __m128i shifted = _mm_or_si128(_mm_slli_si128(a, 1), _mm_cvtsi32_si128(c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mtf), _mm_or_si128(_mm_and_si128(up, shifted), _mm_andnot_si128(up, a)));
#else
    for (; k > 0; --k) mtf[k] = mtf[k - 1];
    mtf[0] = c;
#endif
}

}  // namespace

uint32_t block_crc_update(uint32_t crc, const uint8_t* p, size_t n) {
    const CrcTables& t = crc_tables();
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t x = crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
        crc = t[7][x >> 24] ^ t[6][(x >> 16) & 255] ^ t[5][(x >> 8) & 255] ^ t[4][x & 255] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; --n, ++p) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
    return crc;
}

FastBlock::FastBlock() = default;
FastBlock::~FastBlock() {
    if (map_) munmap(map_, map_size_);
}

FastBlock::Load FastBlock::load(const uint8_t* p, size_t n, uint64_t bit, char level) {
    done_ = bad_ = false;
    at_ = run_left_ = 0;
    crc_ = 0xFFFFFFFFu;
    const size_t max = static_cast<size_t>(level - '0') * 100000;
    if (cap_ < max) {
        if (map_) munmap(map_, map_size_);
        map_ = nullptr;
        constexpr size_t kHuge = size_t{2} << 20;
        const size_t size = (max * 9 + kHuge - 1) / kHuge * kHuge;
        void* m = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        // Aligned to a huge page, the slack around it given back.
        const auto at = reinterpret_cast<uintptr_t>(m);
        const uintptr_t aligned = (at + kHuge - 1) / kHuge * kHuge;
        if (aligned > at) munmap(m, aligned - at);
        if (aligned + size < at + size + kHuge) munmap(reinterpret_cast<void*>(aligned + size), at + kHuge - aligned);
        map_ = reinterpret_cast<void*>(aligned);
        map_size_ = size;
        madvise(map_, map_size_, MADV_HUGEPAGE);
        tt_ = static_cast<uint32_t*>(map_);
        lf_ = tt_ + max;
        bwt_ = reinterpret_cast<uint8_t*>(lf_ + max);
        cap_ = max;
    }
    const Load r = decode_symbols(p, n, &bit, level);
    if (r != Load::ok) return r;
    end_bit_ = bit;
    walk();
    return Load::ok;
}

// The block's header, tables and symbols, up to its end: the bytes before
// the inverse transform in tt_'s low bytes, their counts in counts_.
FastBlock::Load FastBlock::decode_symbols(const uint8_t* p, size_t n, uint64_t* bit, char level) {
    const uint64_t limit = static_cast<uint64_t>(n) * 8;
    const size_t max = static_cast<size_t>(level - '0') * 100000;
    Bits in(p, *bit + 48);
    // A field read past the bytes given is no damage yet: more are wanted.
    const auto refuse = [&] { return in.pos() > limit ? Load::short_input : Load::refused; };
    stored_crc_ = in.get(32);
    if (in.get(1)) return refuse();  // randomised: libbz2 undoes it
    orig_ = in.get(24);
    const uint32_t used16 = in.get(16);
    uint8_t mtf[256] = {};
    int in_use = 0;
    for (int i = 0; i < 16; ++i)
        if (used16 & (0x8000u >> i)) {
            const uint32_t used = in.get(16);
            for (int j = 0; j < 16; ++j)
                if (used & (0x8000u >> j)) mtf[in_use++] = static_cast<uint8_t>(i * 16 + j);
        }
    if (in_use == 0) return refuse();
    const int alpha = in_use + 2;
    const auto groups = static_cast<int>(in.get(3));
    const size_t written = in.get(15);
    if (groups < 2 || groups > kMaxGroups || written == 0) return refuse();
    // Selectors past the most a block can use are read and dropped, as
    // libbz2 does: some writers round their count up.
    const size_t selectors = std::min(written, kMaxSelectors);
    uint8_t order[kMaxGroups];
    for (int g = 0; g < groups; ++g) order[g] = static_cast<uint8_t>(g);
    auto selector = std::make_unique<uint8_t[]>(selectors);
    for (size_t i = 0; i < written; ++i) {
        int j = 0;
        while (in.get(1))
            if (++j >= groups) return refuse();
        if (in.pos() > limit) return Load::short_input;
        if (i >= selectors) continue;
        const uint8_t g = order[j];
        for (; j > 0; --j) order[j] = order[j - 1];
        order[0] = selector[i] = g;
    }
    Table* tables = nullptr;
    auto table_store = std::make_unique<Table[]>(static_cast<size_t>(groups));
    tables = table_store.get();
    for (int g = 0; g < groups; ++g) {
        uint8_t len[kMaxAlpha];
        int cur = static_cast<int>(in.get(5));
        for (int s = 0; s < alpha; ++s) {
            for (;;) {
                if (cur < 1 || cur > kMaxCode) return refuse();
                if (in.pos() > limit) return Load::short_input;
                if (!in.get(1)) break;
                cur += in.get(1) ? -1 : 1;
            }
            len[s] = static_cast<uint8_t>(cur);
        }
        if (!tables[g].build(len, alpha)) return refuse();
    }

    std::memset(counts_, 0, sizeof counts_);
    uint32_t* tt = tt_;
    size_t nb = 0, next_selector = 0, group_left = 0;
    const Table* t = tables;
    const int eob = in_use + 1;
    uint32_t run = 0, run_weight = 1;
    for (;;) {
        if (group_left == 0) {
            if (next_selector == selectors) return refuse();
            if (in.pos() > limit) return Load::short_input;
            t = &tables[selector[next_selector++]];
            group_left = kGroupSize;
        }
        --group_left;
        const int sym = t->decode(in);
        if (sym < 0) return refuse();
        if (sym <= 1) {
            if (run_weight >= (2u << 20)) return refuse();
            run += run_weight << sym;
            run_weight <<= 1;
            continue;
        }
        if (run_weight > 1) {
            if (run > max - nb) return refuse();
            const uint8_t c = mtf[0];
            std::fill(tt + nb, tt + nb + run, c);
            counts_[c] += run;
            nb += run;
            run = 0;
            run_weight = 1;
        }
        if (sym == eob) break;
        if (nb == max) return refuse();
        const int pos = sym - 1;
        const uint8_t c = mtf[pos];
        move_to_front(mtf, pos);
        tt[nb++] = c;
        ++counts_[c];
    }
    if (in.pos() > limit) return Load::short_input;
    if (orig_ >= nb) return refuse();
    nblock_ = nb;
    *bit = in.pos();
    return Load::ok;
}

// The inverse transform. tt_[j] gets, above its byte, the index i whose
// byte sorts to j (the forward chain); lf_[i] holds j above i's byte (the
// chain backward). The first half of the bytes comes from following the
// forward chain from the block's origin, the second from following the
// backward chain from its end, both in one loop: two loads in flight.
// The two must meet; they do unless the data is damaged.
void FastBlock::walk() {
    uint32_t* tt = tt_;
    uint32_t* lf = lf_;
    uint8_t* out = bwt_;
    const size_t n = nblock_;
    uint32_t start[256];
    uint32_t sum = 0;
    for (int c = 0; c < 256; ++c) {
        start[c] = sum;
        sum += counts_[c];
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = tt[i] & 0xFF;
        const uint32_t j = start[c]++;
        tt[j] |= static_cast<uint32_t>(i) << 8;
        lf[i] = j << 8 | c;
    }
    const size_t half = n / 2;
    uint32_t f = tt[orig_] >> 8;
    auto b = static_cast<uint32_t>(orig_);
    for (size_t k = 0; k < half; ++k) {
        const uint32_t v = tt[f];
        const uint32_t w = lf[b];
        out[k] = static_cast<uint8_t>(v);
        out[n - 1 - k] = static_cast<uint8_t>(w);
        f = v >> 8;
        b = w >> 8;
    }
    if (n - half > half) {
        const uint32_t w = lf[b];
        out[half] = static_cast<uint8_t>(w);
        b = w >> 8;
    }
    if ((lf[f] >> 8) != b) bad_ = true;
}

// Expands the runs of four equal bytes and a count.
size_t FastBlock::read(uint8_t* dst, size_t n) {
    const uint8_t* b = bwt_;
    const size_t end = nblock_;
    size_t got = 0, i = at_;
    while (got < n && !bad_) {
        if (run_left_) {
            const size_t m = std::min(run_left_, n - got);
            std::memset(dst + got, run_byte_, m);
            got += m;
            run_left_ -= m;
            continue;
        }
        // Bytes unlike the next go straight out.
        while (got < n && i + 1 < end && b[i] != b[i + 1]) dst[got++] = b[i++];
        if (got == n) break;
        if (i >= end) {
            done_ = true;
            break;
        }
        const uint8_t c = b[i];
        size_t r = 1;
        while (r < 4 && i + r < end && b[i + r] == c) ++r;
        if (r == 4) {
            if (i + 4 >= end) {
                bad_ = true;  // four alike and no count: libbz2 refuses it
                break;
            }
            run_left_ = 4 + size_t{b[i + 4]};
            i += 5;
        } else {
            run_left_ = r;
            i += r;
        }
        run_byte_ = c;
    }
    at_ = i;
    crc_ = block_crc_update(crc_, dst, got);
    if (bad_) done_ = true;
    return got;
}

}  // namespace zio::bz
