// The header scan of a gzip file on every core: the first member's deflate
// data cut into chunks, each decoded by a worker from a block start it
// finds, without the window before it; a chunk's output used only once the
// data before it ended exactly at its start, its markers then replaced.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "zio/codec.h"

namespace zio::gzip {

// Where a decoding of the member may start again: at a block's
// header (a bit of the file), with the output before it, the CRC-32 of that
// output and the 32 KiB (or fewer, near the start) before it.
struct ScanPoint {
    int64_t out = 0;
    uint64_t bit = 0;
    uint32_t crc = 0;
    std::vector<uint8_t> window;
};

class ParallelScan {
public:
    virtual ~ParallelScan() = default;
    virtual Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) = 0;
    virtual uint64_t decoded() const = 0;
    // The points taken since the last call, in output order.
    virtual void take_points(std::vector<ScanPoint>* points) = 0;
};

// Starts the workers for the file's first member, with zio::parallel_settings();
// nullptr where the scan does not pay or can't be had (no worker, a file
// of few chunks, a header it can't read, no thread or memory).
// With a feed, and chunks of the content key's size, the workers hash each
// chunk they read whole for it.
std::unique_ptr<ParallelScan> start_parallel_scan(int fd, std::shared_ptr<KeyFeed> feed = nullptr);

// The CRC-32 of a then b, from theirs and b's length.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

}  // namespace zio::gzip
