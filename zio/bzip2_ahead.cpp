// The blocks of a bzip2 file whose marks the first pass kept as access
// points, decoded whole by workers ahead of a reader that extracts (see
// block_ahead.h): each block alone from its mark, as the sequential decoder
// decodes it, so that its bytes, its end and its check are the same; the
// reader checks the stream's combined check over them in order.
#include "zio/bzip2_ahead.h"

#include <algorithm>

namespace zio::bz {
namespace {

// What libbz2's decoder holds for a block of a level: four bytes for each
// of the level's hundred thousand symbols, and its tables.
constexpr uint64_t kStatePerLevel = 4 * 100000;
constexpr uint64_t kStateFixed = 64 * 1024;

class BlockUnit final : public scan::UnitDecoder {
public:
    BlockUnit(int fd, std::shared_ptr<const std::vector<BzPoint>> points) : dec_(fd), points_(std::move(points)) {}

    scan::Step open(const scan::Unit& u, uint64_t* memory) override {
        const BzPoint& p = (*points_)[u.index];
        *memory = kStateFixed + kStatePerLevel * static_cast<uint64_t>(std::max(p.level - '0', 1));
        return dec_.begin(p.bit, p.level) ? scan::Step::more : scan::Step::bad;
    }
    scan::Step decode(uint8_t* out, size_t n, size_t* produced) override {
        switch (dec_.step(out, n, produced)) {
        case BlockDecode::Step::more: return scan::Step::more;
        case BlockDecode::Step::done: return scan::Step::end;
        default: return scan::Step::bad;
        }
    }
    ahead::Tail tail() const { return ahead::Tail{dec_.end_bit(), dec_.crc()}; }

private:
    BlockDecode dec_;
    std::shared_ptr<const std::vector<BzPoint>> points_;
};

class AheadPoints final : public ahead::Source {
public:
    AheadPoints(int fd, std::shared_ptr<const std::vector<BzPoint>> points) : fd_(fd), points_(std::move(points)) {}
    size_t count() const override { return points_->size(); }
    scan::Unit unit(size_t i) const override {
        const BzPoint& p = (*points_)[i];
        // The next point bounds the block's bytes; the last one is sized
        // as a block of its level, and grows as it decodes.
        const int64_t size = i + 1 < points_->size() ? (*points_)[i + 1].out - p.out
                                                     : int64_t{100000} * std::max(p.level - '0', 1);
        return scan::Unit{p.bit / 8, p.bit / 8, p.out, size, i};
    }
    std::unique_ptr<scan::UnitDecoder> decoder() override { return std::make_unique<BlockUnit>(fd_, points_); }
    ahead::Tail tail(const scan::UnitDecoder& dec) const override {
        return static_cast<const BlockUnit&>(dec).tail();
    }

private:
    int fd_;
    std::shared_ptr<const std::vector<BzPoint>> points_;
};

}  // namespace

std::unique_ptr<ahead::Pipeline> start_ahead(int fd, std::shared_ptr<const std::vector<BzPoint>> points,
                                             unsigned workers, uint64_t budget) {
    return std::make_unique<ahead::Pipeline>(std::make_unique<AheadPoints>(fd, std::move(points)), 0, workers, budget);
}

}  // namespace zio::bz
