// The header scan of a bzip2 file: worker threads find the block marks and
// decode the blocks ahead of the reader, each block alone from its mark;
// the reader takes them in stream order, trusting a mark as a block start
// only where the block before it ended, and serves the records it asks for
// from the blocks' output.
#pragma once
#include <cstdint>
#include <memory>

#include "zio/bzip2_blocks.h"
#include "zio/codec.h"
#include "zio/parallel.h"

namespace zio::bz {

class BlockScan {
public:
    virtual ~BlockScan() = default;
    // As Codec::scan_record; access points of the blocks passed are added
    // to the list given at the start.
    virtual Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) = 0;
    // Bytes the workers decoded.
    virtual uint64_t decoded() const = 0;
};

// Starts the workers on the file fd (a bzip2 stream from offset 0) with
// the settings' worker count, budget and chunk; nullptr when there are no
// workers to start. Throws when no thread or no memory can be had.
// With a feed and the settings' own chunk size, the workers search the
// file in chunks of the content key's size and hash each for it.
std::unique_ptr<BlockScan> start_scan(int fd, const Parallel& settings, PointList<BzPoint>* points,
                                      std::shared_ptr<KeyFeed> feed = nullptr);

}  // namespace zio::bz
