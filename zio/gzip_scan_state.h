// The parallel header scan of a gzip member, shared by its two sides: the
// workers' (gzip_scan_workers.cpp: the chunks decoded, the pieces' markers
// replaced) and the reader's (gzip_scan.cpp: the chunks used in order, the
// pieces taken in, the records served).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zio/block_finder.h"
#include "zio/gzip_member.h"
#include "zio/gzip_scan.h"
#include "zio/inflate_markers.h"
#include "zio/parallel.h"

namespace zio::gzip {

inline constexpr size_t kDefaultChunk = size_t{1} << 20;

// The scan over one member's chunks (see gzip_scan.cpp for how it goes).
class ChunkScan final : public ParallelScan {
public:
    ChunkScan(int fd, uint64_t start, uint64_t size, const zio::Parallel& p, std::shared_ptr<KeyFeed> feed = nullptr);
    ~ChunkScan() override { stop(); }

    uint64_t decoded() const override { return decoded_.load(std::memory_order_relaxed); }

    void take_points(std::vector<ScanPoint>* points) override {
        for (auto& p : points_) points->push_back(std::move(p));
        points_.clear();
    }

    Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) override;

private:
    using Candidate = inflate::Candidate;
    using Inflater = inflate::Inflater;
    using Output = inflate::Output;
    using Result = inflate::Result;
    enum class Job { none, redo, running, done };
    enum class Over { no, end, fallback };
    // A chunk's decoding, by the worker that took it.
    struct Slot {
        Job job = Job::none;
        bool redo = false;  // it started where the data before ended
        uint64_t redo_key = 0;
        bool redo_stored = false;
        std::vector<uint8_t> window;  // for a redo
        Candidate from;
        Result r;
        Output out;
        uint32_t crc_plain = 0;  // of out's plain bytes
    };
    // A decoding used, in output order: its markers replaced, CRC taken and
    // records cut by a worker (post), then taken in by the reader's side.
    struct Piece {
        size_t slot;
        Output out;
        std::vector<uint8_t> window;  // the one before it
        int64_t out_at;
        uint64_t key;
        bool last;
        uint32_t crc_plain;
        enum { queued, running, done } post = queued;
        bool ok = false;
        uint32_t crc = 0;
        std::unique_ptr<Cut> cut;
    };

    // Chunks held at once: twice the workers', so that a worker whose chunk
    // is done goes on while an older one is still decoded.
    static size_t ahead_for(const zio::Parallel& p) { return 2 * size_t{p.workers} + 1; }
    static size_t bytes(const Output& o);
    bool may_start() const;

    // Chunks lie at multiples of chunk_ in the file (the content key's
    // chunks, at its size), the first from the deflate data's start.
    uint64_t bit_of(uint64_t j) const {
        return (j == 0 ? start_ : std::min<uint64_t>((first_ + j) * chunk_, size_)) * 8;
    }
    uint64_t chunk_of(uint64_t bit) const { return std::min<uint64_t>(bit / 8 / chunk_ - first_, chunks_ - 1); }
    // The oldest chunk whose output is still held or awaited.
    size_t low() const { return pieces_.empty() ? chunk_of(at_) : pieces_.front()->slot; }

    // The workers' side (gzip_scan_workers.cpp).
    void stop();
    // Output buffers are kept for the next chunks, under the lock: a fresh
    // one for each chunk would be mapped, faulted in and unmapped each time,
    // by every worker at once.
    void give_back(Output* o);
    Piece* queued_piece();
    void work(Inflater& inf);
    void decode(Inflater& inf, const inflate::Source& src, size_t j, Slot* s);
    // A worker's part of a piece: markers replaced in place (byte i over
    // the value 2i that has been read), the CRC, the records.
    static void post(Piece* p);

    // The reader's side (gzip_scan.cpp).
    // Uses the chunks in order while their decodings are there: a chunk
    // whose decoding started where the data so far ended becomes a piece,
    // any other is decoded again from there.
    void accept();
    // The window after o: its last 32 KiB, the markers among them replaced.
    bool next_window(const Output& o);
    // Takes in the pieces whose post is done, in order: CRC, records, points,
    // and at the member's end its trailer.
    void consume(std::unique_lock<std::mutex>& lock);
    static Record record(int64_t at, const uint8_t* p);
    // The member's CRC-32 and length as decoded, and no member after it.
    bool trailer_ok();

    const int fd_;
    const uint64_t start_, size_;  // the deflate data's first byte; the file's size
    const uint64_t chunk_, first_, chunks_;  // first_: the file's chunk that holds start_
    const std::shared_ptr<KeyFeed> feed_;  // the content key's, when the workers hash for it
    const size_t ahead_;
    uint64_t soft_out_ = 0, hard_out_ = 0;
    uint64_t budget_ = 0;   // the outputs' memory in all
    uint64_t typical_ = 0;  // the most a chunk's output took so far (under the lock)
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::deque<size_t> redos_;
    std::vector<Output> pool_;
    size_t next_ = 0;  // the next chunk a worker looks for a start in
    bool stop_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::unique_ptr<Inflater>> inflaters_;
    std::vector<std::thread> threads_;
    // Under the lock, by any thread: where the data used so far
    // ends (a key), the output up to there and the window before it.
    uint64_t at_ = 0;
    bool at_stored_ = false;
    uint64_t at_header_ = 0;  // the bit where the block at at_ has its header
    int64_t accepted_out_ = 0;
    std::vector<uint8_t> win_;
    bool accept_over_ = false;
    std::deque<std::unique_ptr<Piece>> pieces_;
    // The reader's thread only: the output taken in, its CRC, the record
    // that crosses into the next piece, the records kept, the points taken.
    int64_t out_ = 0;
    uint32_t crc_ = 0;
    uint8_t rec_[512];
    size_t rec_len_ = 0;
    std::deque<Record> records_;
    std::vector<ScanPoint> points_;
    Over over_ = Over::no;
};

}  // namespace zio::gzip
