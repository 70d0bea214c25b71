// bzip2 blocks: their marks found at any bit offset, and one block decoded
// alone from its mark, as both the sequential decoder and the parallel
// header scan take them, so that the two read every file alike.
#pragma once
#include <bzlib.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "zio/input.h"
#include "zio/zstream.h"

namespace zio::bz {

inline constexpr uint64_t kBlockMark = 0x314159265359;
inline constexpr uint64_t kEndMark = 0x177245385090;
// A block's compressed bits never reach this far (900 kB of symbols at
// 20 bits each at most, plus its tables).
inline constexpr size_t kMaxBlockBytes = 2600 * 1024;
// The ends a block is tried with: the first marks after its header. A mark
// can stand inside a block's data; more than this many in one block make
// the file read as broken.
inline constexpr size_t kMaxTries = 16;

struct Mark {
    int64_t bit;  // file bit offset of its first bit
    bool end;     // an end-of-stream mark, else a block mark
    char level;   // '1'..'9' when a stream header stands right before it, else 0
};

// Appends the marks that begin at file bit offsets [from_bit, to_bit), in
// order, at most max of them. p[0] is the file's byte at first_byte and p
// holds n bytes; a mark is seen only where all its 48 bits are in p.
void find_marks(const uint8_t* p, size_t n, int64_t first_byte, int64_t from_bit, int64_t to_bit,
                std::vector<Mark>* out, size_t max = SIZE_MAX);

// An access point at a block start.
struct BzPoint {
    int64_t out;
    int64_t bit;        // file bit offset of the block mark
    uint32_t combined;  // the stream's combined check before the block
    char level;
};

// The stream's combined check once a block with check crc is added.
inline uint32_t combine(uint32_t combined, uint32_t crc) { return (combined << 1 | combined >> 31) ^ crc; }

// One block decoded from its mark by libbz2, as a stream of its own: a
// stream header of the level, the block's bits moved to a byte boundary,
// and an end mark whose check is the block's own. The block ends at the
// first of its candidate ends (the next marks, else where the bytes stop)
// at which it decodes whole, check and all: an attempt that fails before
// any output is tried again with the next end.
class BlockDecode {
public:
    enum class Step { more, done, bad };
    explicit BlockDecode(int fd) : in_(fd) {}
    ~BlockDecode() { close(); }
    BlockDecode(const BlockDecode&) = delete;
    BlockDecode& operator=(const BlockDecode&) = delete;

    // Sets up the block whose mark is at file bit offset bit, in a stream
    // of the level given; false when the file ends before the block's
    // header or can't be read (the block is damage).
    bool begin(int64_t bit, char level);
    // Decodes up to n bytes into dst (*got of them). done: the block ended
    // at end_bit(), its check right; bad: damage, or a read error, after
    // the bytes returned with it.
    Step step(uint8_t* dst, size_t n, size_t* got);
    int64_t end_bit() const { return end_bit_; }
    uint32_t crc() const { return crc_; }
    // Bytes of libbz2 output so far, over every attempt.
    uint64_t output() const { return output_; }

private:
    bool read_more();
    // The block's bytes from its mark's, up to its limit.
    const uint8_t* raw() const { return in_.data(); }
    size_t raw_size() const { return std::min<size_t>(in_.avail(), kMaxBlockBytes); }
    bool next_end(int64_t* end);
    bool attempt();
    void close();

    Input in_;
    int64_t bit_ = 0, first_byte_ = 0;
    char level_ = '9';
    std::vector<uint8_t> synth_;  // the stream libbz2 reads
    std::vector<Mark> marks_;
    int64_t searched_ = 0;  // marks found up to this bit
    size_t tries_ = 0;
    int64_t end_bit_ = 0;
    uint32_t crc_ = 0;
    uint64_t output_ = 0, attempt_out_ = 0;
    bool failed_ = false;
    bz_stream bz_{};
    bool open_ = false;
};

// What the header scan keeps of a block whose output is too large to keep
// whole, its place in the output not yet known: its first and last 511
// bytes (for records that cross into the blocks beside it) and each
// 512-byte record, at any offset, that carries a tar mark, up to a count.
class Sample {
public:
    explicit Sample(size_t max_records) : max_(max_records) {}
    // The block's next n bytes of output.
    void feed(const uint8_t* p, size_t n);
    // Copies the m bytes at offset from of the block's output (len bytes
    // in all) when kept; false when not.
    bool copy(int64_t from, size_t m, int64_t len, uint8_t* dst) const;

private:
    struct Record {
        int64_t at;
        uint8_t bytes[512];
    };
    size_t max_;
    std::vector<uint8_t> head_, win_;  // win_: the last bytes fed, from win_at_
    int64_t win_at_ = 0, next_ = 0;    // next_: the first record start not yet looked at
    std::vector<Record> records_;
};

}  // namespace zio::bz
