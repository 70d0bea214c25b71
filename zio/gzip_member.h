// The pieces of a gzip member that the parallel scan (gzip_scan.cpp) needs
// beside its workers: where the deflate data starts, CRC-32s of pieces put
// together, and a decoded piece cut into the tar records of the output.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zio/tar_record.h"

namespace zio::gzip {

// The byte after a gzip member header at the file's start, or 0 when there
// is none or it can't be read.
uint64_t deflate_start(int fd);

// Records a piece keeps at most; past them the reader decodes the ordinary way.
constexpr size_t kMaxCutRecords = 4096;

// Cuts a chunk's output into the 512-byte records of the whole output: the
// bytes before its first record boundary (head), each tar-marked record
// after it, and the bytes after its last boundary (tail).
struct Record {
    int64_t at;
    uint8_t bytes[512];
};
struct Cut {
    int64_t pos;   // output position of the next byte
    size_t first;  // bytes before the first boundary
    uint8_t head[512], tail[512];
    size_t head_len = 0, tail_len = 0;
    std::vector<Record> records;
    Cut(int64_t at) : pos(at), first(static_cast<size_t>((512 - at % 512) % 512)) {}
    void feed(const uint8_t* p, size_t n) {
        while (n > 0) {
            size_t k;
            if (head_len < first) {
                k = std::min(n, first - head_len);
                std::memcpy(head + head_len, p, k);
                head_len += k;
            } else if (tail_len == 0 && n >= 512) {
                k = 512;
                if (tar_mark(p, 512)) keep(pos, p);
            } else {
                k = std::min(n, 512 - tail_len);
                std::memcpy(tail + tail_len, p, k);
                tail_len += k;
                if (tail_len == 512) {
                    tail_len = 0;
                    if (tar_mark(tail, 512)) keep(pos + static_cast<int64_t>(k) - 512, tail);
                }
            }
            p += k, n -= k, pos += static_cast<int64_t>(k);
        }
    }
    void keep(int64_t at, const uint8_t* p) {
        if (records.size() >= kMaxCutRecords) return;  // a chunk of little more than headers: the ordinary way past them
        records.push_back(Record{at, {}});
        std::memcpy(records.back().bytes, p, 512);
    }
};

}  // namespace zio::gzip
