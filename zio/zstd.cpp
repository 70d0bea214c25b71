// zstd: frames one after another are one stream, as zstd itself reads
// them; skippable frames are passed over.
//
// Decoded block by block with the library's buffer-less calls into a ring
// buffer of our own, which holds the frame's window and stays at one
// address. Between two blocks the decoder's whole state is its context
// (entropy tables, repeat offsets, checksum state, pointers into the ring)
// and the window's bytes in the ring, so an access point inside a frame
// is a copy of the context and of the window's bytes: a restart copies the
// context back (its pointers into the ring are then right again, the ring
// being where it was) and puts the window's bytes back where they were.
// Frame starts are access points too, holding only the offsets. A frame
// whose window is too large to copy a few times under the memory bound
// has access points at its start only.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <new>
#include <vector>

#include "zio/codec.h"

namespace zio {
namespace {

constexpr int64_t kFirstSpacing = int64_t{1} << 20;
// The decoder's wild copies run this far past what it writes.
constexpr size_t kOverrun = 64;
// A frame has access points inside when this many copies of its window
// fit under the memory bound (windows up to about 5 MiB).
constexpr size_t kFewestInside = 3;
// The reading's buffer, well above a block's size, which need() gives in one place.
constexpr size_t kReadAhead = 512 * 1024;
constexpr size_t kUsualWindow = size_t{8} << 20;
constexpr uint64_t kMaxWindow = (uint64_t{1} << ZSTD_WINDOWLOG_LIMIT_DEFAULT) + 1;  // as zstd -d

void free_dctx(ZSTD_DCtx* d) { ZSTD_freeDCtx(d); }
using DctxPtr = std::unique_ptr<ZSTD_DCtx, decltype(&free_dctx)>;

// The library marks the copy of a context as going away; it is what the
// access points inside a frame are made of, and the tests pin down that it
// copies everything a restart needs.
void copy_dctx(ZSTD_DCtx* to, const ZSTD_DCtx* from) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ZSTD_copyDCtx(to, from);
#pragma GCC diagnostic pop
}

struct ZstdPoint {
    int64_t out = 0;
    int64_t in = 0;       // file offset of the next block header, or of the frame
    DctxPtr dctx{nullptr, &free_dctx};  // null at a frame start
    int64_t frame_out = 0;  // output of the frame before the point
    size_t ring_size = 0, block_max = 0, frame_window = 0;  // the frame's
    size_t pos = 0, seg_end = 0;
    // The window's bytes: ring[a, pos), and before them ring[b, seg_end)
    // when the window reaches back past the ring's last wrap.
    bool wrapped = false;
    size_t a = 0, b = 0;
    std::unique_ptr<uint8_t[]> window;
    size_t cost = 0;  // the memory the point holds
};

// A few copies of windows lose the point whose neighbours lie closest;
// many frame starts are halved.
class Zstd final : public PointCodec<ZstdPoint> {
public:
    explicit Zstd(int fd)
        : PointCodec(Thinning::closest, sizeof(ZstdPoint), kFirstSpacing), in_(fd, kReadAhead),
          dctx_(ZSTD_createDCtx(), &free_dctx) {
        if (!dctx_) throw std::bad_alloc();
        dctx_size_ = ZSTD_sizeof_DCtx(dctx_.get());
    }

    int64_t restart(int64_t target) override {
        const ZstdPoint* p = points_.before(target);
        pend_ = pos_ = 0;
        in_frame_ = false;
        if (!p) {
            in_.seek(0);
            out_ = 0;
            started_ = false;
            return 0;
        }
        started_ = true;
        in_.seek(p->in);
        out_ = p->out;
        if (p->dctx) {
            copy_dctx(dctx_.get(), p->dctx.get());
            const size_t alen = p->pos - p->a, blen = p->wrapped ? p->seg_end - p->b : 0;
            std::memcpy(ring_.get() + p->b, p->window.get(), blen);
            std::memcpy(ring_.get() + p->a, p->window.get() + blen, alen);
            pend_ = pos_ = p->pos;
            seg_end_ = p->seg_end;
            frame_out_ = p->frame_out;
            ring_size_ = p->ring_size;
            block_max_ = p->block_max;
            window_ = p->frame_window;
            points_inside_ = true;
            in_frame_ = true;
        }
        return out_;
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        size_t got = 0;
        Status s = Status::ok;
        while (got < n) {
            if (pend_ < pos_) {
                const size_t k = std::min(n - got, pos_ - pend_);
                std::memcpy(dst + got, ring_.get() + pend_, k);
                pend_ += k;
                got += k;
                out_ += static_cast<int64_t>(k);
                frame_out_ += static_cast<int64_t>(k);
                continue;
            }
            const int64_t before = in_.offset();
            s = step();
            if (s != Status::ok) break;
            // Steps that yield nothing (skippable or empty frames, empty
            // blocks) still let the hook be called.
            if (tick(static_cast<uint64_t>(in_.offset() - before))) {
                s = Status::stopped;
                break;
            }
        }
        *produced = got;
        return s;
    }

private:
    // Decodes the next piece of input: a frame header, a block header, a
    // block (into the ring at pos_) or a checksum. Everything decoded
    // before has been handed out.
    Status step() {
        if (!in_frame_) return begin_frame();
        const size_t want = ZSTD_nextSrcSizeToDecompress(dctx_.get());
        if (want == 0) {
            in_frame_ = false;
            return Status::ok;
        }
        const ZSTD_nextInputType_e type = ZSTD_nextInputType(dctx_.get());
        if (type == ZSTDnit_blockHeader && points_inside_ && points_.wanted(out_)) add_inside_point();
        if (!in_.need(want)) return Status::error;  // cut short, or unreadable
        if (type == ZSTDnit_block && pos_ + block_max_ > ring_size_) {
            seg_end_ = pos_;
            pend_ = pos_ = 0;
        }
        const size_t r = ZSTD_decompressContinue(dctx_.get(), ring_.get() + pos_, ring_size_ - pos_, in_.data(), want);
        if (ZSTD_isError(r)) return Status::error;
        in_.consume(want);
        pos_ += r;
        return Status::ok;
    }

    // At a frame's start, or at the end of the data.
    Status begin_frame() {
        if (!in_.need(1)) {
            // The end of the file between frames is the end of the data.
            return in_.failed() || !started_ ? Status::error : Status::end;
        }
        ZSTD_frameHeader fh;
        size_t r = ZSTD_getFrameHeader(&fh, in_.data(), in_.avail());
        if (r > 0 && !ZSTD_isError(r)) {
            if (!in_.need(r)) return Status::error;
            r = ZSTD_getFrameHeader(&fh, in_.data(), in_.avail());
        }
        if (ZSTD_isError(r) || r > 0) return Status::error;
        if (started_ && points_.wanted(out_)) add(frame_point());
        started_ = true;
        if (fh.frameType == ZSTD_skippableFrame) {
            // The frame's header and contents are passed over.
            // A frame within the buffer costs no read; a longer one costs one
            // byte's read to see that the file holds it.
            const uint64_t skip = ZSTD_SKIPPABLEHEADERSIZE + fh.frameContentSize;
            if (skip <= in_.avail()) {
                in_.consume(static_cast<size_t>(skip));
                return Status::ok;
            }
            const int64_t next = in_.offset() + static_cast<int64_t>(skip);
            if (!in_.has_byte(next - 1)) return Status::error;
            in_.seek(next);
            return Status::ok;
        }
        if (fh.windowSize > kMaxWindow) return Status::error;
        const size_t window = static_cast<size_t>(std::max<uint64_t>(fh.windowSize, 1 << 10));
        const size_t block = fh.blockSizeMax;
        // The window, a block that starts where the window ends before the
        // ring wraps, and room after it for the literals that the decoder
        // keeps past a block's output while it decodes the block.
        const size_t ring = window + 2 * block + kOverrun;
        if (ring > ring_cap_) {
            // A larger ring: the points inside earlier frames point into the
            // old one. The first ring has room for the windows of zstd's usual
            // levels, so that this is rare; its pages are only touched as far
            // as a frame's window reaches.
            ring_.reset();
            ring_cap_ = 0;
            drop_inside_points();
            const size_t cap = std::max(ring, kUsualWindow + 2 * ZSTD_BLOCKSIZE_MAX + kOverrun);
            ring_.reset(new uint8_t[cap]);
            ring_cap_ = cap;
        }
        ring_size_ = ring;
        block_max_ = block;
        window_ = window;
        pend_ = pos_ = seg_end_ = 0;
        frame_out_ = 0;
        points_inside_ = kFewestInside * (window + dctx_size_ + sizeof(ZstdPoint)) <= kPointMemoryLimit;
        if (ZSTD_isError(ZSTD_decompressBegin(dctx_.get()))) return Status::error;
        in_frame_ = true;
        return Status::ok;
    }

    ZstdPoint frame_point() const {
        ZstdPoint p;
        p.out = out_;
        p.in = in_.offset();
        p.cost = sizeof(ZstdPoint);
        return p;
    }

    void add_inside_point() {
        ZstdPoint p = frame_point();
        p.dctx.reset(ZSTD_createDCtx());
        if (!p.dctx) return;
        copy_dctx(p.dctx.get(), dctx_.get());
        const size_t keep = static_cast<size_t>(std::min<int64_t>(frame_out_, static_cast<int64_t>(window_)));
        p.pos = pos_;
        p.seg_end = seg_end_;
        p.frame_out = frame_out_;
        if (keep <= pos_) {
            p.a = pos_ - keep;
            p.wrapped = false;
            p.b = 0;
        } else {
            p.a = 0;
            p.wrapped = true;
            p.b = seg_end_ - (keep - pos_);
        }
        const size_t alen = p.pos - p.a, blen = p.wrapped ? p.seg_end - p.b : 0;
        p.window.reset(new (std::nothrow) uint8_t[alen + blen]);
        if (!p.window) return;
        std::memcpy(p.window.get(), ring_.get() + p.b, blen);
        std::memcpy(p.window.get() + blen, ring_.get() + p.a, alen);
        p.ring_size = ring_size_;
        p.block_max = block_max_;
        p.frame_window = window_;
        p.cost = sizeof(ZstdPoint) + ZSTD_sizeof_DCtx(p.dctx.get()) + alen + blen;
        add(std::move(p));
    }

    // Keeps the point; after a copy of a window, the next point is taken
    // when the output has grown by the interval that as many such points as
    // fit would leave.
    void add(ZstdPoint&& p) {
        const int64_t out = p.out;
        const size_t cost = p.cost;
        const bool inside = p.dctx != nullptr;
        if (points_.add(std::move(p)) && inside) points_.spread(out, cost);
    }

    void drop_inside_points() {
        points_.drop_if([](const ZstdPoint& p) { return p.dctx != nullptr; });
    }

    Input in_;
    DctxPtr dctx_;
    size_t dctx_size_ = 0;
    std::unique_ptr<uint8_t[]> ring_;
    size_t ring_cap_ = 0, ring_size_ = 0, block_max_ = 0, window_ = 0;
    size_t pend_ = 0, pos_ = 0;  // ring[pend_, pos_) decoded, not handed out yet
    size_t seg_end_ = 0;         // end of the ring's previous segment, once wrapped
    int64_t out_ = 0;        // output position of ring[pend_]
    int64_t frame_out_ = 0;  // output of the current frame handed out
    bool in_frame_ = false, started_ = false, points_inside_ = false;
};

}  // namespace

std::unique_ptr<Codec> make_zstd(int fd) { return std::make_unique<Zstd>(fd); }

}  // namespace zio
