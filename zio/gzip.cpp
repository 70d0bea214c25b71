// gzip: decoded with ISA-L's inflater, which reads each member's header and
// trailer itself (and checks the trailer); members one after another are
// one stream, bytes after the last member that start no member are
// ignored, as gzip itself ignores them.
//
// The inflater's whole state is one plain structure that holds its own
// 32 KiB history and no pointer but the caller's input and output ones, so
// an access point is a copy of it with the input position it had reached:
// a restart copies it back and points it at the input there.
#include <isa-l/igzip_lib.h>

#include <cstring>

#include "zio/codec.h"
#include "zio/gzip_members.h"
#include "zio/gzip_scan.h"

namespace zio {
namespace {

constexpr int64_t kFirstSpacing = int64_t{1} << 20;
constexpr size_t kWholeHeader = 1024;

struct GzPoint {
    int64_t out;
    int64_t in;  // file offset of the state's next input byte
    std::unique_ptr<inflate_state> state;  // none: a member starts at in
};

class Gzip final : public PointCodec<GzPoint> {
public:
    explicit Gzip(int fd)
        : PointCodec(Thinning::halve, sizeof(GzPoint) + sizeof(inflate_state), kFirstSpacing), in_(fd),
          state_(new inflate_state) {}

    int64_t restart(int64_t target) override {
        const GzPoint* p = points_.before(target);
        if (!p) {
            in_.seek(0);
            state_->block_state = ISAL_BLOCK_FINISH;  // looks for the first member
            first_ = true;
            out_ = 0;
            return 0;
        }
        if (p->state) std::memcpy(state_.get(), p->state.get(), sizeof(inflate_state));
        else state_->block_state = ISAL_BLOCK_FINISH;
        in_.seek(p->in);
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
        if (!members_) chunks_ = gzip::start_parallel_scan(in_.fd());
        return members_ || chunks_;
    }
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

private:
    // An inflater state at a dynamic block's header inside the member: the
    // window as its history, the CRC and length so far, the bits of the
    // header's first byte that belong to it already read in.
    void add_scan_point(const gzip::ScanPoint& sp) {
        GzPoint p;
        p.out = sp.out;
        p.state.reset(new inflate_state);
        inflate_state& s = *p.state;
        isal_inflate_init(&s);
        s.crc_flag = ISAL_GZIP_NO_HDR_VER;
        if (!sp.window.empty() &&
            isal_inflate_set_dict(&s, const_cast<uint8_t*>(sp.window.data()), static_cast<uint32_t>(sp.window.size())) != COMP_OK)
            return;
        s.crc = sp.crc;
        s.total_out = static_cast<uint32_t>(sp.out);
        p.in = static_cast<int64_t>(sp.bit / 8);
        if (sp.bit % 8) {
            uint8_t b;
            if (!in_.read_at(p.in, &b, 1)) return;
            s.read_in = b >> (sp.bit % 8);
            s.read_in_length = static_cast<int32_t>(8 - sp.bit % 8);
            ++p.in;
        }
        points_.add(std::move(p));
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
    uint64_t scan_decoded_ = 0;
};

}  // namespace

std::unique_ptr<Codec> make_gzip(int fd) { return std::make_unique<Gzip>(fd); }

}  // namespace zio
