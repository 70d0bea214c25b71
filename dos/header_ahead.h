// Workers that read a plain tar's header records ahead of the header walk.
//
// The catalogue walks from one 512-byte header record to the next, each
// step a jump over a member's data and a read whose place only the record
// before it tells; alone, that walk is one system call after another. The
// file is cut into segments; each worker takes the next segment, finds
// its first record that looks like a header (the tar mark and a right
// checksum, within a short scan), and walks on from there as the
// catalogue does, keeping each record it reads. A walk that crosses into
// a segment no one took walks it too; one that reaches a segment another
// walk took stops there (the two walks meet, or one of them began at data
// that only looked like a header: the reader then reads that segment
// itself). A kept record is the file's 512 bytes at its offset, so the
// reader gets from it exactly what its own read would give; what was not
// kept (not found, not read yet, a failed read) it reads itself, with the
// same result and the same errors as without workers. Kept records are
// bounded by a budget; those behind the reader are let go.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dosfs {

class BufferedReader;

class HeaderAhead {
public:
    static constexpr size_t kRecord = 512;
    enum class Take { hit, miss, over };

    // Workers over fd (size bytes), with the counts and budget of
    // zio::parallel_settings(); null when no worker is to be had or the
    // file is too small to be worth them.
    static std::unique_ptr<HeaderAhead> start(int fd, int64_t size);
    ~HeaderAhead();
    HeaderAhead(const HeaderAhead&) = delete;
    HeaderAhead& operator=(const HeaderAhead&) = delete;

    // The n bytes (at most a record) at pos into dst when a kept record
    // holds them (hit); miss when the caller must read them itself; over
    // when the reads have left the header walk (a step back), after which
    // nothing is kept any more.
    Take take(int64_t pos, void* dst, size_t n);

    // Records handed out since the program started, for tests.
    static uint64_t served();

private:
    struct Record {
        int64_t at;
        uint8_t bytes[kRecord];
    };
    static constexpr size_t kBlock = 16;  // records of one block of the pool
    enum class State : uint8_t { open, scanning, taken, empty };
    // A segment's kept records, at ascending offsets, in blocks of the
    // pool; the one walk that took the segment appends to them.
    struct Segment {
        std::mutex lock;              // what follows, but the state
        uint32_t* blocks = nullptr;   // block numbers, room for all its records
        size_t nblocks = 0, count = 0;
        size_t cursor = 0;            // the reader's place in its records
        bool released = false;        // the reader is past it: keeps nothing more
        State state = State::open;    // under HeaderAhead::lock_
    };
    Record& record(const Segment& s, size_t i) { return pool_[s.blocks[i / kBlock] * kBlock + i % kBlock]; }

    HeaderAhead(int fd, int64_t size, int64_t segment, size_t nseg, size_t budget);
    void work();
    int64_t scan(BufferedReader& reader, size_t j);
    void walk(BufferedReader& reader, size_t j, int64_t pos);
    bool keep(size_t j, const Record& r);
    void let_go_before(size_t k);
    void stop();

    const int fd_;
    const int64_t size_, segment_;
    const size_t nseg_;
    std::unique_ptr<Segment[]> seg_;
    std::unique_ptr<uint32_t[]> block_numbers_;  // the segments' blocks arrays
    std::unique_ptr<Record[]> pool_;             // the budget, in blocks
    std::mutex lock_;  // segment states, claims, the free blocks
    std::condition_variable changed_;
    std::vector<uint32_t> free_;          // blocks of the pool no segment holds
    size_t claim_ = 0;                    // no segment below is open
    std::atomic<size_t> reader_seg_{0};  // the segment the reader is in
    std::atomic<bool> stop_{false};
    int64_t last_ = 0;  // the reader's last position
    bool over_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace dosfs
