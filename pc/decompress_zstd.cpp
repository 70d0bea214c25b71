// zstd: frames one after another are one stream, as zstd itself reads
// them. Access points are the frame starts; inside a frame the decoder's
// state can't be taken apart, so a seek back into a frame decodes from the
// frame's start.
#include <zstd.h>

#include "pc/decompress_codec.h"

namespace zcodec {
namespace {

struct ZstdPoint {
    int64_t out;
    int64_t in;
};

class Zstd final : public Codec {
public:
    explicit Zstd(int fd) : in_(fd), ds_(ZSTD_createDStream()), points_(sizeof(ZstdPoint), 1) {
        if (!ds_) throw std::bad_alloc();
    }
    ~Zstd() override { ZSTD_freeDStream(ds_); }

    int64_t point_before(int64_t target) const override {
        const ZstdPoint* p = points_.before(target);
        return p ? p->out : 0;
    }

    int64_t restart(int64_t target) override {
        const ZstdPoint* p = points_.before(target);
        if (ZSTD_isError(ZSTD_DCtx_reset(ds_, ZSTD_reset_session_only))) return -1;
        in_.seek(p ? p->in : 0);
        out_ = p ? p->out : 0;
        in_frame_ = false;
        return out_;
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        ZSTD_outBuffer ob{dst, n, 0};
        Status s = Status::ok;
        while (ob.pos < ob.size) {
            if (!in_.fill()) {
                // The end of the file between frames is the end of the data.
                s = in_.failed() || in_frame_ || in_.offset() == 0 ? Status::error : Status::end;
                break;
            }
            ZSTD_inBuffer ib{in_.data(), in_.avail(), 0};
            const size_t before = ob.pos;
            const size_t r = ZSTD_decompressStream(ds_, &ob, &ib);
            in_.consume(ib.pos);
            out_ += static_cast<int64_t>(ob.pos - before);
            if (ZSTD_isError(r)) {
                s = Status::error;
                break;
            }
            in_frame_ = r != 0;
            if (r == 0 && points_.wanted(out_)) points_.add(ZstdPoint{out_, in_.offset()});
        }
        *produced = ob.pos;
        return s;
    }

    size_t point_memory() const override { return points_.memory(); }
    size_t point_count() const override { return points_.size(); }

private:
    Input in_;
    ZSTD_DStream* ds_;
    PointList<ZstdPoint> points_;
    int64_t out_ = 0;
    bool in_frame_ = false;
};

}  // namespace

std::unique_ptr<Codec> make_zstd(int fd) { return std::make_unique<Zstd>(fd); }

}  // namespace zcodec
