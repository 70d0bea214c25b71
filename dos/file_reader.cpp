#include "dos/file_reader.h"

#include <cstring>

#include "base/io.h"

namespace dosfs {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kFirstFill = 4096;
// A forward jump of at most this many bytes past the buffer keeps the
// refills growing as in a straight read, so a walk over small members
// costs few system calls; a longer jump starts small again.
constexpr int64_t kNearGap = 16 * 1024;

}  // namespace

size_t BufferedReader::read(int64_t pos, void* dst, size_t want, End* end) {
    constexpr size_t cap = kReadBuffer;
    size_t got = 0;
    auto* out = static_cast<uint8_t*>(dst);
    *end = End::none;
    if (!buf_) {
        buf_.reset(new uint8_t[cap]);
        fill_ = kFirstFill;
    }
    while (got < want) {
        int64_t stop = buf_pos_ + static_cast<int64_t>(buf_len_);
        if (pos >= buf_pos_ && pos < stop) {
            size_t avail = static_cast<size_t>(stop - pos);
            size_t k = want - got < avail ? want - got : avail;
            std::memcpy(out + got, buf_.get() + (pos - buf_pos_), k);
            got += k;
            pos += static_cast<int64_t>(k);
            continue;
        }
        if (want - got >= cap) {  // large request: straight into the caller's memory
            ssize_t r = base::pread_retrying(fd_, out + got, want - got, pos);
            if (r < 0) { *end = End::error; break; }
            if (r == 0) { *end = End::eof; break; }
            got += static_cast<size_t>(r);
            pos += r;
            continue;
        }
        bool sequential = buf_len_ > 0 && pos >= stop && pos - stop <= kNearGap;
        fill_ = sequential ? (fill_ * 2 > cap ? cap : fill_ * 2) : kFirstFill;
        size_t fill = fill_ < want - got ? cap : fill_;
        ssize_t r = base::pread_retrying(fd_, buf_.get(), fill, pos);
        if (r < 0) { *end = End::error; buf_len_ = 0; break; }
        buf_pos_ = pos;
        buf_len_ = static_cast<size_t>(r);
        if (r == 0) { *end = End::eof; break; }
    }
    return got;
}

}  // namespace dosfs
