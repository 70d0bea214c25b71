// The bzip2 header scan's state, shared by the reader's side (the block
// chain, bzip2_scan.cpp) and the workers' (the mark search and the block
// decoding, bzip2_scan_workers.cpp). Not for use outside those two.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zio/bzip2_blocks.h"
#include "zio/bzip2_decode.h"
#include "zio/bzip2_scan.h"
#include "zio/codec.h"
#include "zio/input.h"
#include "zio/parallel.h"

namespace zio::bz {

// Workers take, in file order, chunks of the file to find the marks in,
// and the blocks to decode from each block mark found. Every mark is
// decoded as if it began a block (one inside a block's data fails, or is
// never reached); the reader follows the chain from the file's first
// block, each block's end (where it decoded whole) the next one's start,
// and takes only the blocks on it. At most max_jobs_ blocks are held
// decoded or decoding ahead of the reader.
class Scanner final : public BlockScan {
public:
    Scanner(int fd, int64_t size, char level, const Parallel& p, PointList<BzPoint>* points,
            std::shared_ptr<KeyFeed> feed = nullptr);
    ~Scanner() override { stop(); }

    uint64_t decoded() const override { return decoded_.load(std::memory_order_relaxed); }

    Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) override;

private:
    enum class State { running, ok, bad, failed };
    struct Job {
        int64_t bit;
        char level;
        int64_t next_mark = -1;  // the next mark found after it when it was taken
        State state = State::running;
        int64_t end_bit = 0;
        uint32_t crc = 0;
        size_t len = 0;  // output bytes
        bool kept = true;  // out holds them, else sample what the scan may need
        std::vector<uint8_t> out;
        std::unique_ptr<Sample> sample;
    };
    // A block's output as it is kept: whole up to keep_, else sampled.
    struct Output {
        std::vector<uint8_t> out;
        std::unique_ptr<Sample> sample;
        size_t len = 0;
        bool kept = true;
    };
    struct Held {
        int64_t out;
        std::unique_ptr<Job> job;
    };
    enum class Chain { going, end, broken };
    enum class Advance { step, wait, fallback };

    void stop();
    Codec::Scan wait(std::unique_lock<std::mutex>& lock);
    const Mark* mark_at(int64_t bit, bool* known) const;
    ssize_t bytes_at(int64_t at, size_t n, const uint8_t** p);
    bool read_bits(int64_t bit, int n, uint64_t* v);
    Advance advance();
    void prune();
    void work();
    size_t allowance() const;
    size_t chain_index() const;
    bool may_search() const;
    void give_up();
    bool search(const Input& in, size_t k, std::vector<uint8_t>* bytes, std::vector<Mark>* found, ChunkFeed* key);
    struct Worker;
    bool decode(Worker& w, Job* j);
    bool decode_fast(Worker& w, const Job& j, Output* o, bool* ok);
    size_t marks_inside(int64_t bit, int64_t to, Worker& w, size_t n);
    template <class Step>
    bool collect(Output* o, std::vector<uint8_t>& scratch, Step step);
    bool stop_flag();

    const int fd_;
    const int64_t size_;
    PointList<BzPoint>* points_;
    std::shared_ptr<KeyFeed> feed_;  // the content key's, when the search hashes for it
    size_t chunk_, keep_, max_jobs_, chunks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false, failed_all_ = false;
    // The marks, in file order, of the chunks searched so far in a row.
    std::vector<Mark> marks_;
    std::map<size_t, std::vector<Mark>> found_;  // chunks searched out of order
    size_t search_ = 0, merged_ = 0;  // the next chunk to search; chunks in marks_
    size_t assign_ = 0;               // the next mark to take as a job
    char assign_level_ = '9';
    std::map<int64_t, std::unique_ptr<Job>> jobs_;  // by mark
    // The chain: the next block start or end mark, the stream's level and
    // combined check, and the output up to it.
    int64_t chain_bit_ = 32;
    char level_;
    uint32_t combined_ = 0;
    int64_t chain_out_ = 0;
    Chain chain_ = Chain::going;
    std::deque<Held> blocks_;  // on the chain, not yet passed by the reader
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::thread> threads_;
    Input window_;
    size_t passed_ = 0;  // blocks the reader has gone past
    bool started_ = false;
};

}  // namespace zio::bz
