// The blocks of a bzip2 file whose marks the first pass kept as access
// points, decoded whole by workers ahead of a reader that extracts (see
// block_ahead.h): each block alone from its mark, as the sequential decoder
// decodes it, so that its bytes, its end and its check are the same; the
// reader checks the stream's combined check over them in order.
#include "zio/bzip2_ahead.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "zio/bzip2_fast_load.h"

namespace zio::bz {
namespace {

// What libbz2's decoder holds for a block of a level: four bytes for each
// of the level's hundred thousand symbols, and its tables.
constexpr uint64_t kStatePerLevel = 4 * 100000;
constexpr uint64_t kStateFixed = 64 * 1024;
// What the own decoder holds: two words and a byte for each symbol, and
// the block's bytes read.
constexpr uint64_t kFastPerLevel = 10 * 100000;

// Each block by the own decoder first, as the scan's workers decode them;
// libbz2 for those it refuses. A block it took whose check then fails is
// handed to the reader, which decodes it again by libbz2 from the bytes
// taken on, so that damage reads as in the sequential pass.
class BlockUnit final : public scan::UnitDecoder {
public:
    BlockUnit(int fd, int64_t size, std::shared_ptr<const std::vector<BzPoint>> points)
        : dec_(fd), in_(fd), size_(size), points_(std::move(points)) {}

    scan::Step open(const scan::Unit& u, uint64_t* memory) override {
        index_ = u.index;
        started_ = false;
        const BzPoint& p = (*points_)[u.index];
        *memory = kStateFixed + kFastPerLevel * static_cast<uint64_t>(std::max(p.level - '0', 1));
        return scan::Step::more;
    }
    scan::Step decode(uint8_t* out, size_t n, size_t* produced) override {
        if (!started_ && !start()) return scan::Step::bad;
        if (fast_) {
            *produced = fl_.fast.read(out, n);
            if (*produced > 0) return scan::Step::more;
            return fl_.fast.verified() ? scan::Step::end : scan::Step::failed;
        }
        switch (dec_.step(out, n, produced)) {
        case BlockDecode::Step::more: return scan::Step::more;
        case BlockDecode::Step::done: return scan::Step::end;
        default: return scan::Step::bad;
        }
    }
    ahead::Tail tail() const {
        if (!fast_) return ahead::Tail{dec_.end_bit(), dec_.crc()};
        const int64_t bit = (*points_)[index_].bit;
        return ahead::Tail{bit / 8 * 8 + static_cast<int64_t>(fl_.fast.end_bit()), fl_.fast.stored_crc()};
    }

private:
    bool start() {
        started_ = true;
        const BzPoint& p = (*points_)[index_];
        const int64_t next = index_ + 1 < points_->size() ? (*points_)[index_ + 1].bit : 0;
        try {
            fast_ = load_fast(fl_, in_, size_, p.bit, p.level, next,
                              [&](int64_t to, size_t m) { return marks_in_raw(fl_, p.bit, to, m); });
        } catch (const std::bad_alloc&) {
            fast_ = false;  // no room for its tables: libbz2's are smaller
        }
        return fast_ || dec_.begin(p.bit, p.level);
    }

    BlockDecode dec_;
    FastLoad fl_;
    Input in_;
    int64_t size_;
    std::shared_ptr<const std::vector<BzPoint>> points_;
    size_t index_ = 0;
    bool started_ = false, fast_ = false;
};

class AheadPoints final : public ahead::Source {
public:
    AheadPoints(int fd, std::shared_ptr<const std::vector<BzPoint>> points) : fd_(fd), points_(std::move(points)) {
        struct stat st {};
        size_ = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    }
    size_t count() const override { return points_->size(); }
    scan::Unit unit(size_t i) const override {
        const BzPoint& p = (*points_)[i];
        // The next point bounds the block's bytes; the last one is sized
        // as a block of its level, and grows as it decodes.
        const int64_t size = i + 1 < points_->size() ? (*points_)[i + 1].out - p.out
                                                     : int64_t{100000} * std::max(p.level - '0', 1);
        return scan::Unit{p.bit / 8, p.bit / 8, p.out, size, i};
    }
    std::unique_ptr<scan::UnitDecoder> decoder() override { return std::make_unique<BlockUnit>(fd_, size_, points_); }
    ahead::Tail tail(const scan::UnitDecoder& dec) const override {
        return static_cast<const BlockUnit&>(dec).tail();
    }

private:
    int fd_;
    int64_t size_;
    std::shared_ptr<const std::vector<BzPoint>> points_;
};

}  // namespace

std::unique_ptr<ahead::Pipeline> start_ahead(int fd, std::shared_ptr<const std::vector<BzPoint>> points,
                                             unsigned workers, uint64_t budget) {
    return std::make_unique<ahead::Pipeline>(std::make_unique<AheadPoints>(fd, std::move(points)), 0, workers, budget);
}

}  // namespace zio::bz
