// What the decoded stream needs of each format's decoder. The pieces they
// share: the one reader of the compressed file (input.h) and the one list
// of access points under the memory bound (points.h).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zio/index_file.h"
#include "zio/input.h"
#include "zio/points.h"
#include "zio/zstream.h"

namespace zio {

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

    // A forward pass from the start that reads only tar header records (see
    // zio/tar_record.h): the decoder runs ahead of the reader and keeps each
    // 512-byte record that carries a tar mark, so that the reader moves
    // forward without the bytes between them. scan_start() says whether the
    // format has one for this file; scan_record() answers for the 512 bytes at `at`, which lies at or
    // past everything asked before.
    enum class Scan {
        record,    // rec holds the bytes at `at`
        wait,      // not decoded yet; ask again (the caller keeps the screen drawn)
        fallback,  // no answer: decode the ordinary way (the scan is over)
        broken,    // damage at *limit, and at lies at or past it
        end,       // the data ends at *limit, and at lies at or past it
    };
    virtual bool scan_start() { return false; }
    // Given before scan_start(): a format whose scan reads the compressed
    // file's chunks whole may claim the feed and hash them as it reads.
    virtual void set_key_feed(std::shared_ptr<KeyFeed> /*feed*/) {}
    virtual Scan scan_record(int64_t /*at*/, uint8_t* /*rec*/, int64_t* /*limit*/) { return Scan::fallback; }
    virtual void scan_stop() {}
    // Bytes the scan decoded, besides those decode() returned.
    virtual uint64_t scan_decoded() const { return 0; }

    // The reader takes most of what is decoded (a copy): a format whose
    // units decode on their own may decode those ahead with workers of its
    // own, its output the same; off again when the reader only picks.
    virtual void decode_ahead(bool /*on*/) {}
    // Bytes those workers decoded; asked by the thread that calls
    // decode_ahead(), also while another holds the codec.
    virtual uint64_t ahead_decoded() const { return 0; }

    // The access points in an index's form, which holds no library state
    // (formats whose points are all such: bzip2 blocks, zstd frame
    // starts), and those of a valid index taken in before decoding.
    virtual void export_points(Index& /*index*/) const {}
    virtual void import_points(const Index& /*index*/) {}
    // Whether the archive refused points taken from an index (they are no
    // longer used), once: the call clears it.
    virtual bool points_refused() { return false; }

private:
    static constexpr uint64_t kStepCost = 64;
    static constexpr uint64_t kPollWork = uint64_t{1} << 20;
    ZHook hook_;
    uint64_t work_ = 0;
};

// A decoder whose access points are a PointList<P>: a restart for a
// target starts at the last point at or before it.
template <class P>
class PointCodec : public Codec {
public:
    int64_t point_before(int64_t target) const override {
        const P* p = points_.before(target);
        return p ? p->out : 0;
    }
    size_t point_memory() const override { return points_.memory(); }
    size_t point_count() const override { return points_.size(); }

protected:
    PointCodec(Thinning thinning, size_t cost, int64_t first_spacing) : points_(thinning, cost, first_spacing) {}
    PointList<P> points_;
};

std::unique_ptr<Codec> make_gzip(int fd);
std::unique_ptr<Codec> make_bzip2(int fd);
std::unique_ptr<Codec> make_xz(int fd);
std::unique_ptr<Codec> make_zstd(int fd);

}  // namespace zio
