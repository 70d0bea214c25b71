// Reads at any position of one descriptor through a buffer: after a jump
// the first refill is small and sequential refills double up to the full
// size, so both a header walk with seeks and a long sequential copy cost
// few system calls. Shared by the stream of a file read as it stands and
// by the workers that read its headers ahead (header_ahead.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dosfs {

class BufferedReader {
public:
    enum class End { none, eof, error };

    explicit BufferedReader(int fd) : fd_(fd) {}
    // Up to want bytes at pos into dst; fewer only when *end says why.
    size_t read(int64_t pos, void* dst, size_t want, End* end);
    // Whether the buffer holds the byte at pos.
    bool holds(int64_t pos) const { return pos >= buf_pos_ && pos < buf_pos_ + static_cast<int64_t>(buf_len_); }

private:
    int fd_;
    std::unique_ptr<uint8_t[]> buf_;
    int64_t buf_pos_ = 0;  // file position of buf_[0]
    size_t buf_len_ = 0;   // valid bytes in buf_
    size_t fill_;
};

}  // namespace dosfs
