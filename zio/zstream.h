// Compressed files read as the bytes they decompress to.
//
// A file whose first bytes are a gzip, bzip2, xz or zstd stream is opened
// as a decoded stream: reads and seeks work on the decompressed bytes.
// While reading forward the stream keeps access points, so that a seek
// anywhere decodes at most one interval; their memory stays below
// kPointMemoryLimit. Damage reads as the end of the data, with the error
// indicator set once a read reaches it.
#pragma once
#include <cstddef>
#include <cstdint>

enum class ZFormat { none, gzip, bzip2, xz, zstd };

// The format whose magic the first bytes of a file carry (n of them, as
// many as the file has up to 512). A block that is an accepted tar header
// by its mark is never taken for a compressed stream.
ZFormat zsniff(const uint8_t* head, size_t n);

inline constexpr size_t kPointMemoryLimit = size_t{16} << 20;

struct ZStream;

// The one call the decoders make outward: between steps of decoding (a
// few milliseconds of work at most apart) they call poll(ctx), which may
// let the screen be drawn, and stop decoding at once when it returns true.
struct ZHook {
    bool (*poll)(void* ctx) = nullptr;
    void* ctx = nullptr;
};

// Opens a decoder on fd (which stays owned by the caller and must stay
// open until zclose); nullptr when memory runs out.
ZStream* zopen(int fd, ZFormat format, ZHook hook = {});
// Reads up to n bytes at the logical position; fewer at the end of the
// data or at damage (then zerror is set), or when the hook asked to stop
// (then zstopped is true until the next read or seek, and neither zerror
// nor zeof is set: a later read decodes on from there).
size_t zread(ZStream* z, void* dst, size_t n);
// Moves the logical position; decoding happens on the next read. SEEK_END
// decodes up to the end. -1 for a negative position.
int zseek(ZStream* z, int64_t offset, int whence);
int64_t ztell(const ZStream* z);
bool zerror(const ZStream* z);
bool zstopped(const ZStream* z);
bool zeof(const ZStream* z);
// Whether the last read was refused because the archive's own bytes did not
// confirm the header its index gave for the data read (zerror is set too).
bool zrefused(const ZStream* z);
// The program ran out of memory while it read: the reading so far is not
// complete, and no index is saved from it.
void zincomplete(ZStream* z);
void zclose(ZStream* z);

// For tests and benchmarks: bytes decoded since open (as a reader that
// decodes everything itself would count them), bytes the access points
// hold, how many there are, how many tar header records a header scan
// served without decoding the bytes between them, how many the archive's
// index served, bytes decoded ahead of the reader that it has not
// taken (queued, or thrown away at a seek), and bytes the format's own
// workers decoded for a copy (xz and bzip2 blocks).
struct ZStats {
    uint64_t decoded = 0;
    size_t point_memory = 0;
    size_t points = 0;
    uint64_t scanned = 0;
    uint64_t served = 0;  // header records served from the archive's index
    uint64_t ahead = 0;
    uint64_t parallel = 0;  // bytes the format's own workers decoded ahead of a copy
};
ZStats zstats(const ZStream* z);
