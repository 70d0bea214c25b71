// Data and raw deflate streams for the tests of the deflate decoder, its
// block finder and the parallel gzip pass: text, structured binary, random
// bytes, and a stream whose compressed bytes hold many false block starts.
#pragma once
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"
#include "zio/inflate_markers.h"

namespace qt {

inline size_t read_string(void* ctx, uint64_t at, uint8_t* dst, size_t n) {
    const auto* s = static_cast<const std::string*>(ctx);
    if (at >= s->size()) return 0;
    const size_t k = std::min<size_t>(n, s->size() - at);
    std::memcpy(dst, s->data() + at, k);
    return k;
}
inline zio::inflate::Source source_of(const std::string& s) { return {read_string, const_cast<std::string*>(&s)}; }

// Text of a few words (copies reach far back), structured bytes of a small
// alphabet (random bytes: support.h).
inline std::string text(size_t n, unsigned seed) {
    static const char* words[] = {"archive", "member", "header ", "the ", "of ", "block\n", "data ", "tar ", "0123 "};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += words[rng() % 9];
    s.resize(n);
    return s;
}
inline std::string binary(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((rng() % 7) * (i % 13) + (i >> 12));
    return s;
}
// Raw deflate of the pieces, each at its own level (a level change ends a
// block): level 0 keeps a piece's bytes as they are in the stream.
inline std::string zlib_raw_pieces(const std::vector<std::pair<std::string, int>>& pieces, int mem_level = 8,
                                   int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    deflateInit2(&z, pieces.empty() ? 6 : pieces[0].second, Z_DEFLATED, -15, mem_level, strategy);
    size_t total = 0;
    for (const auto& p : pieces) total += p.first.size();
    std::string out(deflateBound(&z, total) + 1024 * (pieces.size() + 1), '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) deflateParams(&z, pieces[i].second, strategy);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[i].first.data()));
        z.avail_in = static_cast<uInt>(pieces[i].first.size());
        deflate(&z, i + 1 == pieces.size() ? Z_FINISH : Z_NO_FLUSH);
    }
    if (pieces.empty()) deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}
inline std::string zlib_raw(const std::string& data, int level, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY) {
    return zlib_raw_pieces({{data, level}}, mem_level, strategy);
}

inline std::string isal_raw(const std::string& data, int level) {
    isal_zstream z;
    isal_deflate_init(&z);
    std::vector<uint8_t> work(level == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
    z.level = static_cast<uint32_t>(level);
    z.level_buf = work.data();
    z.level_buf_size = static_cast<uint32_t>(work.size());
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    std::string out(data.size() + data.size() / 8 + 4096, '\0');
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uint32_t>(data.size());
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    z.avail_out = static_cast<uint32_t>(out.size());
    isal_deflate(&z);
    out.resize(out.size() - z.avail_out);
    return out;
}

// Pieces whose stored bytes hold false block starts: LEN/NLEN pairs after a
// zero byte, real dynamic block headers with some data after them, and
// whole small deflate streams that decode cleanly to their final block;
// between them, text compressed at level 6.
inline std::vector<std::pair<std::string, int>> planted_pieces(size_t rounds, unsigned seed) {
    std::mt19937 rng(seed);
    const std::string header_and_some = zlib_raw(text(20000, seed), 6).substr(0, 300);
    const std::string whole = zlib_raw(text(3000, seed + 1), 6);
    std::vector<std::pair<std::string, int>> pieces;
    for (size_t r = 0; r < rounds; ++r) {
        std::string planted;
        for (int k = 0; k < 12; ++k) {
            planted += random_bytes(500 + rng() % 700, static_cast<unsigned>(rng()));
            switch (k % 3) {
            case 0: planted += std::string("\0\x34\x12\xCB\xED", 5); break;
            case 1: planted += header_and_some; break;
            default: planted += whole; break;
            }
        }
        pieces.push_back({planted, 0});
        pieces.push_back({text(8000 + rng() % 20000, static_cast<unsigned>(rng())), 6});
    }
    return pieces;
}

inline std::string joined(const std::vector<std::pair<std::string, int>>& pieces) {
    std::string s;
    for (const auto& p : pieces) s += p.first;
    return s;
}

}  // namespace qt
