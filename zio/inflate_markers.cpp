// The deflate decoder into markers: a bit reader over a Source, two-level
// Huffman tables, and one block loop written for both kinds of output.
#include "zio/inflate_markers.h"

#include <algorithm>
#include <type_traits>

namespace zio::inflate {
namespace {

constexpr size_t kInBuf = 256 * 1024;

// Reads bits least significant first through a 64-bit buffer.
class Bits {
public:
    void start(const Source& src, uint64_t bit) {
        const uint64_t byte = bit >> 3;
        if (src.read == src_.read && src.ctx == src_.ctx && byte >= base_ && byte < base_ + len_) {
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
    bool build(const uint8_t* lens, unsigned n, unsigned root_bits, bool allow_single, bool allow_none) {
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
        int left = 1;
        for (unsigned len = 1; len <= 15; ++len) {
            left = left * 2 - static_cast<int>(count[len]);
            if (left < 0) return false;
        }
        if (left > 0 && !(allow_single && codes == 1 && max == 1)) return false;
        // Canonical codes, then each entered bit-reversed.
        unsigned next[16] = {};
        for (unsigned len = 2; len <= 15; ++len) next[len] = (next[len - 1] + count[len - 1]) << 1;
        const unsigned sub_bits = max > root ? max - root : 0;
        e.assign(size_t{1} << root, 0);
        for (unsigned sym = 0; sym < n; ++sym) {
            const unsigned len = lens[sym];
            if (len == 0) continue;
            const unsigned code = next[len]++;
            unsigned rev = 0;
            for (unsigned b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
            const uint32_t leaf = sym | (len << 16);
            if (len <= root) {
                for (unsigned i = rev; i < (1u << root); i += 1u << len) e[i] = leaf;
                continue;
            }
            const unsigned slot = rev & ((1u << root) - 1);
            if (e[slot] == 0) {
                e[slot] = kSub | static_cast<uint32_t>(e.size()) | (sub_bits << 16);
                e.resize(e.size() + (size_t{1} << sub_bits), 0);
            }
            const size_t off = e[slot] & 0xFFFF;
            for (unsigned i = rev >> root; i < (1u << sub_bits); i += 1u << (len - root)) e[off + i] = leaf;
        }
        return true;
    }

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

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kClenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

}  // namespace

struct Inflater::State {
    Bits in;
    Table lit, dist, clen, fixed_lit, fixed_dist;
    // Marked mode: the last marker the last look found lies before this.
    size_t clean_from = 0;
    bool marked = false;
    bool full = false;  // the output could not grow
    const Options* o = nullptr;
    Output* out = nullptr;

    State() {
        uint8_t l[288];
        std::fill(l, l + 144, 8), std::fill(l + 144, l + 256, 9), std::fill(l + 256, l + 280, 7), std::fill(l + 280, l + 288, 8);
        fixed_lit.build(l, 288, 10, false, false);
        std::fill(l, l + 32, 5);
        fixed_dist.build(l, 32, 8, false, false);
    }

    // Reads a dynamic block's tables (the 3 header bits already taken).
    bool dynamic_tables() {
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
            if (i + rep > nlit + ndist) return false;
            std::fill(lens + i, lens + i + rep, v);
            i += rep;
        }
        if (lens[256] == 0 || in.overrun()) return false;
        return lit.build(lens, nlit, 10, false, false) && dist.build(lens + nlit, ndist, 8, true, true);
    }

    bool room(size_t more) {
        full = out->size() + more > o->hard_out ||
               !(marked ? out->marked.reserve(out->marked.size() + more) : out->plain.reserve(out->plain.size() + more));
        return !full;
    }

    // Whether the last kWindow values hold no marker; if they do, the
    // earliest they can (after the last marker) goes to clean_from.
    bool window_clean(const uint16_t* p, size_t pos) {
        size_t k = pos;
        while (k > pos - kWindow && p[k - 1] < 256) --k;
        if (k == pos - kWindow) return true;
        clean_from = k;
        return false;
    }

    // Turns to plain bytes: the last kWindow values (all bytes) become the history.
    void go_plain() {
        marked = false;
        const uint16_t* m = out->marked.data() + out->marked.size() - kWindow;
        out->plain.reserve(kWindow + (size_t{1} << 20));
        for (size_t i = 0; i < kWindow; ++i) out->plain.data()[i] = static_cast<uint8_t>(m[i]);
        out->plain.set_size(kWindow);
        out->base = kWindow;
    }

    // Decodes one Huffman-coded block with tables lt and dt.
    template <bool kMarked>
    bool huffman(const Table& lt, const Table& dt) {
        using T = std::conditional_t<kMarked, uint16_t, uint8_t>;
        Buf<T>& b = [this]() -> Buf<T>& {
            if constexpr (kMarked) return out->marked;
            else return out->plain;
        }();
        // Room for a copy and the words a fast copy writes past its end.
        constexpr size_t kSlack = 258 + 16;
        T* p = b.data();
        size_t pos = b.size(), room_end = 0, hard_pos = 0;
        auto grow = [&]() {
            b.set_size(pos);
            if (!room(2 * kSlack)) return false;
            const uint64_t left = o->hard_out - std::min<uint64_t>(o->hard_out, out->size());
            const size_t limit = left > SIZE_MAX - pos ? SIZE_MAX : pos + static_cast<size_t>(left);
            p = b.data();
            room_end = std::min(b.capacity() - kSlack, limit);
            hard_pos = limit;
            return true;
        };
        if (!grow()) return false;
        for (;;) {
            if (pos >= room_end && !grow()) {
                b.set_size(pos);
                return false;
            }
            in.refill();
            if (in.overrun()) break;
            uint32_t x = lt.lookup(in.peek());
            if (x == 0) break;
            in.drop(x >> 16);
            unsigned sym = x & 0xFFFF;
            if (sym < 256) {
                p[pos++] = static_cast<T>(sym);
                // A second literal from the same bits, when there is one.
                x = lt.lookup(in.peek());
                if ((x >> 16) != 0 && (x & 0xFFFF) < 256 && (x >> 16) <= 13 && !(x & Table::kSub)) {
                    in.drop(x >> 16);
                    p[pos++] = static_cast<T>(x & 0xFFFF);
                }
                continue;
            }
            if (sym == 256) {
                b.set_size(pos);
                return !in.overrun();
            }
            sym -= 257;
            if (sym >= 29) break;
            const unsigned len = kLenBase[sym] + in.take(kLenExtra[sym]);
            x = dt.lookup(in.peek());
            if (x == 0) break;
            in.drop(x >> 16);
            const unsigned ds = x & 0xFFFF;
            if (ds >= 30) break;
            const size_t d = kDistBase[ds] + in.take(kDistExtra[ds]);
            if (pos + len > hard_pos) {
                full = true;
                break;
            }
            if constexpr (kMarked) {
                if (d > pos + kWindow) break;
                size_t i = 0;
                if (d > pos) {  // the part that copies from the unknown window
                    i = std::min<size_t>(len, d - pos);
                    for (size_t k = 0; k < i; ++k) p[pos + k] = static_cast<uint16_t>(kMarker + kWindow + pos + k - d);
                }
                if (i < len) copy_words(p + pos + i, d, len - i);
                pos += len;
                if (pos >= clean_from + kWindow && window_clean(p, pos)) {
                    b.set_size(pos);
                    go_plain();
                    return huffman<false>(lt, dt);
                }
            } else {
                if (d > pos) break;
                copy_words(p + pos, d, len);
                pos += len;
            }
        }
        b.set_size(pos);
        return false;
    }

    // Copies len values from d back, as deflate does (a short distance
    // repeats), in words where the distance allows; may write up to 16
    // bytes past the end.
    template <class T>
    static void copy_words(T* dst, size_t d, size_t len) {
        const T* src = dst - d;
        if (d * sizeof(T) >= 8) {
            for (size_t i = 0; i < len * sizeof(T); i += 8) {
                uint64_t w;
                std::memcpy(&w, reinterpret_cast<const uint8_t*>(src) + i, 8);
                std::memcpy(reinterpret_cast<uint8_t*>(dst) + i, &w, 8);
            }
        } else {
            for (size_t i = 0; i < len; ++i) dst[i] = src[i];
        }
    }

    // A stored block from its LEN field (at a byte boundary).
    bool stored() {
        in.refill();
        const uint32_t len = in.take(16), nlen = in.take(16);
        if (in.overrun() || (len ^ 0xFFFF) != nlen) return false;
        if (!room(len)) return false;
        if (marked) {
            uint8_t tmp[4096];
            for (uint32_t left = len; left > 0;) {
                const uint32_t k = std::min<uint32_t>(left, sizeof tmp);
                if (!in.copy_bytes(tmp, k)) return false;
                auto& b = out->marked;
                for (uint32_t i = 0; i < k; ++i) b.data()[b.size() + i] = tmp[i];
                b.set_size(b.size() + k);
                left -= k;
            }
            const size_t pos = out->marked.size();
            if (pos >= clean_from + kWindow && window_clean(out->marked.data(), pos)) go_plain();
        } else {
            auto& b = out->plain;
            if (!in.copy_bytes(b.data() + b.size(), len)) return false;
            b.set_size(b.size() + len);
        }
        in.refill();
        return true;
    }
};

Inflater::Inflater() : s_(new State) {}
Inflater::~Inflater() { delete s_; }

Result Inflater::run(const Source& src, const Options& o, Output* out) {
    State& s = *s_;
    s.o = &o;
    s.out = out;
    out->marked.set_size(0);
    out->plain.set_size(0);
    out->base = 0;
    s.marked = o.unknown_window && !o.window;
    s.clean_from = 0;
    s.full = false;
    if (!s.marked) {
        const size_t w = std::min(o.window_len, kWindow);
        if (!out->plain.reserve(w + (size_t{1} << 20))) return {End::full, o.start_key, false};
        if (w) std::memcpy(out->plain.data(), o.window + o.window_len - w, w);
        out->plain.set_size(w);
        out->base = w;
    }
    s.in.start(src, o.start_key);
    bool first = true;
    for (;;) {
        const uint64_t at = s.in.bit();
        unsigned type;
        bool final_block = false;
        uint64_t key = at;
        if (first && o.start_stored) {
            type = 0;
        } else {
            s.in.refill();
            final_block = s.in.take(1);
            type = s.in.take(2);
            if (type == 0) {
                s.in.drop(static_cast<unsigned>((8 - (s.in.bit() & 7)) & 7));
                key = s.in.bit();
            }
            if (!first && !final_block && type != 1 && (key >= o.stop_key || out->size() >= o.soft_out)) {
                return {End::limit, key, type == 0};
            }
            if (o.cancel && o.cancel->load(std::memory_order_relaxed)) return {End::stopped, at, false};
        }
        if (o.block_keys) o.block_keys->push_back(key);
        first = false;
        bool ok;
        if (type == 0) ok = s.stored();
        else if (type == 1) ok = s.marked ? s.huffman<true>(s.fixed_lit, s.fixed_dist) : s.huffman<false>(s.fixed_lit, s.fixed_dist);
        else if (type == 2) ok = s.dynamic_tables() && (s.marked ? s.huffman<true>(s.lit, s.dist) : s.huffman<false>(s.lit, s.dist));
        else ok = false;
        if (!ok) return {s.full ? End::full : End::error, s.in.bit(), false};
        if (final_block) return {End::last, s.in.bit(), false};
    }
}

bool Inflater::dynamic_header_at(const Source& src, uint64_t key) {
    State& s = *s_;
    s.in.start(src, key);
    s.in.refill();
    if (s.in.take(3) != 4) return false;  // not final, dynamic
    return s.dynamic_tables();
}

bool resolve(const uint16_t* in, size_t n, const uint8_t* window, size_t valid, uint8_t* out) {
    // Without a branch on each value: a byte value indexes the window too
    // (and is then not used); the lowest marker is checked at the end.
    const size_t lowest = kWindow - std::min(valid, kWindow);  // the first window byte that exists
    uint32_t low = 0x10000;  // above every value
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = in[i];
        const uint8_t w = window[v & (kWindow - 1)];
        out[i] = v < 256 ? static_cast<uint8_t>(v) : w;
        low = std::min<uint32_t>(low, v < 256 ? 0x10000u : v);
    }
    return low == 0x10000 || low - kMarker >= lowest;
}

}  // namespace zio::inflate
