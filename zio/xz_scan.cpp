// The header scan over the blocks of an xz file: the blocks of the index
// are the engine's units, each decoded by a worker with its own block
// decoder (see scan_engine.h).
#include <algorithm>
#include <memory>
#include <vector>

#include "zio/scan_engine.h"
#include "zio/xz.h"

namespace zio::xz {

namespace {

constexpr size_t kInputBuffer = 64 * 1024;

class BlockDecoder final : public scan::UnitDecoder {
public:
    BlockDecoder(int fd, const std::vector<BlockInfo>& blocks) : in_(fd, kInputBuffer), blocks_(blocks) {}
    ~BlockDecoder() override { close(); }

    scan::Step open(const scan::Unit& u, uint64_t* memory) override {
        const BlockInfo& b = blocks_[u.index];
        strm_ = LZMA_STREAM_INIT;
        strm_.allocator = &kMapAllocator;
        open_ = true;
        finishing_ = false;
        stalls_ = 0;
        const lzma_ret r = open_block(in_, b, &strm_, &block_, filters_, &filters_set_);
        *memory = filters_set_ ? std::min<uint64_t>(dictionary_size(filters_), static_cast<uint64_t>(b.size)) : 0;
        in_.seek(b.in + block_.header_size);
        return r == LZMA_OK ? scan::Step::more : r == LZMA_MEM_ERROR ? scan::Step::failed : scan::Step::bad;
    }

    scan::Step decode(uint8_t* out, size_t n, size_t* produced) override {
        strm_.next_out = out;
        strm_.avail_out = n;
        scan::Step step = scan::Step::more;
        while (strm_.avail_out > 0 && step == scan::Step::more) {
            const size_t before = strm_.avail_out;
            const lzma_ret c = feed(&strm_, in_, &finishing_);
            if (c == kInputFailed) step = scan::Step::bad;
            else if (c == LZMA_STREAM_END) step = scan::Step::end;
            else if (c == LZMA_MEM_ERROR) step = scan::Step::failed;
            else if (c != LZMA_OK) step = scan::Step::bad;
            // A cut block: no progress once the input has ended.
            else if (finishing_ && strm_.avail_out == before && ++stalls_ > 2) step = scan::Step::bad;
        }
        *produced = n - strm_.avail_out;
        return step;
    }

    void close() override {
        if (!open_) return;
        lzma_end(&strm_);
        if (filters_set_) lzma_filters_free(filters_, &kMapAllocator);
        filters_set_ = false;
        open_ = false;
    }

private:
    Input in_;
    const std::vector<BlockInfo>& blocks_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1] = {};
    bool filters_set_ = false;
    bool open_ = false;
    bool finishing_ = false;
    int stalls_ = 0;
};

class Blocks final : public scan::UnitSource {
public:
    Blocks(int fd, const std::vector<BlockInfo>& blocks) : fd_(fd), blocks_(blocks) {}

    Next next(scan::Unit* u) override {
        if (next_ == blocks_.size()) return Next::end;
        const BlockInfo& b = blocks_[next_];
        *u = scan::Unit{b.in, b.in + static_cast<int64_t>(b.unpadded), b.out, b.size, next_};
        ++next_;
        return Next::unit;
    }
    std::unique_ptr<scan::UnitDecoder> decoder() override { return std::make_unique<BlockDecoder>(fd_, blocks_); }

private:
    int fd_;
    const std::vector<BlockInfo>& blocks_;
    size_t next_ = 0;
};

}  // namespace

std::unique_ptr<scan::Engine> start_block_scan(int fd, const std::vector<BlockInfo>& blocks, unsigned workers,
                                               uint64_t budget) {
    scan::Options o;
    o.workers = workers;
    o.ahead = 2 * size_t{workers} + 2;  // finished blocks hold only their records
    o.budget = budget;
    o.damage_ends_data = true;  // an ordinary pass would start at the next block's index entry
    return scan::start_engine(std::make_unique<Blocks>(fd, blocks), std::move(o));
}

}  // namespace zio::xz
