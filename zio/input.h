// The compressed file as every decoder reads it: forward through one
// buffer, with pread, so that no decoder moves the descriptor's offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zio {

class Input {
public:
    // cap: the buffer's first size, and the bytes one fill() or more() reads.
    explicit Input(int fd, size_t cap = 64 * 1024);
    // Moves to a file offset; the buffer is dropped.
    void seek(int64_t at);
    // Moves to a file offset, keeping the buffered bytes when it lies among
    // them (a decoder stepping forward by little reads nothing anew).
    void move_to(int64_t at);
    // Makes bytes available: false at the end of the file or on an error
    // (failed() tells which).
    bool fill();
    // Makes n bytes available at data(), the buffer growing when n is more
    // than it holds; false at the end of the file (with fewer available) or
    // on an error (failed() then).
    bool need(size_t n);
    // Reads the next cap bytes after those available, growing the buffer
    // when it is full; false at the end of the file or on an error.
    bool more();
    const uint8_t* data() const { return buf_.get() + start_; }
    size_t avail() const { return len_ - start_; }
    void consume(size_t n) { start_ += n; }
    // File offset of data()[0].
    int64_t offset() const { return pos_ + static_cast<int64_t>(start_); }
    bool failed() const { return failed_; }
    // Reads exactly n bytes at a file offset, outside the buffer.
    bool read_at(int64_t at, uint8_t* dst, size_t n) const;
    // Whether the file has a byte at offset at (an error sets failed()).
    bool has_byte(int64_t at);
    int fd() const { return fd_; }

private:
    // Moves the available bytes to the buffer's start.
    void compact();
    // A buffer of at least n bytes holding what is available; false without memory.
    bool grow(size_t n);
    // Reads once into the buffer past len_; false at the end of the file or on an error.
    bool read_in(size_t n);

    int fd_;
    size_t cap_;
    size_t size_;  // of buf_
    std::unique_ptr<uint8_t[]> buf_;
    int64_t pos_ = 0;  // file offset of buf_[0]
    size_t start_ = 0, len_ = 0;
    bool failed_ = false;
};

}  // namespace zio
