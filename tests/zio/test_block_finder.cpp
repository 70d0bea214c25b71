// The block finder: from any bit of a stream, the first candidate it
// confirms by decoding on; chunks decoded that way and used only where the
// chunk before ended exactly at their start give the stream's bytes, byte
// for byte, also on a stream planted with false starts (stored LEN/NLEN
// pairs, real dynamic headers, whole small streams inside stored blocks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/deflate_corpus.h"
#include "zio/block_finder.h"

namespace {

using namespace zio::inflate;

struct Chained {
    std::string out;
    unsigned tries = 0;     // candidates decoded from
    unsigned used = 0;      // chunks whose own decoding was used
    unsigned rejected = 0;  // chunks decoded cleanly from a start the chain never met
    bool ok = false;
};

// Each chunk of chunk_bytes decoded from its first confirmed candidate up to
// the next chunk's first bit; then, in order, a chunk's output taken where it
// started at the previous end, else that chunk decoded again from there with
// the window known.
Chained chain(const std::string& deflated, uint64_t chunk_bytes) {
    Chained c;
    Inflater inf;
    const Source src = qt::source_of(deflated);
    const uint64_t cb = chunk_bytes * 8, chunks = (deflated.size() * 8 + cb - 1) / cb;
    struct Piece {
        Result r;
        Candidate from;
        Output out;
    };
    std::vector<Piece> pieces(chunks);
    for (uint64_t j = 1; j < chunks; ++j) {
        Options o;
        o.unknown_window = true;
        o.stop_key = (j + 1) * cb;
        pieces[j].r = decode_from_candidate(src, j * cb, (j + 1) * cb, inf, o, &pieces[j].out, &pieces[j].from, &c.tries);
    }
    uint64_t at = 0;
    bool stored = false;
    for (int guard = 0; guard < 100000; ++guard) {
        const uint64_t j = at / cb;
        Piece& p = pieces[std::min(j, chunks - 1)];
        const bool fits = j > 0 && j < chunks && p.r.end != End::error && p.from.key == at && p.from.stored == stored;
        Result r;
        if (fits) {
            ++c.used;
            const size_t valid = std::min(c.out.size(), kWindow);
            std::string w(kWindow, '\0');
            std::memcpy(&w[kWindow - valid], c.out.data() + c.out.size() - valid, valid);
            std::string bytes(p.out.marked.size(), '\0');
            if (!resolve(p.out.marked.data(), p.out.marked.size(), reinterpret_cast<const uint8_t*>(w.data()), valid,
                         reinterpret_cast<uint8_t*>(bytes.data())))
                return c;
            c.out += bytes;
            c.out.append(reinterpret_cast<const char*>(p.out.plain.data()) + p.out.base, p.out.plain.size() - p.out.base);
            r = p.r;
        } else {
            Options o;
            o.start_key = at;
            o.start_stored = stored;
            o.stop_key = (j + 1) * cb;
            const size_t valid = std::min(c.out.size(), kWindow);
            o.window = reinterpret_cast<const uint8_t*>(c.out.data()) + c.out.size() - valid;
            o.window_len = valid;
            Output out;
            r = inf.run(src, o, &out);
            c.out.append(reinterpret_cast<const char*>(out.plain.data()) + out.base, out.plain.size() - out.base);
        }
        if (r.end == End::last) {
            c.ok = true;
            for (uint64_t k = 1; k < chunks; ++k) c.rejected += pieces[k].r.end != End::error;
            c.rejected -= c.used;
            return c;
        }
        if (r.end != End::limit) return c;
        at = r.end_key;
        stored = r.end_stored;
    }
    return c;
}

TEST(BlockFinder, ChunksChainedGiveTheStreamAndFalseStartsCostNoByte) {
    const std::string t = qt::text(900000, 4), b = qt::binary(700000, 5), r = qt::random_bytes(300000, 6);
    const auto planted = qt::planted_pieces(40, 7);
    struct Case {
        const char* name;
        std::string data, deflated;
        bool false_starts;  // the stream is made to hold false starts
        bool small_blocks;  // its blocks are far smaller than 64 KiB
    };
    const Case cases[] = {
        {"text -6", t, qt::zlib_raw(t, 6), false, false},
        {"binary -1", b, qt::zlib_raw(b, 1), false, true},
        {"random (stored)", r, qt::zlib_raw(r, 6), false, true},
        {"tiny blocks", b, qt::zlib_raw(b, 6, 1), false, true},
        {"isa-l level 1", t, qt::isal_raw(t, 1), false, false},
        {"planted false starts", qt::joined(planted), qt::zlib_raw_pieces(planted), true, true},
    };
    for (const Case& c : cases) {
        for (const uint64_t chunk : {uint64_t{4096}, uint64_t{65536}, uint64_t{16384}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            const Chained got = chain(c.deflated, chunk);
            ASSERT_TRUE(got.ok);
            ASSERT_EQ(got.out.size(), c.data.size());
            EXPECT_TRUE(got.out == c.data);
            const uint64_t chunks = (c.deflated.size() + chunk - 1) / chunk;
            // Where blocks are small, every chunk's own decoding but the
            // first's is used; in the planted stream, false starts are
            // decoded from, some break (the next candidate is tried), some
            // decode cleanly and are put aside.
            if (c.small_blocks && chunk == 65536) {
                EXPECT_GE(got.used + 2, chunks);
            }
            if (c.false_starts && chunk == 4096) {
                EXPECT_GT(got.tries, got.used + got.rejected);
                EXPECT_GT(got.rejected, 10u);
            }
        }
    }
}

// A candidate that the finder gives is a block start a decoder takes: from
// a spread of bits, each one found lies at or past where the look began and
// decodes with a valid header.
TEST(BlockFinder, FindsTheFirstRealStartPastAnyBit) {
    const std::string t = qt::text(400000, 8);
    const std::string d = qt::zlib_raw(t, 6, 1);
    Inflater inf;
    Options all;
    std::vector<uint64_t> keys;
    all.block_keys = &keys;
    Output out;
    ASSERT_EQ(inf.run(qt::source_of(d), all, &out).end, End::last);
    ASSERT_GT(keys.size(), 10u);
    for (size_t k = 1; k + 1 < keys.size(); k += keys.size() / 10) {
        // Just past a real start: the next real one is found, none between.
        Options o;
        o.unknown_window = true;
        o.stop_key = keys[k + 1] + 1;
        Candidate c;
        const Result r = decode_from_candidate(qt::source_of(d), keys[k] - 40, keys[k] + 1, inf, o, &out, &c);
        ASSERT_NE(r.end, End::error);
        EXPECT_EQ(c.key, keys[k]);
    }
}

}  // namespace
