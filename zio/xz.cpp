// xz: several streams, and stream padding, are one stream, as xz itself
// reads them. The access points are the blocks listed in the file's own
// index: a seek starts the block decoder at the block that holds the
// position, and decoding goes on block by block from there. A file whose
// index can't be read (cut short, damaged, or too large for the memory
// bound) has none, and a seek back decodes from the start.
//
// Nothing is read at open. The index is read, a step at a time, by the
// first read from the start (before the header scan, whose waits keep the
// screen drawn and let the hook stop it) or by the first restart that
// needs it. The pass from the start of a file of several blocks is a header
// scan (see xz_scan.cpp): worker threads decode the blocks
// ahead and keep only the records a tar reader asks for. Any other pass
// from the start decodes with liblzma's single-threaded stream decoder.
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "zio/xz.h"

namespace zio {
namespace {

using namespace xz;

constexpr unsigned kMaxWorkers = 8;
// A worker's buffers, decoder state and stack, roughly.
constexpr uint64_t kWorkerBuffers = 256 * 1024;
// Decoder steps between two polls: each consumes at most a buffer of input
// or fills at most the caller's buffer, a millisecond or two of work.
constexpr int kPollSteps = 4;

class Xz final : public Codec {
public:
    explicit Xz(int fd) : in_(fd), points_(Thinning::none, sizeof(BlockInfo)) {}
    ~Xz() override {
        scan_.reset();
        lzma_end(&strm_);
    }

    int64_t point_before(int64_t target) const override {
        const size_t k = locate(target);
        return k < blocks().size() ? blocks()[k].out : 0;
    }

    int64_t restart(int64_t target) override {
        scan_stop();
        lzma_end(&strm_);
        strm_ = LZMA_STREAM_INIT;
        block_.close();
        feeding_ = {};
        // A stop asked for while the index is read is passed on by the next
        // decode; the pass goes on from the start until a later restart
        // reads the rest of the index.
        stop_owed_ = target > 0 && !read_index();
        cur_ = locate(target);
        if (cur_ < blocks().size() && blocks()[cur_].out > 0) {
            by_block_ = true;
            dead_ = !start_block();  // a damaged block header: nothing from here decodes
            return blocks()[cur_].out;
        }
        by_block_ = false;
        dead_ = false;
        if (lzma_stream_decoder(&strm_, kDecoderMemLimit, LZMA_CONCATENATED) != LZMA_OK) return -1;
        in_.seek(0);
        return 0;
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        *produced = 0;
        if (stop_owed_) {
            stop_owed_ = false;
            return Status::stopped;
        }
        if (dead_) return Status::error;
        stream()->next_out = dst;
        stream()->avail_out = n;
        Status s = Status::ok;
        feeding_.stalls = 0;
        for (int steps = 1; stream()->avail_out > 0; ++steps) {
            // Input that decodes to nothing (empty streams, padding) is
            // decoded without a return to the caller: poll here.
            if (steps % kPollSteps == 0 && poll()) {
                s = Status::stopped;
                break;
            }
            const lzma_ret r = feed(stream(), in_, &feeding_);
            if (r == kInputFailed) {
                s = Status::error;
                break;
            }
            if (r == LZMA_STREAM_END) {
                if (!by_block_ || !next_block()) {
                    s = dead_ ? Status::error : Status::end;
                    break;
                }
                continue;
            }
            // A dictionary above the limit is a memory-limit error: damage;
            // so is a cut stream.
            if (r != LZMA_OK) {
                s = Status::error;
                break;
            }
        }
        *produced = n - stream()->avail_out;
        return s;
    }

    // The index is read by the scan's first calls, which answer wait until
    // it is; then the scan runs if the file has several blocks.
    bool scan_start() override {
        if (index_over_) return start_scan();
        scan_pending_ = true;
        return true;
    }
    Scan scan_record(int64_t at, uint8_t* rec, int64_t* limit) override {
        if (scan_pending_) {
            if (!index_step()) return Scan::wait;
            scan_pending_ = false;
            if (!start_scan()) return Scan::fallback;
        }
        return scan_ ? scan_->record_at(at, rec, limit) : Scan::fallback;
    }
    void scan_stop() override {
        scan_pending_ = false;
        if (!scan_) return;
        scan_decoded_ += scan_->decoded();
        scan_.reset();
    }
    uint64_t scan_decoded() const override { return scan_decoded_ + (scan_ ? scan_->decoded() : 0); }

    size_t point_memory() const override { return points_.memory(); }
    size_t point_count() const override { return blocks().size(); }

private:
    // One step of reading the index; true once it is over.
    bool index_step() {
        if (index_over_) return true;
        if (!reader_) reader_ = std::make_unique<IndexReader>(in_);
        if (!reader_->step()) return false;
        std::vector<BlockInfo> blocks;
        if (reader_->take(&blocks)) points_.assign(std::move(blocks));
        index_read_ += reader_->bytes_read();
        reader_.reset();
        index_over_ = true;
        return true;
    }

    // Reads the rest of the index, polling between steps; false when the
    // hook asked to stop first.
    bool read_index() {
        while (!index_step())
            if (poll()) return false;
        return true;
    }

    // The blocks of the index that hold data, once it is read.
    const std::vector<BlockInfo>& blocks() const { return points_.all(); }

    // The block that holds target; blocks().size() when none does, or when
    // the file has fewer than two (a pass from the start is as good).
    size_t locate(int64_t target) const {
        if (blocks().size() < 2) return blocks().size();
        auto it = std::upper_bound(blocks().begin(), blocks().end(), target,
                                   [](int64_t t, const BlockInfo& b) { return t < b.out; });
        if (it == blocks().begin() || target >= (it - 1)->out + (it - 1)->size) return blocks().size();
        return static_cast<size_t>(it - 1 - blocks().begin());
    }

    // Starts the header scan over the blocks of the index; false when there
    // are fewer than two, or no memory or no threads.
    bool start_scan() {
        if (blocks().size() < 2) return false;
        try {
            // As many workers as fit with whole dictionaries, and one more
            // to decode with what is left (the first block tells the size).
            const uint64_t cost = worker_cost(blocks()[0]);
            const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
            const auto workers = static_cast<unsigned>(
                std::min<uint64_t>({kDecoderBudget / std::max<uint64_t>(cost, 1) + 1, hardware, kMaxWorkers}));
            scan_ = start_scan_workers(in_.fd(), blocks(), workers);
        } catch (...) {  // no memory, or no threads
            scan_.reset();
            return false;
        }
        return true;
    }

    // What a worker decoding block b holds: its dictionary and buffers.
    uint64_t worker_cost(const BlockInfo& b) const {
        BlockDecoder d(&kMapAllocator);
        d.open(in_, b);
        const uint64_t dictionary =
            d.header_read() ? std::min<uint64_t>(d.dictionary(), static_cast<uint64_t>(b.size)) : kDecoderBudget;
        return dictionary + kWorkerBuffers;
    }

    // The decoder of the pass: the block's, block by block, or the whole
    // file's stream decoder.
    lzma_stream* stream() { return by_block_ ? block_.stream() : &strm_; }

    // Moves the block decoder on to the next block of the index that holds
    // data; false at the end of the index, or with dead_ set when that
    // block's header is damaged. The caller's output buffer is kept.
    bool next_block() {
        uint8_t* const next_out = block_.stream()->next_out;
        const size_t avail_out = block_.stream()->avail_out;
        block_.close();
        const bool more = ++cur_ < blocks().size();
        if (more) dead_ = !start_block();
        block_.stream()->next_out = next_out;
        block_.stream()->avail_out = avail_out;
        return more && !dead_;
    }

    // Sets up the block decoder for block cur_.
    bool start_block() {
        feeding_.finishing = false;
        if (block_.open(in_, blocks()[cur_]) != LZMA_OK) return false;
        in_.seek(block_.data_at());
        return true;
    }

    Input in_;
    std::unique_ptr<IndexReader> reader_;  // while the index is being read
    bool index_over_ = false;              // blocks() is what the reading gave
    uint64_t index_read_ = 0;              // bytes the reading read
    PointList<BlockInfo> points_;          // the blocks that hold data, in output order
    size_t cur_ = 0;                       // the block being decoded, by_block_
    lzma_stream strm_ = LZMA_STREAM_INIT;  // the stream decoder, from the start
    BlockDecoder block_;                   // the block decoder, by_block_
    bool by_block_ = false;  // decoding block by block from the index
    Feeding feeding_;
    bool dead_ = false;
    bool stop_owed_ = false;     // the next decode reports a stop the index reading met
    bool scan_pending_ = false;  // the scan waits for the index
    std::unique_ptr<BlockScan> scan_;
    uint64_t scan_decoded_ = 0;
};

}  // namespace

std::unique_ptr<Codec> make_xz(int fd) { return std::make_unique<Xz>(fd); }

}  // namespace zio
