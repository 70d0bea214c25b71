// gzip: raw deflate through zlib, the member headers and trailers read
// here, so that concatenated members are one stream and a member's check
// goes on across a restart. Access points are taken at deflate block
// boundaries: the input position and bit offset, the member's running
// check and length, and the 32 KiB window the next block may refer to.
#include <zlib.h>

#include <cstring>

#include "decompress_codec.h"

namespace zcodec {
namespace {

constexpr int kWindow = 32768;
constexpr int64_t kFirstSpacing = int64_t{1} << 20;

struct GzPoint {
    int64_t out;
    int64_t in;     // first whole input byte after the point
    int bits;       // bits of the byte before in that belong to the next block
    uLong crc;      // the member's check up to the point
    uint32_t mlen;  // the member's length up to the point, modulo 2^32
    unsigned wlen;
    std::unique_ptr<uint8_t[]> window;
};

class Gzip final : public Codec {
public:
    explicit Gzip(int fd) : in_(fd), points_(sizeof(GzPoint) + kWindow, kFirstSpacing) {
        std::memset(&strm_, 0, sizeof strm_);
        if (inflateInit2(&strm_, -15) != Z_OK) throw std::bad_alloc();
    }
    ~Gzip() override { inflateEnd(&strm_); }

    int64_t point_before(int64_t target) const override {
        const GzPoint* p = points_.before(target);
        return p ? p->out : 0;
    }

    int64_t restart(int64_t target) override {
        const GzPoint* p = points_.before(target);
        if (!p) {
            in_.seek(0);
            state_ = State::header;
            out_ = 0;
            return 0;
        }
        if (inflateReset2(&strm_, -15) != Z_OK) return -1;
        in_.seek(p->in - (p->bits ? 1 : 0));
        if (p->bits) {
            const int c = getbyte();
            if (c < 0) return -1;
            inflatePrime(&strm_, p->bits, c >> (8 - p->bits));
        }
        inflateSetDictionary(&strm_, p->window.get(), p->wlen);
        crc_ = p->crc;
        mlen_ = p->mlen;
        out_ = p->out;
        state_ = State::body;
        return out_;
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        size_t done = 0;
        Status s = Status::ok;
        while (done < n && s == Status::ok) {
            switch (state_) {
            case State::header: s = member_start(); break;
            case State::body: s = inflate_some(dst + done, n - done, &done); break;
            case State::trailer: s = member_end(); break;
            }
        }
        *produced = done;
        return s;
    }

    size_t point_memory() const override { return points_.memory(); }
    size_t point_count() const override { return points_.size(); }

private:
    enum class State { header, body, trailer };

    int getbyte() {
        if (!in_.fill()) return -1;
        const int c = in_.data()[0];
        in_.consume(1);
        return c;
    }

    // A member header, or the end: the end of the file, or bytes that are
    // no member (ignored, as gzip itself ignores trailing garbage).
    Status member_start() {
        const bool first = in_.offset() == 0;
        const int id1 = getbyte();
        if (id1 < 0) return in_.failed() ? Status::error : first ? Status::error : Status::end;
        const int id2 = getbyte(), cm = getbyte();
        if (id1 != 0x1F || id2 != 0x8B || cm != 8) {
            if (in_.failed()) return Status::error;
            return first ? Status::error : Status::end;
        }
        const int flg = getbyte();
        for (int i = 0; i < 6; ++i)
            if (getbyte() < 0) return Status::error;  // mtime, xfl, os
        if (flg < 0 || (flg & 0xE0)) return Status::error;
        if (flg & 4) {  // extra field
            const int lo = getbyte(), hi = getbyte();
            if (lo < 0 || hi < 0) return Status::error;
            for (int len = lo | hi << 8; len > 0; --len)
                if (getbyte() < 0) return Status::error;
        }
        for (int bit : {8, 16}) {  // name, comment
            if (!(flg & bit)) continue;
            int c;
            while ((c = getbyte()) > 0) {}
            if (c < 0) return Status::error;
        }
        if (flg & 2)
            for (int i = 0; i < 2; ++i)
                if (getbyte() < 0) return Status::error;
        if (inflateReset2(&strm_, -15) != Z_OK) return Status::error;
        crc_ = crc32(0, nullptr, 0);
        mlen_ = 0;
        state_ = State::body;
        return Status::ok;
    }

    Status member_end() {
        uint8_t t[8];
        for (auto& b : t) {
            const int c = getbyte();
            if (c < 0) return Status::error;
            b = static_cast<uint8_t>(c);
        }
        auto le32 = [](const uint8_t* p) {
            return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
        };
        if (le32(t) != (crc_ & 0xFFFFFFFFu) || le32(t + 4) != mlen_) return Status::error;
        state_ = State::header;
        return Status::ok;
    }

    Status inflate_some(uint8_t* dst, size_t n, size_t* done) {
        if (!in_.fill()) return Status::error;  // cut short, or unreadable
        const bool want_point = points_.wanted(out_);
        strm_.next_in = const_cast<Bytef*>(in_.data());
        strm_.avail_in = static_cast<uInt>(std::min<size_t>(in_.avail(), UINT32_MAX));
        strm_.next_out = dst;
        strm_.avail_out = static_cast<uInt>(std::min<size_t>(n, UINT32_MAX));
        const int ret = inflate(&strm_, want_point ? Z_BLOCK : Z_NO_FLUSH);
        in_.consume(in_.avail() - strm_.avail_in);
        const size_t got = static_cast<size_t>(strm_.next_out - dst);
        crc_ = crc32_z(crc_, dst, got);
        mlen_ += static_cast<uint32_t>(got);
        out_ += static_cast<int64_t>(got);
        *done += got;
        if (ret == Z_STREAM_END) {
            state_ = State::trailer;
            return Status::ok;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) return Status::error;
        // Bit 7: inflate stopped right after a block's end code; bit 6: the
        // block it is in now is the member's last.
        if (want_point && (strm_.data_type & 128) && !(strm_.data_type & 64)) add_point();
        return Status::ok;
    }

    void add_point() {
        GzPoint p;
        p.out = out_;
        p.in = in_.offset();
        p.bits = strm_.data_type & 7;
        p.crc = crc_;
        p.mlen = mlen_;
        p.window.reset(new uint8_t[kWindow]);
        uInt len = kWindow;
        if (inflateGetDictionary(&strm_, p.window.get(), &len) != Z_OK) return;
        p.wlen = len;
        points_.add(std::move(p));
    }

    Input in_;
    z_stream strm_;
    State state_ = State::header;
    int64_t out_ = 0;
    uLong crc_ = 0;
    uint32_t mlen_ = 0;
    PointList<GzPoint> points_;
};

}  // namespace

std::unique_ptr<Codec> make_gzip(int fd) { return std::make_unique<Gzip>(fd); }

}  // namespace zcodec
