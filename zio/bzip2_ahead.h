// bzip2 blocks decoded whole by workers ahead of a reader that extracts.
#pragma once
#include <memory>
#include <vector>

#include "zio/block_ahead.h"
#include "zio/bzip2_blocks.h"

namespace zio::bz {

// What the reader's own decoder holds at most while workers decode ahead
// of it: libbz2's state and the own decoder's arrays for 900 kB blocks.
constexpr uint64_t kOwnDecoder = uint64_t{12} << 20;

// The blocks whose marks points holds (in output order) are the units,
// each decoded alone from its mark in its stream's level; a unit's tail is
// the block's end bit and check. Throws when no memory or no thread can be
// had.
std::unique_ptr<ahead::Pipeline> start_ahead(int fd, std::shared_ptr<const std::vector<BzPoint>> points,
                                             unsigned workers, uint64_t budget);

}  // namespace zio::bz
