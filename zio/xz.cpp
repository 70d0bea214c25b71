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
// scan (see xz_scan.cpp and scan_engine.h): worker threads decode the blocks
// ahead and keep only the records a tar reader asks for. Any other pass
// from the start decodes with liblzma's single-threaded stream decoder.
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "zio/parallel.h"
#include "zio/xz.h"

namespace zio {
namespace {

using namespace xz;

// A worker's buffers, decoder state and stack, roughly.
constexpr uint64_t kWorkerBuffers = 256 * 1024;
// Decoder steps between two polls: each consumes at most a buffer of input
// or fills at most the caller's buffer, a millisecond or two of work.
constexpr int kPollSteps = 4;
constexpr size_t kScratch = 64 * 1024;

class Xz final : public Codec {
public:
    explicit Xz(int fd) : in_(fd), points_(Thinning::none, sizeof(BlockInfo)) {}
    ~Xz() override {
        scan_.reset();
        pipe_.reset();
        lzma_end(&strm_);
    }

    int64_t point_before(int64_t target) const override {
        const size_t k = locate(target);
        return k < blocks().size() ? blocks()[k].out : 0;
    }

    int64_t restart(int64_t target) override {
        scan_stop();
        piped_ = false;
        skip_ = 0;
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
            at_ = blocks()[cur_].out;
            if (pipe_) {
                // The workers hold or start this block; one damaged from its
                // header on reads as such from them.
                pipe_->start_at(cur_);
                piped_ = true;
                block_taken_ = 0;
                dead_ = false;
            } else {
                dead_ = !start_block();  // a damaged block header: nothing from here decodes
            }
            return at_;
        }
        by_block_ = false;
        dead_ = false;
        at_ = 0;
        leave_ = 0;
        if (pipe_) pipe_->start_at(1);
        if (lzma_stream_decoder(&strm_, kDecoderMemLimit, LZMA_CONCATENATED) != LZMA_OK) return -1;
        in_.seek(0);
        return 0;
    }

    // The blocks after the one being decoded go to workers, when the index
    // is read and lists several; off: the block being read is decoded here
    // again from where the reader is.
    void decode_ahead(bool on) override {
        if (!on) {
            if (piped_) own_block();
            ahead_decoded_ += pipe_ ? pipe_->decoded() : 0;
            pipe_.reset();
            return;
        }
        if (pipe_ || pipe_failed_ || !index_over_ || blocks().size() < 2) return;
        // The stream decoder goes on to the end of the block it has given
        // bytes of (its check is read after them), the workers from there.
        if (!by_block_) leave_ = at_ > 0 ? locate(at_ - 1) : 0;
        const size_t first = (by_block_ ? cur_ : leave_) + 1;
        if (first >= blocks().size()) return;
        const Parallel p = parallel_settings();
        if (p.workers == 0) return;
        try {
            // The reader's own decoder holds a block's dictionary at most
            // (the stream decoder's, or a block's it decodes itself).
            const uint64_t own = worker_cost(blocks()[first], p.budget);
            pipe_ = start_block_ahead(in_.fd(), blocks(), first, p.workers, ahead_budget(p.budget, own));
        } catch (...) {  // no memory, or no threads: decoded here, one block after another
            pipe_.reset();
            pipe_failed_ = true;
        }
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        *produced = 0;
        if (stop_owed_) {
            stop_owed_ = false;
            return Status::stopped;
        }
        if (dead_) return Status::error;
        Status s = Status::ok;
        size_t done = 0;
        while (s == Status::ok && done < n) {
            if (piped_) s = from_pipe(dst + done, n - done, &done);
            else if (skip_ > 0) s = skip_taken();
            else s = own(dst + done, n - done, &done);
        }
        *produced = done;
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
    uint64_t ahead_decoded() const override { return ahead_decoded_ + (pipe_ ? pipe_->decoded() : 0); }
    uint64_t scan_decoded() const override {
        return scan_decoded_ + (scan_ ? scan_->decoded() : 0) + (pipe_ ? pipe_->dropped() : 0);
    }

    size_t point_memory() const override { return points_.memory(); }
    size_t point_count() const override { return blocks().size(); }

private:
    // Decodes here up to n bytes into dst (*done counts them): the stream
    // decoder from the start, or the block decoder. Once workers decode the
    // blocks after block leave_, the stream decoder stops at its end.
    Status own(uint8_t* dst, size_t n, size_t* done) {
        if (!by_block_ && pipe_) {
            const int64_t left = blocks()[leave_].out + blocks()[leave_].size - at_;
            if (left <= 0) return leave_stream();
            n = std::min<size_t>(n, static_cast<size_t>(left));
        }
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
                if (piped_) break;
                continue;
            }
            // A dictionary above the limit is a memory-limit error: damage;
            // so is a cut stream.
            if (r != LZMA_OK) {
                s = Status::error;
                break;
            }
        }
        const auto got = static_cast<size_t>(stream()->next_out - dst);
        *done += got;
        at_ += static_cast<int64_t>(got);
        return s;
    }

    // The stream decoder has given block leave_ whole: it goes on until it
    // gives a byte of the next (so that the block's check and the next
    // one's header are read as before), and the workers' decoding of the
    // blocks takes over from there.
    Status leave_stream() {
        uint8_t one;
        strm_.next_out = &one;
        strm_.avail_out = 1;
        feeding_.stalls = 0;
        for (int steps = 1; strm_.avail_out > 0; ++steps) {
            if (steps % kPollSteps == 0 && poll()) return Status::stopped;
            const lzma_ret r = feed(&strm_, in_, &feeding_);
            if (r == LZMA_STREAM_END) return Status::end;
            if (r != LZMA_OK) return Status::error;
        }
        lzma_end(&strm_);
        strm_ = LZMA_STREAM_INIT;
        by_block_ = true;
        cur_ = leave_ + 1;
        pipe_->start_at(cur_);
        piped_ = true;
        block_taken_ = 0;
        return Status::ok;
    }

    // The next bytes of block cur_ from the workers.
    Status from_pipe(uint8_t* dst, size_t n, size_t* done) {
        size_t got = 0;
        ahead::Tail tail;
        switch (pipe_->read(cur_, dst, n, &got, &tail)) {
        case ahead::Pipeline::Got::bytes:
            *done += got;
            block_taken_ += static_cast<int64_t>(got);
            at_ += static_cast<int64_t>(got);
            return Status::ok;
        case ahead::Pipeline::Got::wait: return poll() ? Status::stopped : Status::ok;
        case ahead::Pipeline::Got::end:
            block_taken_ = 0;
            if (++cur_ < blocks().size()) return Status::ok;
            piped_ = false;
            return Status::end;
        case ahead::Pipeline::Got::bad:
            piped_ = false;
            dead_ = true;
            return Status::error;
        case ahead::Pipeline::Got::yours: own_block(); return Status::ok;
        }
        return Status::error;
    }

    // Block cur_ decoded here from where the workers' bytes of it end.
    void own_block() {
        piped_ = false;
        skip_ = block_taken_;
        block_taken_ = 0;
        dead_ = !start_block();
    }

    // Decodes and drops the bytes of the block the workers gave already.
    Status skip_taken() {
        if (!scratch_) scratch_.reset(new (std::nothrow) uint8_t[kScratch]);
        if (!scratch_) return Status::error;
        size_t got = 0;
        const Status s = own(scratch_.get(), std::min<size_t>(kScratch, static_cast<size_t>(skip_)), &got);
        skip_ -= static_cast<int64_t>(got);
        at_ -= static_cast<int64_t>(got);
        // The bytes given must decode here again: anything else is an error.
        return (s == Status::end || s == Status::error) && skip_ > 0 ? Status::error : s;
    }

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
        const Parallel p = parallel_settings();
        if (p.workers == 0) return false;
        try {
            // As many workers as fit with whole dictionaries, and one more
            // to decode with what is left (the first block tells the size);
            // one per CPU (the settings' worker count) and one more at most,
            // which decodes while another waits for its turn or its input.
            const uint64_t budget =
                std::min<uint64_t>({kScanBudgetPerCpu * p.workers, kScanBudgetLimit, p.budget});
            const uint64_t cost = worker_cost(blocks()[0], budget);
            const auto workers = static_cast<unsigned>(std::min<uint64_t>(
                {budget / std::max<uint64_t>(cost, 1) + 1, uint64_t{p.workers} + 1, blocks().size()}));
            scan_ = start_block_scan(in_.fd(), blocks(), workers, budget);
        } catch (...) {  // no memory, or no threads
            scan_.reset();
            return false;
        }
        return true;
    }

    // What a worker decoding block b holds: its dictionary and buffers.
    uint64_t worker_cost(const BlockInfo& b, uint64_t budget) const {
        BlockDecoder d(&kMapAllocator);
        d.open(in_, b);
        const uint64_t dictionary =
            d.header_read() ? std::min<uint64_t>(d.dictionary(), static_cast<uint64_t>(b.size)) : budget;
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
        if (more && pipe_) {
            pipe_->start_at(cur_);
            piped_ = true;
            block_taken_ = 0;
        } else if (more) {
            dead_ = !start_block();
        }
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
    int64_t at_ = 0;  // output position of the next byte decode() gives
    std::unique_ptr<ahead::Pipeline> pipe_;  // the workers decoding blocks ahead
    bool pipe_failed_ = false;               // none could be started
    bool piped_ = false;                     // block cur_ comes from pipe_
    size_t leave_ = 0;                       // the stream decoder's last block, with pipe_
    int64_t block_taken_ = 0;                // bytes of it taken from pipe_
    int64_t skip_ = 0;                       // bytes of block cur_ to decode and drop
    std::unique_ptr<uint8_t[]> scratch_;
    uint64_t ahead_decoded_ = 0;  // by the workers of pipelines gone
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
    std::unique_ptr<scan::Engine> scan_;
    uint64_t scan_decoded_ = 0;
};

}  // namespace

std::unique_ptr<Codec> make_xz(int fd) { return std::make_unique<Xz>(fd); }

}  // namespace zio
