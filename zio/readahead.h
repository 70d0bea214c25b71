// Decoding ahead of the reader: while a decoded stream is read forward, a
// worker thread goes on decoding into a bounded queue of chunks, so that
// the decoding overlaps whatever the reader does with the bytes (the
// copy's writes).
//
// The codec belongs to one thread at a time: the worker's from resume()
// until pause() returns (or until it has met the end or damage), the
// caller's otherwise. The worker calls decode() exactly as the reader
// would, one chunk of the same size at a time, so the chunks hold the same
// bytes with the same status at the same positions as a sequential pass;
// the caller takes them in order and treats each as its own decode().
//
// A codec that decodes with workers of its own (the parallel decoders) is
// fed the same way: this thread is then the one consumer of its output.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zio/codec.h"

namespace zio {

// Decoded bytes the queue holds at most.
inline constexpr size_t kReadAheadBytes = size_t{2} << 20;

class ReadAhead {
public:
    // The reader and the worker wake each other for this many chunks (or
    // this much room) at a time, not for each one.
    static constexpr size_t kBatch = 8;
    struct Chunk {
        std::unique_ptr<uint8_t[]> buf;  // `chunk` bytes of room
        size_t len = 0;
        Status status = Status::ok;  // stopped: a stop the codec owed the reader's hook
    };
    // What the codec told last, for the caller while the worker holds it.
    struct Told {
        size_t point_memory = 0;
        size_t point_count = 0;
        uint64_t scan_decoded = 0;
    };
    enum class Take { chunk, stopped, none };

    // own: the hook the codec has now, given back whenever the caller
    // holds the codec; chunk: bytes of one decode() call; the queue holds
    // up to `bytes`.
    ReadAhead(Codec* codec, ZHook own, size_t chunk, size_t bytes = kReadAheadBytes);
    ~ReadAhead();  // stops the worker and waits for it
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Hands the codec to the worker, which decodes on from where the codec
    // is (nothing when it has met the end); false when no thread can be
    // made, and the codec stays the caller's, its hook as it was.
    bool resume();
    // Stops the worker between two steps of decoding and gives the codec
    // back with the caller's hook; the chunks decoded stay queued.
    void pause();
    // Takes the next chunk into `into` (its buffer swapped for the one
    // given), waiting for it while hook is polled every few milliseconds;
    // stopped when the hook asked to stop first, none when nothing more
    // will come (the worker stopped or was paused, and the queue is empty).
    Take take(Chunk* into, const ZHook& hook);
    // Throws the queued chunks away (the worker paused); the bytes they held.
    uint64_t drop();

    // The worker holds the codec, or chunks wait to be taken.
    bool holds() const;
    bool running() const;
    // Bytes queued: the worker's position lies this far past the caller's.
    uint64_t queued() const;
    Told told() const;

private:
    void work();
    void give_back() { codec_->set_hook(own_); }
    bool stop_asked() const { return stop_.load(std::memory_order_relaxed); }
    // The codec's hook while the worker holds it: counts the step, lets a
    // waiting reader poll its own hook, and stops when asked to.
    static bool worker_poll(void* self);

    Codec* codec_;
    const size_t chunk_;
    const size_t slots_;  // chunks in all, the caller's one included
    mutable std::mutex m_;
    std::condition_variable reader_cv_;  // the reader waits for chunks, or for the worker to stop
    std::condition_variable worker_cv_;  // the worker waits for room, a go, or the reader's poll
    std::deque<Chunk> ready_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
    size_t made_ = 0;          // buffers made so far (made lazily, up to slots_ - 1)
    uint64_t queued_ = 0;
    bool running_ = false;     // the worker holds the codec
    bool finished_ = false;    // the codec met the end or damage in the worker
    bool quit_ = false;
    std::atomic<bool> stop_{false};  // the worker's hook: stop decoding now
    uint64_t steps_ = 0;   // steps of decoding the worker took (its codec's polls)
    uint64_t polled_ = 0;  // the step up to which the waiting reader polled its hook
    bool waiting_ = false; // the reader waits in take()
    bool worker_idle_ = false;  // the worker waits for room or a go
    ZHook own_;                      // the caller's hook, given back on pause
    Told told_;
    std::thread thread_;
};

}  // namespace zio
