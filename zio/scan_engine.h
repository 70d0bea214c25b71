// A header scan over independent units of a compressed file (xz blocks,
// gzip members): worker threads decode the units ahead of the reader, and
// keep of each the 512-byte records that carry a tar mark; the reader's
// questions (Codec::scan_record) are answered from what they kept. The
// format says what its units are and how one is decoded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "zio/codec.h"

namespace zio::scan {

// A range of the file that decodes on its own to `size` bytes at `out`.
struct Unit {
    int64_t in = 0, in_end = 0;
    int64_t out = 0, size = 0;
    size_t index = 0;  // the format's own number for it
};

// How a step of a unit's decoding ended. more: go on; end: the unit
// decoded whole, every check passed; bad: damage after the bytes the step
// gave; failed: no memory (the reader decodes the ordinary way).
enum class Step { more, end, bad, failed };

// One worker's decoder, used for one unit after another.
class UnitDecoder {
public:
    virtual ~UnitDecoder() = default;
    // Sets up the decoding of u; *memory: the most its decoding touches
    // beyond its fixed buffers as it goes (a dictionary), or 0.
    virtual Step open(const Unit& u, uint64_t* memory) = 0;
    // Decodes up to n bytes of the unit into out.
    virtual Step decode(uint8_t* out, size_t n, size_t* produced) = 0;
    // Gives back what the unit's decoding held.
    virtual void close() {}
};

// The units of the file, in order. next() is called from the workers, one
// call at a time, until it answers other than unit; decoder() from each
// worker as it starts.
class UnitSource {
public:
    enum class Next { unit, end, stop };
    virtual ~UnitSource() = default;
    // unit: *u is the next one; end: the data ends after the last unit
    // given; stop: what follows is no unit (the reader decodes the
    // ordinary way from there).
    virtual Next next(Unit* u) = 0;
    virtual std::unique_ptr<UnitDecoder> decoder() = 0;
};

struct Options {
    unsigned workers = 1;
    // Units taken at most from the one the reader is in on.
    size_t ahead = 2;
    // What the decoders of the units after the oldest being decoded may
    // touch at once (the oldest always goes on: the reader waits for it).
    uint64_t budget = 0;
    // A damaged unit: true, the data ends at its damage; false, the scan
    // ends at the unit's start and the reader decodes the ordinary way
    // (the format's own pass then finds the damage).
    bool damage_ends_data = true;
    // Which unit a worker free starts: the oldest not started when none
    // before it is being decoded; otherwise, true: the one with the most
    // input (long units of very different lengths, few for each worker,
    // whose last would hold up the end); false: the oldest not started.
    bool longest_first = false;
    // Called on the reader's thread for each unit it has passed, decoded
    // whole: a place the format can restart at (the unit's end).
    std::function<void(const Unit&)> passed;
};

// The scan: record_at() answers for the 512 bytes at `at`, which lies at
// or past everything asked before (as Codec::scan_record).
class Engine {
public:
    virtual ~Engine() = default;
    virtual Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) = 0;
    // Bytes the workers decoded.
    virtual uint64_t decoded() const = 0;
};

// Starts the workers; throws when no memory or no thread can be had.
std::unique_ptr<Engine> start_engine(std::unique_ptr<UnitSource> source, Options options);

}  // namespace zio::scan
