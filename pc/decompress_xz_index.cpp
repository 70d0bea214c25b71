// Reading an xz file's index from its end, a bounded step at a time.
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "pc/decompress_xz.h"

namespace zcodec::xz {
namespace {

// The window of the file the walk reads through. A walk that seeks back
// (to the start of a stream, or to the footer of the one before) reads a
// window ending a little past the offset it seeks to, since it goes on
// backwards; one that reads on past the window reads the next one.
constexpr size_t kWindow = 256 * 1024;
constexpr int64_t kPastSeek = 4096;
// The work one step may do: input consumed, counting each call of the
// decoder as this many bytes (a stream's header, index and footer are a
// few calls for a few bytes).
constexpr size_t kStepWork = 256 * 1024;
constexpr size_t kCallWork = 256;

}  // namespace

IndexReader::IndexReader(const Input& in) : in_(in) {}

IndexReader::~IndexReader() {
    if (!over_) lzma_end(&strm_);
    if (idx_) lzma_index_end(idx_, nullptr);
}

bool IndexReader::start() {
    struct stat st;
    if (fstat(in_.fd(), &st) != 0 || st.st_size <= 0) return false;
    size_ = st.st_size;
    win_.reset(new (std::nothrow) uint8_t[kWindow]);
    return win_ && lzma_file_info_decoder(&strm_, &idx_, kPointMemoryLimit, static_cast<uint64_t>(size_)) == LZMA_OK;
}

// Points the decoder's input at the bytes from at_ on, reading a window
// when at_ lies outside the one held.
bool IndexReader::provide() {
    if (at_ < 0 || at_ >= size_) return false;
    if (at_ < win_at_ || at_ >= win_at_ + static_cast<int64_t>(win_len_)) {
        const int64_t from = at_ == win_at_ + static_cast<int64_t>(win_len_)
                                 ? at_
                                 : std::max<int64_t>(0, at_ + kPastSeek - static_cast<int64_t>(kWindow));
        const auto n = static_cast<size_t>(std::min<int64_t>(size_ - from, kWindow));
        win_len_ = 0;
        if (!in_.read_at(from, win_.get(), n)) return false;
        win_at_ = from;
        win_len_ = n;
        read_ += n;
    }
    strm_.next_in = win_.get() + (at_ - win_at_);
    strm_.avail_in = static_cast<size_t>(win_at_ + static_cast<int64_t>(win_len_) - at_);
    return true;
}

bool IndexReader::finish(bool ok) {
    lzma_end(&strm_);
    if (!ok && idx_) {
        lzma_index_end(idx_, nullptr);
        idx_ = nullptr;
    }
    win_.reset();
    over_ = true;
    return true;
}

bool IndexReader::step() {
    if (over_) return true;
    if (size_ < 0 && !start()) return finish(false);
    size_t work = 0;
    while (work < kStepWork) {
        if (strm_.avail_in == 0 && !provide()) return finish(false);
        const size_t before = strm_.avail_in;
        const lzma_ret r = lzma_code(&strm_, LZMA_RUN);
        const size_t used = before - strm_.avail_in;
        at_ += static_cast<int64_t>(used);
        work += used + kCallWork;
        if (r == LZMA_SEEK_NEEDED) {
            at_ = static_cast<int64_t>(strm_.seek_pos);
            strm_.avail_in = 0;
        } else if (r == LZMA_STREAM_END) {
            return finish(true);
        } else if (r != LZMA_OK) {
            return finish(false);
        }
    }
    return false;
}

lzma_index* IndexReader::take() {
    lzma_index* idx = idx_;
    idx_ = nullptr;
    return idx;
}

}  // namespace zcodec::xz
