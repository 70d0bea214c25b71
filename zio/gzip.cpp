// gzip: decoded with ISA-L's inflater, which reads each member's header and
// trailer itself (and checks the trailer); members one after another are
// one stream, bytes after the last member that start no member are
// ignored, as gzip itself ignores them.
//
// The inflater's whole state is one plain structure that holds its own
// 32 KiB history and no pointer but the caller's input and output ones, so
// an access point of the sequential pass is a copy of it with the input
// position it had reached: a restart copies it back and points it at the
// input there. The parallel pass's points are deflate block starts (a bit
// offset, the window, the CRC so far), which need no copy of the library's
// state: they are what the archive's index keeps, and a served open takes
// them back, each confirmed by the archive before it is used. The inflater
// has no way to stop at a block's end, so the sequential pass's points
// stay copies, kept in memory only.
#include <isa-l/igzip_lib.h>

#include <cstring>
#include <utility>

#include "zio/codec.h"
#include "zio/gzip_members.h"
#include "zio/gzip_resume.h"
#include "zio/gzip_scan.h"

namespace zio {
namespace {

constexpr int64_t kFirstSpacing = int64_t{1} << 20;
constexpr size_t kWholeHeader = 1024;

// One of: a copy of the inflater's state, with the file offset of its next
// input byte (in); a deflate block start (block); neither, a member that
// starts at in.
struct GzPoint {
    int64_t out;
    int64_t in = 0;
    std::unique_ptr<inflate_state> state = nullptr;
    std::unique_ptr<GzipPoint> block = nullptr;
    mutable bool unconfirmed = false;  // read from an index, not yet confirmed by the archive
};

class Gzip final : public PointCodec<GzPoint> {
public:
    explicit Gzip(int fd)
        : PointCodec(Thinning::halve, sizeof(GzPoint) + sizeof(inflate_state), kFirstSpacing), in_(fd),
          state_(new inflate_state) {}

    int64_t restart(int64_t target) override {
        const GzPoint* p = points_.before(target);
        if (p && p->unconfirmed && !confirm(*p)) {
            // The index's points are not what the archive holds: none of
            // them is used, the member decoded from an earlier point.
            points_.drop_if([](const GzPoint& q) { return q.unconfirmed; });
            refused_ = true;
            p = points_.before(target);
        }
        // A point whose first byte can't be read: from the start.
        if (p && p->block && !resume_at(state_.get(), *p->block, in_)) p = nullptr;
        if (!p) {
            in_.seek(0);
            state_->block_state = ISAL_BLOCK_FINISH;  // looks for the first member
            first_ = true;
            out_ = 0;
            return 0;
        }
        if (p->state) std::memcpy(state_.get(), p->state.get(), sizeof(inflate_state));
        else if (!p->block) state_->block_state = ISAL_BLOCK_FINISH;
        if (!p->block) in_.seek(p->in);
        first_ = false;
        out_ = p->out;
        return out_;
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        inflate_state& s = *state_;
        s.next_out = dst;
        s.avail_out = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
        Status st = Status::ok;
        while (s.avail_out > 0) {
            if (s.block_state == ISAL_BLOCK_FINISH) {
                // The member and its trailer are done: another member, or the end.
                const int next = member_follows();
                if (next <= 0) {
                    st = next < 0 || first_ ? Status::error : Status::end;
                    break;
                }
                first_ = false;
                gzip::new_member(state_.get());
                // Its header in one piece: the inflater may read a header cut
                // at the end of its input from past that end.
                in_.need(kWholeHeader);
                if (tick(0)) {  // many empty members still let the hook be called
                    st = Status::stopped;
                    break;
                }
                continue;
            }
            // At the end of a file cut short, the inflater is still called
            // without input: the bytes it holds come out, so that what is
            // read before the cut does not depend on where the buffers fell.
            const bool input = in_.fill();
            if (!input && in_.failed()) {
                st = Status::error;
                break;
            }
            s.next_in = input ? const_cast<uint8_t*>(in_.data()) : nullptr;
            s.avail_in = input ? static_cast<uint32_t>(std::min<size_t>(in_.avail(), UINT32_MAX)) : 0;
            uint8_t* const before = s.next_out;
            const int r = isal_inflate(&s);
            const size_t used = input ? in_.avail() - s.avail_in : 0;
            in_.consume(used);
            out_ += s.next_out - before;
            if (r < 0 || (!input && s.next_out == before && s.block_state != ISAL_BLOCK_FINISH)) {
                st = Status::error;  // damage, or cut short
                break;
            }
            if (s.block_state != ISAL_BLOCK_FINISH && points_.wanted(out_)) add_point();
            // Input that yields little output (empty blocks) is polled for too.
            if (tick(used)) {
                st = Status::stopped;
                break;
            }
        }
        *produced = static_cast<size_t>(s.next_out - dst);
        return st;
    }

    // Files of members that state their sizes are scanned by members in
    // parallel (gzip_members.h), their starts kept as access points; a file
    // of one member is decoded on every core where that pays (gzip_scan.h).
    bool scan_start() override {
        members_ = gzip::start_member_scan(in_.fd(), [this](int64_t in, int64_t out) {
            if (points_.wanted(out)) points_.add(GzPoint{out, in, nullptr});
        });
        if (!members_) chunks_ = gzip::start_parallel_scan(in_.fd(), std::move(key_feed_));
        return members_ || chunks_;
    }
    void set_key_feed(std::shared_ptr<KeyFeed> feed) override { key_feed_ = std::move(feed); }
    Scan scan_record(int64_t at, uint8_t* rec, int64_t* limit) override {
        if (members_) return members_->record_at(at, rec, limit);
        if (!chunks_) return Scan::fallback;
        const Scan s = chunks_->record_at(at, rec, limit);
        std::vector<gzip::ScanPoint> taken;
        chunks_->take_points(&taken);
        for (const gzip::ScanPoint& p : taken)
            if (points_.wanted(p.out)) add_scan_point(p);
        return s;
    }
    void scan_stop() override {
        scan_decoded_ = scan_decoded();
        members_.reset();
        chunks_.reset();
    }
    uint64_t scan_decoded() const override {
        return scan_decoded_ + (members_ ? members_->decoded() : 0) + (chunks_ ? chunks_->decoded() : 0);
    }

    // The deflate block starts (the parallel pass's points, or those an
    // index gave); the sequential pass's state copies are the library's
    // own and stay in memory.
    void export_points(Index& ix) const override {
        for (const GzPoint& p : points_.all())
            if (p.block) ix.gzip.push_back(*p.block);
    }
    bool points_refused() override { return std::exchange(refused_, false); }
    void import_points(const Index& ix) override {
        for (const GzipPoint& g : ix.gzip) {
            if (!points_.wanted(g.out)) continue;
            GzPoint p{g.out};
            p.block = std::make_unique<GzipPoint>(g);
            p.unconfirmed = true;
            points_.add(std::move(p));
        }
    }

private:
    // A dynamic block's header inside the member, with the window before
    // it and the member's CRC and length so far.
    void add_scan_point(const gzip::ScanPoint& sp) {
        GzPoint p{sp.out};
        p.block = std::make_unique<GzipPoint>(
            GzipPoint{sp.out, static_cast<int64_t>(sp.bit), sp.crc, static_cast<uint32_t>(sp.out), sp.window});
        points_.add(std::move(p));
    }

    // Whether the archive confirms an index's point p: decoded from it, its
    // output reaches the CRC of the first point a window or more on, or
    // the member's trailer. The state and input are set again after.
    bool confirm(const GzPoint& p) {
        const GzipPoint* next = nullptr;
        for (const GzPoint& q : points_.all())
            if (q.block && q.out >= p.out + static_cast<int64_t>(kIndexWindow)) {
                next = q.block.get();
                break;
            }
        const bool ok = confirm_point(state_.get(), in_, *p.block, next, &scan_decoded_);
        if (ok) p.unconfirmed = false;
        return ok;
    }

    // 1 when the next input bytes start a gzip member, 0 when the input
    // ends or holds something else, -1 when it can't be read or the
    // member has flags that no gzip knows (gzip refuses those).
    int member_follows() {
        if (!in_.fill()) return in_.failed() ? -1 : 0;
        uint8_t h[4] = {};
        if (in_.avail() >= 4) std::memcpy(h, in_.data(), 4);
        else if (!in_.read_at(in_.offset(), h, 4)) std::memcpy(h, in_.data(), in_.avail());
        if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8) return 0;
        return (h[3] & 0xE0) ? -1 : 1;
    }

    void add_point() {
        GzPoint p;
        p.out = out_;
        p.in = in_.offset();
        p.state.reset(new inflate_state);
        std::memcpy(p.state.get(), state_.get(), sizeof(inflate_state));
        points_.add(std::move(p));
    }

    Input in_;
    std::unique_ptr<inflate_state> state_;
    int64_t out_ = 0;
    bool first_ = true;  // no member started yet
    std::unique_ptr<scan::Engine> members_;
    std::unique_ptr<gzip::ParallelScan> chunks_;
    std::shared_ptr<KeyFeed> key_feed_;  // for the scan over one member
    uint64_t scan_decoded_ = 0;
    bool refused_ = false;  // an index's points refused since points_refused() was asked
};

}  // namespace

std::unique_ptr<Codec> make_gzip(int fd) { return std::make_unique<Gzip>(fd); }

}  // namespace zio
