// bzip2: blocks are found by their 48-bit mark at any bit offset, and each
// is decoded alone from its mark (bzip2_blocks.h), ending at the next mark
// at which it decodes whole. So every block start is an access point, and several
// streams one after another are one stream, as bzip2 itself reads them;
// the streams' combined checks are verified here.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "zio/bzip2_ahead.h"
#include "zio/bzip2_blocks.h"
#include "zio/bzip2_scan.h"
#include "zio/codec.h"
#include "zio/parallel.h"

namespace zio {
namespace {

using bz::BzPoint;
using bz::kBlockMark;
using bz::kEndMark;

constexpr size_t kScratch = 64 * 1024;

class Bzip2 final : public PointCodec<BzPoint> {
public:
    explicit Bzip2(int fd) : PointCodec(Thinning::halve, sizeof(BzPoint), 1), in_(fd), block_(fd) {}
    ~Bzip2() override { pipe_.reset(); }

    int64_t restart(int64_t target) override {
        piped_ = false;
        skip_ = 0;
        const BzPoint* p = points_.before(target);
        if (p) {
            level_ = p->level;
            combined_ = p->combined;
            out_ = p->out;
            next_bit_ = p->bit;
            first_ = false;  // the point may come from the header scan, before any header was read here
            state_ = State::load;
            if (pipe_) {
                // The workers drop the blocks before this one and go on from it.
                pipe_->start_at(unit_from(p->bit));
            }
        } else {
            out_ = 0;
            header_at_ = 0;
            first_ = true;
            state_ = State::header;
        }
        return out_;
    }

    // Streams and blocks are taken one after another in a loop, each
    // empty stream one step, so that no input sets a depth of calls.
    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        size_t done = 0;
        Status s = Status::ok;
        while (done < n && s == Status::ok) {
            switch (state_) {
            case State::dead: s = Status::error; break;
            case State::ended: s = Status::end; break;
            case State::block: s = decode_block(dst + done, n - done, &done); break;
            case State::header:
            case State::load:
                s = state_ == State::header ? stream_start() : load_block();
                if (s == Status::ok && tick(10)) s = Status::stopped;
                break;
            }
        }
        *produced = done;
        return s;
    }

    // The blocks whose marks the points hold, after the one being read, go
    // to workers; off: the block being read is decoded here again from
    // where the reader is.
    void decode_ahead(bool on) override {
        if (!on) {
            if (piped_ && !own_block()) state_ = State::dead;
            ahead_decoded_ += pipe_ ? pipe_->decoded() : 0;
            pipe_.reset();
            ahead_points_.reset();
            return;
        }
        if (pipe_ || pipe_failed_) return;
        const Parallel p = parallel_settings();
        if (p.workers == 0) return;
        const int64_t from = state_ == State::block ? block_bit_ + 1 : state_ == State::load ? next_bit_ : header_at_ * 8;
        try {
            auto points = std::make_shared<std::vector<BzPoint>>();
            for (const BzPoint& q : points_.all())
                if (q.bit >= from) points->push_back(q);
            if (points->empty()) return;
            ahead_points_ = points;
            pipe_ = bz::start_ahead(in_.fd(), points, p.workers, ahead_budget(p.budget, bz::kOwnDecoder));
        } catch (...) {  // no memory, or no threads: decoded here, one block after another
            pipe_.reset();
            ahead_points_.reset();
            pipe_failed_ = true;
        }
    }

    // The header scan: workers decode the blocks ahead (bzip2_scan.h).
    void set_key_feed(std::shared_ptr<KeyFeed> feed) override { key_feed_ = std::move(feed); }
    bool scan_start() override {
        try {
            scan_ = bz::start_scan(in_.fd(), parallel_settings(), &points_, std::move(key_feed_));
        } catch (...) {  // no thread, or no memory: the sequential pass
            scan_.reset();
        }
        return scan_ != nullptr;
    }
    Scan scan_record(int64_t at, uint8_t* rec, int64_t* limit) override {
        return scan_ ? scan_->record_at(at, rec, limit) : Scan::fallback;
    }
    void scan_stop() override {
        if (!scan_) return;
        scan_decoded_ += scan_->decoded();
        scan_.reset();
    }
    uint64_t ahead_decoded() const override { return ahead_decoded_ + (pipe_ ? pipe_->decoded() : 0); }
    uint64_t scan_decoded() const override {
        return scan_decoded_ + (scan_ ? scan_->decoded() : 0) + (pipe_ ? pipe_->dropped() : 0);
    }

    void export_points(Index& ix) const override {
        for (const BzPoint& p : points_.all())
            ix.bzip2.push_back({p.out, p.bit, p.combined, static_cast<uint8_t>(p.level - '0')});
    }
    void import_points(const Index& ix) override {
        for (const Bzip2Point& p : ix.bzip2)
            if (points_.wanted(p.out)) points_.add(BzPoint{p.out, p.bit, p.combined, static_cast<char>('0' + p.level)});
    }

private:
    // header: a stream header at header_at_; load: a block or a stream's
    // end mark at next_bit_; block: libbz2 decodes the loaded block.
    enum class State { header, load, block, ended, dead };

    Status fail() {
        state_ = State::dead;
        return Status::error;
    }

    // The stream header at header_at_; the first block (or an empty
    // stream's end mark) follows. A header that isn't there ends the data
    // after a stream (trailing bytes are ignored) and is damage at the start.
    Status stream_start() {
        const bool have = bytes_from(header_at_, 10);
        if (in_.failed()) return fail();
        if (!have || raw(0) != 'B' || raw(1) != 'Z' || raw(2) != 'h' || raw(3) < '1' || raw(3) > '9') {
            if (first_) return fail();
            state_ = State::ended;
            return Status::end;
        }
        first_ = false;
        level_ = static_cast<char>(raw(3));
        combined_ = 0;
        next_bit_ = (header_at_ + 4) * 8;
        state_ = State::load;
        return Status::ok;
    }

    // Reads the block or end mark at file bit offset next_bit_ and sets up
    // the block's decoding, or checks the stream's combined check at its end.
    Status load_block() {
        const int64_t bit = next_bit_;
        const int64_t first_byte = bit / 8;
        const int shift = static_cast<int>(bit % 8);
        const auto start = static_cast<uint64_t>(shift);
        auto bits_at = [&](uint64_t from, int n) {  // n <= 56 bits from bit `from` of the window
            uint64_t v = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t b = from + static_cast<uint64_t>(i);
                v = v << 1 | ((raw(b / 8) >> (7 - b % 8)) & 1);
            }
            return v;
        };
        const bool have = bytes_from(first_byte, (start + 80 + 7) / 8);
        if (!have) return fail();
        const uint64_t mark = bits_at(start, 48);
        if (mark == kEndMark) {
            const auto stored = static_cast<uint32_t>(bits_at(start + 48, 32));
            if (stored != combined_) return fail();
            header_at_ = (bit + 80 + 7) / 8;
            state_ = State::header;
            return Status::ok;
        }
        if (mark != kBlockMark) return fail();
        block_bit_ = bit;
        block_out_ = out_;
        state_ = State::block;
        if (piped_at(bit)) return Status::ok;
        if (!block_.begin(bit, level_)) return fail();
        return Status::ok;
    }

    // Whether the workers decode the block whose mark is at bit, in this
    // stream's level; it is then taken from them.
    bool piped_at(int64_t bit) {
        if (!pipe_) return false;
        const auto& pts = *ahead_points_;
        const size_t k = unit_from(bit);
        if (k == pts.size() || pts[k].bit != bit || pts[k].level != level_) return false;
        unit_ = k;
        pipe_->start_at(k);
        piped_ = true;
        block_taken_ = 0;
        return true;
    }

    // The first of the workers' units whose mark lies at or after bit.
    size_t unit_from(int64_t bit) const {
        const auto& pts = *ahead_points_;
        return static_cast<size_t>(
            std::lower_bound(pts.begin(), pts.end(), bit, [](const BzPoint& q, int64_t b) { return q.bit < b; }) -
            pts.begin());
    }

    // The block being read decoded here from where the workers' bytes of
    // it end; false when its mark can't be read.
    bool own_block() {
        piped_ = false;
        skip_ = block_taken_;
        return block_.begin(block_bit_, level_);
    }

    Status decode_block(uint8_t* dst, size_t n, size_t* done) {
        size_t got = 0;
        uint32_t crc = 0;
        int64_t end_bit = 0;
        if (piped_) {
            ahead::Tail tail;
            switch (pipe_->read(unit_, dst, n, &got, &tail)) {
            case ahead::Pipeline::Got::bytes:
                out_ += static_cast<int64_t>(got);
                *done += got;
                block_taken_ += static_cast<int64_t>(got);
                return Status::ok;
            case ahead::Pipeline::Got::wait: return poll() ? Status::stopped : Status::ok;
            case ahead::Pipeline::Got::bad: return fail();
            case ahead::Pipeline::Got::yours: return own_block() ? Status::ok : fail();
            case ahead::Pipeline::Got::end:
                piped_ = false;
                crc = tail.check;
                end_bit = tail.at;
                break;
            }
        } else {
            const bool skipping = skip_ > 0;
            if (skipping && !scratch_) scratch_.reset(new (std::nothrow) uint8_t[kScratch]);
            if (skipping && !scratch_) return fail();
            const size_t want = skipping ? std::min<size_t>(kScratch, static_cast<size_t>(skip_)) : n;
            const auto r = block_.step(skipping ? scratch_.get() : dst, want, &got);
            if (skipping) {
                // The bytes the workers gave must decode here again.
                skip_ -= static_cast<int64_t>(got);
                if (r == bz::BlockDecode::Step::done && skip_ > 0) return fail();
            } else {
                out_ += static_cast<int64_t>(got);
                *done += got;
            }
            if (r == bz::BlockDecode::Step::more) return Status::ok;
            if (r == bz::BlockDecode::Step::bad) return fail();
            crc = block_.crc();
            end_bit = block_.end_bit();
        }
        if (points_.wanted(block_out_) && block_out_ > 0)
            points_.add(BzPoint{block_out_, block_bit_, combined_, level_});
        combined_ = bz::combine(combined_, crc);
        next_bit_ = end_bit;
        state_ = State::load;
        return Status::ok;
    }

    // The file's bytes from where the reading stands, read forward: many
    // small steps (empty streams) cost no copy or read each.
    uint8_t raw(size_t i) const { return in_.data()[i]; }
    size_t raw_size() const { return in_.avail(); }

    // Moves the reading to file offset at and reads until n bytes are
    // held; false when the file ends first or can't be read (failed()).
    bool bytes_from(int64_t at, size_t n) {
        in_.move_to(at);
        while (raw_size() < n)
            if (!in_.more()) return false;
        return true;
    }

    Input in_;
    State state_ = State::header;
    bool first_ = true;  // the stream header at header_at_ is the file's first
    bz::BlockDecode block_;
    // The workers decoding blocks ahead, over these points; block_bit_'s
    // block comes from them as unit_ while piped_.
    std::unique_ptr<ahead::Pipeline> pipe_;
    std::shared_ptr<const std::vector<BzPoint>> ahead_points_;
    bool pipe_failed_ = false, piped_ = false;
    size_t unit_ = 0;
    int64_t block_taken_ = 0;  // bytes of it taken from the workers
    int64_t skip_ = 0;         // bytes of it to decode here and drop
    std::unique_ptr<uint8_t[]> scratch_;
    uint64_t ahead_decoded_ = 0;  // by the workers of pipelines gone
    std::unique_ptr<bz::BlockScan> scan_;
    std::shared_ptr<KeyFeed> key_feed_;  // for the header scan
    uint64_t scan_decoded_ = 0;
    char level_ = '9';
    uint32_t combined_ = 0;
    int64_t out_ = 0, block_bit_ = 0, block_out_ = 0, next_bit_ = 0, header_at_ = 0;
};

}  // namespace

std::unique_ptr<Codec> make_bzip2(int fd) { return std::make_unique<Bzip2>(fd); }

}  // namespace zio
