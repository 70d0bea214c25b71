// What the decoded stream needs of each format's decoder, and the pieces
// they share: reading the compressed file, and a thinned list of access
// points under a memory bound.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zio/zstream.h"

namespace zcodec {

// stopped: the hook asked to stop; the decoder can go on from where it is.
enum class Status { ok, end, error, stopped };

class Codec {
public:
    virtual ~Codec() = default;
    // The hook given at open; a decoder calls poll() between steps of a
    // long decoding and returns Status::stopped when it answers true.
    void set_hook(ZHook hook) { hook_ = hook; }
    bool poll() const { return hook_.poll && hook_.poll(hook_.ctx); }
    // For steps that may each be tiny (an empty stream, a skippable frame,
    // an input buffer that yields no output): counts the bytes of input a
    // step took, plus a fixed cost for the step, and polls once they come
    // to kPollWork; true when the hook asked to stop.
    bool tick(uint64_t input_bytes) {
        work_ += input_bytes + kStepCost;
        if (work_ < kPollWork) return false;
        work_ = 0;
        return poll();
    }
    // Output position of the best place to start decoding for target: the
    // last access point at or before it, or 0 (the start of the file).
    virtual int64_t point_before(int64_t target) const = 0;
    // Starts decoding afresh at point_before(target); returns that position,
    // or -1 when the decoder can't be set up (out of memory).
    virtual int64_t restart(int64_t target) = 0;
    // Decodes up to n bytes into dst. end: no more data (the bytes returned
    // with it are valid); error: damage or an I/O error after the bytes
    // returned with it.
    virtual Status decode(uint8_t* dst, size_t n, size_t* produced) = 0;
    virtual size_t point_memory() const = 0;
    virtual size_t point_count() const = 0;
    // Restarting at an access point ahead pays when it spares more than this
    // much decoding from where the decoder is.
    virtual int64_t restart_gain() const { return int64_t{1} << 20; }

    // A forward pass from the start that reads only tar header records: the
    // decoder runs ahead of the reader and keeps each 512-byte record that
    // carries a tar mark, so that the reader moves forward without the bytes
    // between them. scan_start() says whether the format has one for this
    // file; scan_record() answers for the 512 bytes at `at`, which lies at or
    // past everything asked before.
    enum class Scan {
        record,    // rec holds the bytes at `at`
        wait,      // not decoded yet; ask again (the caller keeps the screen drawn)
        fallback,  // no answer: decode the ordinary way (the scan is over)
        broken,    // damage at *limit, and at lies at or past it
        end,       // the data ends at *limit, and at lies at or past it
    };
    virtual bool scan_start() { return false; }
    virtual Scan scan_record(int64_t /*at*/, uint8_t* /*rec*/, int64_t* /*limit*/) { return Scan::fallback; }
    virtual void scan_stop() {}
    // Bytes the scan decoded, besides those decode() returned.
    virtual uint64_t scan_decoded() const { return 0; }

private:
    static constexpr uint64_t kStepCost = 64;
    static constexpr uint64_t kPollWork = uint64_t{1} << 20;
    ZHook hook_;
    uint64_t work_ = 0;
};

// Whether a 512-byte record carries the mark of an accepted tar header.
bool tar_mark(const uint8_t* head, size_t n);

std::unique_ptr<Codec> make_gzip(int fd);
std::unique_ptr<Codec> make_bzip2(int fd);
std::unique_ptr<Codec> make_xz(int fd);
std::unique_ptr<Codec> make_zstd(int fd);

// The compressed file, read forward through a buffer with pread.
class Input {
public:
    explicit Input(int fd, size_t cap = 64 * 1024);
    // Moves to a file offset; the buffer is dropped.
    void seek(int64_t at);
    // Makes bytes available: false at the end of the file or on an error
    // (failed() tells which).
    bool fill();
    const uint8_t* data() const { return buf_.get() + start_; }
    size_t avail() const { return len_ - start_; }
    void consume(size_t n) { start_ += n; }
    // File offset of data()[0].
    int64_t offset() const { return pos_ + static_cast<int64_t>(start_); }
    bool failed() const { return failed_; }
    // Reads exactly n bytes at a file offset, outside the buffer.
    bool read_at(int64_t at, uint8_t* dst, size_t n) const;
    int fd() const { return fd_; }

private:
    int fd_;
    size_t cap_;
    std::unique_ptr<uint8_t[]> buf_;
    int64_t pos_ = 0;  // file offset of buf_[0]
    size_t start_ = 0, len_ = 0;
    bool failed_ = false;
};

// Access points in output order. A new one is taken when the output has
// grown by the spacing since the last; when the list would pass the
// memory bound, every other point is dropped and the spacing doubles, so
// that the points always cover the stream evenly.
template <class P>
class PointList {
public:
    // cost: bytes one point holds; first_spacing: the output between two
    // points at the start.
    PointList(size_t cost, int64_t first_spacing)
        : cost_(cost), spacing_(first_spacing), cap_(std::max<size_t>(2, kPointMemoryLimit / cost)) {}

    // Whether a point at output position out would be kept.
    bool wanted(int64_t out) const {
        if (points_.empty()) return out >= spacing_;
        return out > points_.back().out && out - points_.back().out >= spacing_;
    }
    void add(P&& p) {
        points_.push_back(std::move(p));
        if (points_.size() >= cap_) {
            size_t w = 0;
            for (size_t r = 1; r < points_.size(); r += 2) points_[w++] = std::move(points_[r]);
            points_.resize(w);
            spacing_ *= 2;
        }
    }
    // The last point at or before out; nullptr when none is.
    const P* before(int64_t out) const {
        auto it = std::upper_bound(points_.begin(), points_.end(), out,
                                   [](int64_t o, const P& p) { return o < p.out; });
        return it == points_.begin() ? nullptr : &*(it - 1);
    }
    size_t size() const { return points_.size(); }
    size_t memory() const { return points_.size() * cost_; }

private:
    size_t cost_;
    int64_t spacing_;
    size_t cap_;
    std::vector<P> points_;
};

}  // namespace zcodec
