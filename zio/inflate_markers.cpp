// The deflate decoder into markers: one block loop written for both kinds
// of output, over the bit reader and tables of inflate_huffman.h.
#include "zio/inflate_markers.h"

#include <algorithm>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "zio/inflate_huffman.h"

namespace zio::inflate {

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
        fixed_lit.build(l, 288, kLitRoot, false, false);
        fixed_lit.to_entries(false);
        std::fill(l, l + 32, 5);
        fixed_dist.build(l, 32, kDistRoot, false, false);
        fixed_dist.to_entries(true);
    }

    bool dynamic_tables() {
        if (!read_dynamic_tables(in, clen, lit, dist)) return false;
        lit.to_entries(false);
        dist.to_entries(true);
        return true;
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

    enum Step { go, block_end, bad, clean };

    // Decodes one Huffman-coded block with tables lt and dt (decode entries).
    template <bool kMarked>
    bool huffman(const Table& lit_table, const Table& dist_table) {
        const TableView lt(lit_table), dt(dist_table);
        using T = std::conditional_t<kMarked, uint16_t, uint8_t>;
        Buf<T>& b = [this]() -> Buf<T>& {
            if constexpr (kMarked) return out->marked;
            else return out->plain;
        }();
        // Room for a copy and the words a fast copy writes past its end.
        constexpr size_t kSlack = 258 + 32;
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
        // One symbol, or two literals, from one refill of at least 56 bits:
        // two literals take at most 30, a length 20 more; the distance
        // (at most 28) after a second refill.
        auto step = [&](auto& br) __attribute__((always_inline)) -> Step {
            br.refill();
            if (br.overrun()) return bad;
            uint32_t x = lt.lookup(br.peek());
            if ((x & kKind) == kLiteral) {
                br.drop(x & 0xFF);
                p[pos++] = static_cast<T>(x >> 16);
                x = lt.lookup(br.peek());
                if ((x & kKind) == kLiteral) {
                    br.drop(x & 0xFF);
                    p[pos++] = static_cast<T>(x >> 16);
                    return go;
                }
            }
            if ((x & kKind) != kBase) {
                if ((x & kKind) != kEndBlock) return bad;
                br.drop(x & 0xFF);
                return block_end;
            }
            br.drop(x & 0xFF);
            const size_t len = (x >> 16) + br.take((x >> 8) & 0xF);
            br.refill();
            x = dt.lookup(br.peek());
            if ((x & kKind) != kBase) return bad;
            br.drop(x & 0xFF);
            const size_t d = (x >> 16) + br.take((x >> 8) & 0xF);
            if (pos + len > hard_pos) {
                full = true;
                return bad;
            }
            if constexpr (kMarked) {
                if (d > pos + kWindow) return bad;
                size_t i = 0;
                if (d > pos) {  // the part that copies from the unknown window
                    i = std::min<size_t>(len, d - pos);
                    for (size_t k = 0; k < i; ++k) p[pos + k] = static_cast<uint16_t>(kMarker + kWindow + pos + k - d);
                }
                if (i < len) copy_words(p + pos + i, d, len - i);
                pos += len;
                if (pos >= clean_from + kWindow && window_clean(p, pos)) return clean;
            } else {
                if (d > pos) return bad;
                copy_words(p + pos, d, len);
                pos += len;
            }
            return go;
        };
        if (!grow()) return false;
        for (;;) {
            if (pos >= room_end && !grow()) {
                b.set_size(pos);
                return false;
            }
            Step r;
            FastBits f;
            if (in.fast_begin(&f)) {
                // While the input holds two refills and the output room for a step.
                const uint8_t* lim = in.fast_limit();
                do r = step(f);
                while (r == go && f.p <= lim && pos < room_end);
                in.fast_end(f);
            } else {
                r = step(in);
            }
            if (r == go) continue;
            b.set_size(pos);
            if (r == block_end) return !in.overrun();
            if (r == bad) return false;
            if constexpr (kMarked) {
                go_plain();
                return huffman<false>(lit_table, dist_table);
            }
            return false;
        }
    }

    // Copies len values from d back, as deflate does (a short distance
    // repeats), in 16-byte pieces where the distance allows; may write up
    // to 32 bytes past the end.
    template <class T>
    static void copy_words(T* dst, size_t d, size_t len) {
        const T* src = dst - d;
        const size_t n = len * sizeof(T);
        auto* to = reinterpret_cast<uint8_t*>(dst);
        const auto* from = reinterpret_cast<const uint8_t*>(src);
        if (d * sizeof(T) >= 16) {
            for (size_t i = 0; i < n; i += 16) std::memcpy(to + i, from + i, 16);
        } else if (d * sizeof(T) >= 8) {
            for (size_t i = 0; i < n; i += 8) std::memcpy(to + i, from + i, 8);
        } else if (d == 1) {
            const T v = src[0];
            for (size_t i = 0; i < len; ++i) dst[i] = v;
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
                return {End::limit, key, type == 0, at};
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
    return read_dynamic_tables(s.in, s.clen, s.lit, s.dist);
}

bool resolve(const uint16_t* in, size_t n, const uint8_t* window, size_t valid, uint8_t* out) {
    // Without a branch on each value: a byte value indexes the window too
    // (and is then not used); the lowest marker is checked at the end.
    // Runs of 16 values that are all bytes are packed at once. Safe in
    // place (out over in): each piece is read before its bytes are written.
    const size_t lowest = kWindow - std::min(valid, kWindow);  // the first window byte that exists
    uint32_t low = 0x10000;  // above every value
    size_t i = 0;
    auto one = [&](size_t k) {
        const uint16_t v = in[k];
        const uint8_t w = window[v & (kWindow - 1)];
        out[k] = v < 256 ? static_cast<uint8_t>(v) : w;
        low = std::min<uint32_t>(low, v < 256 ? 0x10000u : v);
    };
#ifdef __SSE2__
    // With the whole window every marker names a byte that exists: 16
    // values at a time, the window's bytes for all of them blended in
    // where a value is a marker.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF00)), zero = _mm_setzero_si128();
    for (; lowest == 0 && i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
        const __m128i bytes_a = _mm_cmpeq_epi16(_mm_and_si128(a, high), zero);
        const __m128i bytes_b = _mm_cmpeq_epi16(_mm_and_si128(b, high), zero);
        const __m128i is_byte = _mm_packs_epi16(bytes_a, bytes_b);
        const __m128i lit = _mm_packus_epi16(_mm_and_si128(a, _mm_set1_epi16(0xFF)), _mm_and_si128(b, _mm_set1_epi16(0xFF)));
        if (_mm_movemask_epi8(is_byte) == 0xFFFF) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), lit);
            continue;
        }
        alignas(16) uint8_t from_window[16];
        for (size_t k = 0; k < 16; ++k) from_window[k] = window[in[i + k] & (kWindow - 1)];
        const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(from_window));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(_mm_and_si128(is_byte, lit), _mm_andnot_si128(is_byte, w)));
    }
#endif
    for (; i < n; ++i) one(i);
    return low == 0x10000 || low - kMarker >= lowest;
}

}  // namespace zio::inflate
