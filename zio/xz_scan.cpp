// The header scan over the blocks of an xz file: the blocks of the index
// are the engine's units, each decoded by a worker with its own block
// decoder (see scan_engine.h).
#include <algorithm>
#include <memory>
#include <vector>

#include "zio/block_ahead.h"
#include "zio/scan_engine.h"
#include "zio/xz.h"

namespace zio::xz {

namespace {

constexpr size_t kInputBuffer = 64 * 1024;

scan::Unit unit_of(const std::vector<BlockInfo>& blocks, size_t i) {
    const BlockInfo& b = blocks[i];
    return scan::Unit{b.in, b.in + static_cast<int64_t>(b.unpadded), b.out, b.size, i};
}

class BlockUnit final : public scan::UnitDecoder {
public:
    BlockUnit(int fd, const std::vector<BlockInfo>& blocks)
        : in_(fd, kInputBuffer), blocks_(blocks), block_(&kMapAllocator) {}

    scan::Step open(const scan::Unit& u, uint64_t* memory) override {
        const BlockInfo& b = blocks_[u.index];
        feeding_ = Feeding{};
        const lzma_ret r = block_.open(in_, b);
        *memory = block_.header_read() ? std::min<uint64_t>(block_.dictionary(), static_cast<uint64_t>(b.size)) : 0;
        in_.seek(block_.header_read() ? block_.data_at() : b.in);
        return r == LZMA_OK ? scan::Step::more : r == LZMA_MEM_ERROR ? scan::Step::failed : scan::Step::bad;
    }

    scan::Step decode(uint8_t* out, size_t n, size_t* produced) override {
        lzma_stream& strm = *block_.stream();
        strm.next_out = out;
        strm.avail_out = n;
        scan::Step step = scan::Step::more;
        while (strm.avail_out > 0 && step == scan::Step::more) {
            const lzma_ret c = feed(&strm, in_, &feeding_);
            if (c == kInputFailed) step = scan::Step::bad;
            else if (c == LZMA_STREAM_END) step = scan::Step::end;
            else if (c == LZMA_MEM_ERROR) step = scan::Step::failed;
            else if (c != LZMA_OK) step = scan::Step::bad;  // a cut block among them (no progress)
        }
        *produced = n - strm.avail_out;
        return step;
    }

    void close() override { block_.close(); }

private:
    Input in_;
    const std::vector<BlockInfo>& blocks_;
    BlockDecoder block_;
    Feeding feeding_;
};

class Blocks final : public scan::UnitSource {
public:
    Blocks(int fd, const std::vector<BlockInfo>& blocks) : fd_(fd), blocks_(blocks) {}

    Next next(scan::Unit* u) override {
        if (next_ == blocks_.size()) return Next::end;
        *u = unit_of(blocks_, next_++);
        return Next::unit;
    }
    std::unique_ptr<scan::UnitDecoder> decoder() override { return std::make_unique<BlockUnit>(fd_, blocks_); }

private:
    int fd_;
    const std::vector<BlockInfo>& blocks_;
    size_t next_ = 0;
};

// The blocks of the index as units decoded whole ahead of the reader.
class AheadBlocks final : public ahead::Source {
public:
    AheadBlocks(int fd, const std::vector<BlockInfo>& blocks) : fd_(fd), blocks_(blocks) {}
    size_t count() const override { return blocks_.size(); }
    scan::Unit unit(size_t i) const override { return unit_of(blocks_, i); }
    std::unique_ptr<scan::UnitDecoder> decoder() override { return std::make_unique<BlockUnit>(fd_, blocks_); }

private:
    int fd_;
    const std::vector<BlockInfo>& blocks_;
};

}  // namespace

std::unique_ptr<ahead::Pipeline> start_block_ahead(int fd, const std::vector<BlockInfo>& blocks, size_t first,
                                                   unsigned workers, uint64_t budget) {
    return std::make_unique<ahead::Pipeline>(std::make_unique<AheadBlocks>(fd, blocks), first, workers, budget);
}

std::unique_ptr<scan::Engine> start_block_scan(int fd, const std::vector<BlockInfo>& blocks, unsigned workers,
                                               uint64_t budget) {
    scan::Options o;
    o.workers = workers;
    o.ahead = 2 * size_t{workers} + 2;  // finished blocks hold only their records
    o.longest_first = true;  // blocks of very different input, a few for each worker
    o.budget = budget;
    o.damage_ends_data = true;  // an ordinary pass would start at the next block's index entry
    return scan::start_engine(std::make_unique<Blocks>(fd, blocks), std::move(o));
}

}  // namespace zio::xz
