// The deflate decoder into markers against zlib's and ISA-L's output: a
// whole stream decoded as it was compressed; from every block start with
// the window unknown, its markers replaced by the true window, the same
// tail; a stop at the first block start past a bit agreeing with a start
// there; and hand-made blocks that a strict decoder must refuse.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/deflate_corpus.h"
#include "zio/inflate_markers.h"

namespace {

using namespace zio::inflate;

using qt::binary;
using qt::isal_raw;
using qt::random_bytes;
using qt::text;
using qt::zlib_raw;

Source source(const std::string& s) { return qt::source_of(s); }

struct Case {
    const char* name;
    std::string data, deflated;
    // Literals enough that a decoding from a block start soon goes over
    // to plain bytes (in text of a few words, copies reach back to the
    // unknown window for good).
    bool goes_plain = false;
};

std::vector<Case> cases() {
    const std::string t = text(600000, 1), b = binary(400000, 2), r = random_bytes(200000, 3);
    std::string mixed = t.substr(0, 100000) + r.substr(0, 70000) + b.substr(0, 100000);
    return {
        {"text -1", t, zlib_raw(t, 1, 8, Z_DEFAULT_STRATEGY)},
        {"text -6", t, zlib_raw(t, 6, 8, Z_DEFAULT_STRATEGY)},
        {"text -9", t, zlib_raw(t, 9, 9, Z_DEFAULT_STRATEGY)},
        {"binary -6", b, zlib_raw(b, 6, 8, Z_DEFAULT_STRATEGY), true},
        {"binary -9", b, zlib_raw(b, 9, 9, Z_DEFAULT_STRATEGY), true},
        {"random (stored)", r, zlib_raw(r, 6, 8, Z_DEFAULT_STRATEGY), true},
        {"level 0 (stored)", t.substr(0, 200000), zlib_raw(t.substr(0, 200000), 0, 8, Z_DEFAULT_STRATEGY), true},
        {"tiny blocks", t, zlib_raw(t, 6, 1, Z_DEFAULT_STRATEGY)},
        {"fixed blocks", b, zlib_raw(b, 6, 8, Z_FIXED)},
        {"huffman only", b, zlib_raw(b, 6, 9, Z_HUFFMAN_ONLY), true},
        {"runs (rle)", b, zlib_raw(b, 6, 8, Z_RLE)},
        {"zeros, huge block", std::string(3000000, '\0'), zlib_raw(std::string(3000000, '\0'), 9, 9, Z_DEFAULT_STRATEGY)},
        {"mixed", mixed, zlib_raw(mixed, 6, 8, Z_DEFAULT_STRATEGY)},
        {"isa-l level 1", t, isal_raw(t, 1)},
        {"isa-l level 3", b, isal_raw(b, 3), true},
    };
}

std::string plain_of(const Output& o) {
    std::string s;
    for (size_t i = 0; i < o.marked.size(); ++i) s += static_cast<char>(o.marked.data()[i]);
    s.append(reinterpret_cast<const char*>(o.plain.data()) + o.base, o.plain.size() - o.base);
    return s;
}

TEST(InflateMarkers, DecodesEveryCaseFromTheStartAsCompressed) {
    Inflater inf;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Options o;
        std::vector<uint64_t> keys;
        o.block_keys = &keys;
        Output out;
        const Result r = inf.run(source(c.deflated), o, &out);
        EXPECT_EQ(r.end, End::last);
        EXPECT_EQ((r.end_key + 7) / 8, c.deflated.size());
        EXPECT_EQ(out.marked.size(), 0u);  // a known (empty) window needs no marker
        EXPECT_TRUE(plain_of(out) == c.data);
        EXPECT_GE(keys.size(), 1u);
    }
}

// From each block start (a spread of them), the window unknown: the markers
// replaced by the bytes before that start give the rest of the data, and a
// long enough rest goes over to plain bytes.
TEST(InflateMarkers, FromEveryBlockStartMarkersReplacedGiveTheTail) {
    Inflater inf;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Options all;
        std::vector<uint64_t> keys;
        all.block_keys = &keys;
        Output out;
        ASSERT_EQ(inf.run(source(c.deflated), all, &out).end, End::last);
        const size_t step = std::max<size_t>(1, keys.size() / 12);
        for (size_t k = 1; k < keys.size(); k += step) {
            Options o;
            o.start_key = keys[k];
            // A stored block's key is its LEN field: find out which it is
            // from the full decoding's stop there.
            Options probe;
            probe.stop_key = keys[k];
            Output head;
            const Result pr = inf.run(source(c.deflated), probe, &head);
            if (pr.end != End::limit || pr.end_key != keys[k]) continue;  // a final or fixed block: no start
            o.start_stored = pr.end_stored;
            o.unknown_window = true;
            const Result r = inf.run(source(c.deflated), o, &out);
            ASSERT_EQ(r.end, End::last) << "from block " << k;
            const size_t at = c.data.size() - out.size();
            ASSERT_EQ(at, head.size());
            std::string window(kWindow, '\0');
            const size_t valid = std::min(at, kWindow);
            std::memcpy(&window[kWindow - valid], c.data.data() + at - valid, valid);
            std::string got(out.marked.size(), '\0');
            ASSERT_TRUE(resolve(out.marked.data(), out.marked.size(), reinterpret_cast<const uint8_t*>(window.data()),
                                valid, reinterpret_cast<uint8_t*>(got.data())));
            got.append(reinterpret_cast<const char*>(out.plain.data()) + out.base, out.plain.size() - out.base);
            ASSERT_TRUE(got == c.data.substr(at)) << "from block " << k;
            if (c.goes_plain && out.size() > 16 * kWindow) {
                EXPECT_GT(out.plain.size(), out.base) << "from block " << k;
            }
        }
    }
}

// Decoding from the start with a stop bit ends at the first start at or
// past it, and a decoding begun there continues the output exactly.
TEST(InflateMarkers, AStopAndAStartAgreeOnTheBlockStart) {
    Inflater inf;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const uint64_t stop : {uint64_t{8 * 1000}, uint64_t{8 * c.deflated.size() / 3}, uint64_t{8 * c.deflated.size() / 2 + 5}}) {
            Options o;
            o.stop_key = stop;
            Output head;
            const Result r = inf.run(source(c.deflated), o, &head);
            if (r.end == End::last) continue;  // no block starts past stop
            ASSERT_EQ(r.end, End::limit);
            EXPECT_GE(r.end_key, stop);
            Options next;
            next.start_key = r.end_key;
            next.start_stored = r.end_stored;
            std::string w = c.data.substr(0, head.size());
            next.window = reinterpret_cast<const uint8_t*>(w.data());
            next.window_len = w.size();
            Output tail;
            ASSERT_EQ(inf.run(source(c.deflated), next, &tail).end, End::last);
            EXPECT_TRUE(plain_of(head) + plain_of(tail) == c.data);
        }
    }
}

// Writes bits least significant first.
struct BitWriter {
    std::string s;
    uint64_t acc = 0;
    unsigned n = 0;
    void put(uint32_t v, unsigned k) {
        acc |= uint64_t{v} << n;
        n += k;
        while (n >= 8) {
            s += static_cast<char>(acc & 0xFF);
            acc >>= 8;
            n -= 8;
        }
    }
    // A Huffman code: its bits go most significant first.
    void code(uint32_t c, unsigned len) {
        for (unsigned i = len; i-- > 0;) put((c >> i) & 1, 1);
    }
    std::string done() {
        if (n) put(0, 8 - n);
        return s;
    }
};

// A dynamic block by hand: litlen codes 'a' 1 bit, 'b' and end-of-block 2
// bits, one distance code; the header fields can be spoiled one at a time.
struct Block {
    unsigned nlit = 258, ndist = 1;
    std::vector<uint8_t> clen = std::vector<uint8_t>(19, 0);  // by symbol
    std::vector<uint8_t> lens;                                // nlit + ndist
    bool first_repeat = false;
    Block() {
        for (int s : {0, 1, 2}) clen[static_cast<size_t>(s)] = 2;
        clen[3] = clen[18] = 3;
        lens.assign(nlit + ndist, 0);
        lens['a'] = 1, lens['b'] = 2, lens[256] = 2;
        lens[nlit] = 1;  // distance code 0 (distance 1)
    }
    std::string bits(const std::string& body_of_ab, bool with_copy) const {
        static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        // Canonical codes of the code-length code.
        auto canonical = [](const std::vector<uint8_t>& l) {
            std::vector<uint32_t> c(l.size());
            unsigned count[16] = {}, next[16] = {};
            for (auto x : l) ++count[x];
            count[0] = 0;
            for (unsigned b = 1; b < 16; ++b) next[b] = (next[b - 1] + count[b - 1]) << 1;
            for (size_t i = 0; i < l.size(); ++i)
                if (l[i]) c[i] = next[l[i]]++;
            return c;
        };
        BitWriter w;
        w.put(0, 1), w.put(2, 2);
        w.put(nlit - 257, 5), w.put(ndist - 1, 5), w.put(15, 4);
        for (int i = 0; i < 19; ++i) w.put(clen[order[i]], 3);
        const auto cc = canonical(clen);
        if (first_repeat) w.code(cc[16], clen[16]), w.put(0, 2);
        for (size_t i = 0; i < lens.size();) {
            size_t run = 0;
            while (lens[i] == 0 && i + run < lens.size() && lens[i + run] == 0 && run < 138) ++run;
            if (run >= 11) {
                w.code(cc[18], clen[18]), w.put(static_cast<uint32_t>(run - 11), 7);
                i += run;
                continue;
            }
            w.code(cc[lens[i]], clen[lens[i]]);
            ++i;
        }
        const auto lc = canonical(std::vector<uint8_t>(lens.begin(), lens.begin() + nlit));
        for (char ch : body_of_ab) w.code(lc[static_cast<uint8_t>(ch)], lens[static_cast<uint8_t>(ch)]);
        if (with_copy) w.code(lc[257], lens[257]), w.code(0, 1);  // length 3, distance 1
        w.code(lc[256], lens[256]);
        w.put(1, 1), w.put(1, 2), w.put(0, 7);  // a final fixed block holding only its end
        return w.done();
    }
};

TEST(InflateMarkers, AHandMadeBlockDecodesAndCopiesFromTheUnknownWindow) {
    Inflater inf;
    Block b;
    b.lens[257] = 3, b.lens[256] = 3;  // room for a length code: 'a' 1, 'b' 2, 256 3, 257 3
    const std::string d = b.bits("ab", true), ab = b.bits("abba", false);
    Output out;
    Options o;
    ASSERT_EQ(inf.run(source(ab), o, &out).end, End::last);
    EXPECT_EQ(plain_of(out), "abba");
    EXPECT_EQ(inf.run(source(d), o, &out).end, End::last);
    EXPECT_EQ(plain_of(out), "abbbb");
    // A copy from before the start: an error with an empty window, markers without one.
    Block c;
    c.lens[257] = 3, c.lens[256] = 3;
    const std::string from_window = c.bits("", true);
    EXPECT_EQ(inf.run(source(from_window), o, &out).end, End::error);
    o.unknown_window = true;
    ASSERT_EQ(inf.run(source(from_window), o, &out).end, End::last);
    ASSERT_EQ(out.marked.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out.marked.data()[i], kMarker + kWindow - 1);
    uint8_t w[kWindow] = {}, res[3];
    w[kWindow - 1] = 'z';
    EXPECT_TRUE(resolve(out.marked.data(), 3, w, 1, res));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(res), 3), "zzz");
    EXPECT_FALSE(resolve(out.marked.data(), 3, w, 0, res));  // a copy from before the stream
}

TEST(InflateMarkers, StrictHeadersAreRefused) {
    struct Spoil {
        const char* name;
        void (*apply)(Block&);
    };
    const Spoil spoils[] = {
        {"litlen code oversubscribed", [](Block& b) { b.lens['c'] = 1; }},
        {"litlen code incomplete", [](Block& b) { b.lens['b'] = 3; }},
        {"no end-of-block code", [](Block& b) { b.lens[256] = 0, b.lens['c'] = 2; }},
        {"more distance codes than there are", [](Block& b) { b.ndist = 31, b.lens.resize(b.nlit + 31, 0); }},
        {"code-length code incomplete", [](Block& b) { b.clen[18] = 0; }},
        {"code-length code oversubscribed", [](Block& b) { b.clen[5] = 1; }},
        {"a repeat with nothing before it", [](Block& b) { b.first_repeat = true, b.clen[16] = 2, b.clen[2] = 0; }},
        {"distance code incomplete", [](Block& b) { b.lens[b.nlit] = 2; }},
    };
    Inflater inf;
    {
        const std::string good = Block().bits("ab", false);
        Output out;
        ASSERT_EQ(inf.run(source(good), Options{}, &out).end, End::last);
        EXPECT_TRUE(inf.dynamic_header_at(source(good), 0));
    }
    for (const Spoil& s : spoils) {
        SCOPED_TRACE(s.name);
        Block b;
        s.apply(b);
        const std::string bad = b.bits("ab", false);
        Output out;
        Options o;
        o.unknown_window = true;
        EXPECT_EQ(inf.run(source(bad), o, &out).end, End::error);
        EXPECT_FALSE(inf.dynamic_header_at(source(bad), 0));
    }
}

TEST(InflateMarkers, CutAndStoredLengthDamageIsAnError) {
    Inflater inf;
    const std::string t = text(100000, 9);
    const std::string d = zlib_raw(t, 6, 8, Z_DEFAULT_STRATEGY), s = zlib_raw(t, 0, 8, Z_DEFAULT_STRATEGY);
    for (const size_t cut : {size_t{1}, size_t{10}, d.size() / 2, d.size() - 1}) {
        const std::string c = d.substr(0, cut);
        Output out;
        EXPECT_EQ(inf.run(source(c), Options{}, &out).end, End::error) << cut;
    }
    std::string bad = s;
    bad[3] ^= 1;  // NLEN of the first stored block
    Output out;
    EXPECT_EQ(inf.run(source(bad), Options{}, &out).end, End::error);
    // An output bound is kept, inside a block too.
    Options small;
    small.hard_out = 5000;
    EXPECT_EQ(inf.run(source(d), small, &out).end, End::full);
    EXPECT_LE(out.size(), 5000u);
}

}  // namespace

namespace {

// Markers replaced in runs of values: all bytes, markers at a run's first
// and last value, one marker among bytes, lengths off the run size, the
// whole window or part of it; into a separate array and in place (bytes
// over the values), as the parallel scan does, against a plain loop.
TEST(InflateMarkers, ResolveMatchesEachValueOnItsOwn) {
    std::vector<uint8_t> w(kWindow);
    for (size_t i = 0; i < kWindow; ++i) w[i] = static_cast<uint8_t>(i * 7 + 3);
    struct Shape {
        const char* name;
        size_t n;
        size_t every;  // a marker every this many values (0: none)
        size_t first;  // the first marker's place
    };
    const Shape shapes[] = {
        {"bytes only", 100, 0, 0},      {"marker first of a run", 64, 16, 0}, {"marker last of a run", 64, 16, 15},
        {"one among bytes", 333, 0, 170}, {"dense", 47, 1, 0},                {"sparse, odd length", 1001, 97, 5},
    };
    for (const Shape& sh : shapes) {
        for (size_t valid : {kWindow, size_t{100}, size_t{50}}) {
            std::vector<uint16_t> v(sh.n);
            std::string want(sh.n, '\0');
            bool below = false;  // a marker names a byte before the valid ones
            for (size_t i = 0; i < sh.n; ++i) {
                const bool mark = (sh.every && i >= sh.first && (i - sh.first) % sh.every == 0) || (!sh.every && i == sh.first && sh.first);
                const size_t place = mark ? kWindow - 1 - (i * 13) % 90 : 0;
                v[i] = mark ? static_cast<uint16_t>(kMarker + place) : static_cast<uint16_t>((i * 31) & 0xFF);
                want[i] = static_cast<char>(mark ? w[place] : v[i]);
                below |= mark && place < kWindow - valid;
            }
            std::string got(sh.n, '\0');
            EXPECT_EQ(resolve(v.data(), sh.n, w.data(), valid, reinterpret_cast<uint8_t*>(got.data())), !below) << sh.name;
            EXPECT_EQ(got, want) << sh.name << ", valid " << valid;
            std::vector<uint16_t> in_place = v;
            auto* bytes = reinterpret_cast<uint8_t*>(in_place.data());
            EXPECT_EQ(resolve(in_place.data(), sh.n, w.data(), valid, bytes), !below) << sh.name;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), sh.n), want) << sh.name << " in place, valid " << valid;
        }
    }
}

}  // namespace
