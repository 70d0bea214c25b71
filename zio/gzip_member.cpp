#include "zio/gzip_member.h"

#include "base/io.h"
#include "zio/gzip_scan.h"

namespace zio::gzip {

uint32_t crc32_combine(uint32_t a, uint32_t b, uint64_t len_b) {
    // Multiplication modulo the CRC polynomial, reflected.
    auto mult = [](uint32_t x, uint32_t y) {
        uint32_t m = 1u << 31, p = 0;
        for (;;) {
            if (x & m) {
                p ^= y;
                if ((x & (m - 1)) == 0) break;
            }
            m >>= 1;
            y = y & 1 ? (y >> 1) ^ 0xEDB88320u : y >> 1;
        }
        return p;
    };
    // x^(8 len_b) by squaring: x^(2^k) for k = 3 (one byte) on.
    uint32_t p = 1u << 31, sq = 1u << 30;  // x^0, x^1
    for (int k = 0; k < 3; ++k) sq = mult(sq, sq);
    for (uint64_t n = len_b; n; n >>= 1) {
        if (n & 1) p = mult(sq, p);
        sq = mult(sq, sq);
    }
    return mult(p, a) ^ b;
}

// Reads the header fields the flags announce, to the byte after them.
uint64_t deflate_start(int fd) {
    uint8_t h[10];
    if (!base::pread_all(fd, h, 10, 0) || h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0)) return 0;
    uint64_t at = 10;
    if (h[3] & 4) {  // extra field
        uint8_t x[2];
        if (!base::pread_all(fd, x, 2, static_cast<int64_t>(at))) return 0;
        at += 2 + (x[0] | x[1] << 8);
    }
    for (int flag : {8, 16}) {  // name, comment: up to a NUL
        if (!(h[3] & flag)) continue;
        uint8_t b[256];
        for (;;) {
            const ssize_t r = base::pread_retrying(fd, b, sizeof b, static_cast<int64_t>(at));
            if (r <= 0) return 0;
            const void* nul = std::memchr(b, 0, static_cast<size_t>(r));
            if (nul) {
                at += static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - b) + 1;
                break;
            }
            at += static_cast<uint64_t>(r);
        }
    }
    if (h[3] & 2) at += 2;  // header CRC
    return at;
}

}  // namespace zio::gzip
