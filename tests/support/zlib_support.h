// gzip streams made in memory with zlib, for tests that need more data
// than the system's gzip could compress in the time of a test.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>

namespace qt {

// A gzip member whose deflate data is one compressed run of zeros, each
// ended by a full flush so that the same bytes can stand for every run;
// then an empty last block and the trailer.
inline std::string gzip_of_zeros(uint64_t runs, size_t run) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string zeros(run, '\0'), one(run / 100 + 4096, '\0');
    s.next_in = reinterpret_cast<Bytef*>(zeros.data());
    s.avail_in = static_cast<uInt>(run);
    s.next_out = reinterpret_cast<Bytef*>(one.data());
    s.avail_out = static_cast<uInt>(one.size());
    deflate(&s, Z_FULL_FLUSH);
    one.resize(one.size() - s.avail_out);
    deflateEnd(&s);
    std::string g("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10);
    for (uint64_t i = 0; i < runs; ++i) g += one;
    g += std::string("\x03\x00", 2);  // a last block with nothing in it
    const uLong crc_run = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.data()), run);
    uLong crc = crc32(0, nullptr, 0);
    for (uint64_t i = 0; i < runs; ++i) crc = crc32_combine(crc, crc_run, static_cast<z_off_t>(run));
    const uint64_t len = runs * run;
    for (int i = 0; i < 4; ++i) g += static_cast<char>((crc >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) g += static_cast<char>((len >> (8 * i)) & 0xFF);
    return g;
}

// The bytes as one gzip member.
inline std::string gzip_member(const std::string& data) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

}  // namespace qt
