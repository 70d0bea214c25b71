// Independent units of a compressed file (xz blocks, bzip2 blocks) decoded
// whole by several workers at once, ahead of a reader that takes their
// bytes strictly in order: each unit into its own buffer, within a memory
// budget that counts the unit's decoded bytes and its decoder's memory.
// The bytes are kept in pieces mapped on their own; a piece the reader has
// taken whole is filled again by the workers, so that the pieces mapped at
// once are never more than the budget held at its peak, and none lingers
// in an allocator's arena after the reader took it.
//
// The reader asks for the unit it is in; the workers take the units after
// it, in order. A unit that does not fit the budget on its own, or whose
// worker ran out of memory, is the reader's to decode itself ("yours").
// Asking for a unit other than the oldest held drops those before it
// (their workers stop at their next step) and starts the ones it needs.
#pragma once
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zio/scan_engine.h"

namespace zio::ahead {

// What a unit's end tells besides its bytes, for the reader to check in
// order (bzip2: where the block ended and its check).
struct Tail {
    int64_t at = 0;
    uint32_t check = 0;
};

class Source {
public:
    virtual ~Source() = default;
    virtual size_t count() const = 0;
    // Unit i as its decoder opens it; its size is what it decodes to, or
    // an estimate where the format does not say.
    virtual scan::Unit unit(size_t i) const = 0;
    // One worker's decoder; called once by each worker as it starts.
    virtual std::unique_ptr<scan::UnitDecoder> decoder() = 0;
    // The tail of the unit dec has just decoded whole.
    virtual Tail tail(const scan::UnitDecoder& /*dec*/) const { return {}; }
};

class Pipeline {
public:
    enum class Got {
        bytes,  // *got > 0 bytes copied
        wait,   // nothing yet: ask again (the caller polls its hook)
        end,    // the unit decoded whole, every byte taken; *tail set
        bad,    // damage right after the bytes taken
        yours,  // the reader decodes this unit itself, from the bytes taken on
    };
    // The workers start at unit first. Throws when no thread or no memory
    // can be had.
    Pipeline(std::unique_ptr<Source> source, size_t first, unsigned workers, uint64_t budget);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The reader starts unit k from its first byte (none held before it
    // stays).
    void start_at(size_t k);
    // The next bytes of unit k, up to n into dst, waiting a few
    // milliseconds at most for them. After end, bad or yours the unit is
    // no longer held: the reader asks for the next.
    Got read(size_t k, uint8_t* dst, size_t n, size_t* got, Tail* tail);
    // Bytes the workers decoded, and bytes decoded but never taken.
    uint64_t decoded() const;
    uint64_t dropped() const;
    // Bytes of the pieces: mapped now, at most at once, and in all.
    struct Pieces {
        uint64_t now = 0, most = 0, made = 0;
    };
    Pieces pieces() const;

private:
    // Unmaps a piece and counts it.
    struct Unmap {
        std::atomic<uint64_t>* mapped = nullptr;
        void operator()(uint8_t* p) const;
    };
    using Piece = std::unique_ptr<uint8_t, Unmap>;

    enum class State { running, ended, bad, failed, yours };
    struct Slot {
        size_t index = 0;
        scan::Unit unit;
        State state = State::running;
        bool cancelled = false;
        std::vector<Piece> pieces;  // given back from the front as taken
        size_t freed = 0;       // pieces given back
        int64_t done = 0;       // bytes decoded
        int64_t taken = 0;      // bytes the reader took
        uint64_t reserve = 0;   // budget held for its bytes
        uint64_t memory = 0;    // budget held for its decoder
        bool waiting = false;   // in hold(), waiting for budget
        bool placed = false;    // its budget for its bytes settled (or none needed)
        Tail tail;
    };
    using SlotPtr = std::shared_ptr<Slot>;

    void work();
    State decode(scan::UnitDecoder& dec, const SlotPtr& s);
    // Waits until s may hold grow more bytes of budget (the oldest may go
    // beyond it by a few pieces), and takes them; false when s was dropped
    // or the pipeline stops.
    bool hold(std::unique_lock<std::mutex>& lock, const SlotPtr& s, uint64_t grow, uint64_t Slot::*field);
    // With m_ held: whether a unit before the one at index waits for budget
    // or has not yet settled it (all units when index is past the last):
    // budget goes to the units in their order, the reader's first.
    bool older_waits(size_t index) const;
    // With m_ held: the oldest unit dropped; the units before k dropped,
    // and the workers set to k when none from it on is held.
    void drop_front();
    void drop_all_before(size_t k);
    // With m_ held: a piece to fill, a spare one or one mapped anew (the
    // lock let go meanwhile); empty without memory.
    Piece take_piece(std::unique_lock<std::mutex>& lock);
    // With m_ held: a piece no worker writes into any more, kept to be
    // filled again (unmapped when there is no room to keep it).
    void spare(Piece& p);

    // Before the pieces, which count themselves here as they go.
    std::atomic<uint64_t> mapped_{0};
    uint64_t most_mapped_ = 0, made_ = 0;  // with m_ held
    std::unique_ptr<Source> source_;
    unsigned workers_;
    const uint64_t budget_;
    const size_t ahead_;  // units held at most
    mutable std::mutex m_;
    std::condition_variable work_cv_;    // workers wait for a unit, or for budget
    std::condition_variable reader_cv_;  // the reader waits for bytes
    std::deque<SlotPtr> slots_;          // from the reader's unit on, in order
    std::vector<Piece> spare_;           // taken whole by the reader, to be filled again
    size_t next_ = 0;                    // the next unit a worker takes
    uint64_t reserved_ = 0;
    uint64_t decoded_ = 0, dropped_ = 0;
    unsigned lost_ = 0;  // workers that could not start
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zio::ahead
