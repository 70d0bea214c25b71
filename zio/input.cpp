/*
 * Keeps a sliding window over a file: buf_[start_..len_) is unread, and pos_ is the file offset of
 * buf_[0]. The calls that make bytes available append through read_in() at pos_ + len_, so
 * dropping or moving bytes must shift pos_ equally. A pointer from data() may not outlast the next
 * such call.
 */
#include "zio/input.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/io.h"

namespace zio {

Input::Input(int fd, size_t cap) : fd_(fd), cap_(cap), size_(cap), buf_(new (std::nothrow) uint8_t[cap]) {}

void Input::seek(int64_t at) {
    pos_ = at;
    start_ = len_ = 0;
    failed_ = false;
}

void Input::move_to(int64_t at) {
    if (at < offset() || at > offset() + static_cast<int64_t>(avail())) {
        seek(at);
        return;
    }
    consume(static_cast<size_t>(at - offset()));
    failed_ = false;
}

bool Input::fill() {
    if (start_ < len_) return true;
    if (!buf_) {
        failed_ = true;
        return false;
    }
    // All is consumed here, so reading resumes where the buffer ended: pos_ 1000 and len_ 200 give
    // 1200.
    pos_ += static_cast<int64_t>(len_);
    start_ = len_ = 0;
    return read_in(cap_);
}

bool Input::need(size_t n) {
    if (avail() >= n) return true;
    if (!grow(n)) return false;
    compact();
    // One read may bring fewer bytes than asked; those got before a failure stay available.
    while (len_ < n)
        if (!read_in(size_ - len_)) return false;
    return true;
}

bool Input::more() {
    // Waiting until about half is consumed keeps the bytes moved in proportion to those used.
    if (start_ > 0 && start_ >= len_ / 2) compact();
    if (!grow(len_ + cap_)) return false;
    return read_in(cap_);
}

bool Input::read_at(int64_t at, uint8_t* dst, size_t n) const { return base::pread_all(fd_, dst, n, at); }

bool Input::has_byte(int64_t at) {
    uint8_t c;
    const ssize_t r = base::pread_retrying(fd_, &c, 1, at);
    if (r < 0) failed_ = true;
    return r == 1;
}

void Input::compact() {
    std::memmove(buf_.get(), buf_.get() + start_, len_ - start_);
    pos_ += static_cast<int64_t>(start_);
    len_ -= start_;
    start_ = 0;
}

bool Input::grow(size_t n) {
    // size_ is set even when the constructor got no memory, so buf_ is tested too.
    if (buf_ && size_ >= n) return true;
    const size_t size = std::max(n, buf_ ? 2 * size_ : cap_);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
    if (!buf) {
        failed_ = true;
        return false;
    }
    if (buf_) std::memcpy(buf.get(), buf_.get() + start_, len_ - start_);
    pos_ += static_cast<int64_t>(start_);
    len_ -= start_;
    start_ = 0;
    buf_ = std::move(buf);
    size_ = size;
    return true;
}

bool Input::read_in(size_t n) {
    const ssize_t r = base::pread_retrying(fd_, buf_.get() + len_, n, pos_ + static_cast<int64_t>(len_));
    if (r < 0) {
        failed_ = true;
        return false;
    }
    len_ += static_cast<size_t>(r);
    // Zero bytes means end of file: false, with failed_ left alone.
    return r > 0;
}

}  // namespace zio
