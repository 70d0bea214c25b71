// Reading an xz file's indexes from its end, a bounded step at a time: each
// stream's footer, index and header, stream by stream backwards, as the
// format lays them out for that.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "pc/decompress_xz.h"

namespace zcodec::xz {
namespace {

// The window of the file the walk reads through. The walk goes backwards:
// a window ends a little past the bytes asked for, and reaches back from
// there.
constexpr size_t kWindow = 256 * 1024;
constexpr int64_t kPastAsked = 4096;
// The work one step may do: bytes looked at, counting each stream as this
// many more (a few small decodings).
constexpr size_t kStepWork = 256 * 1024;
constexpr size_t kStreamWork = 512;
constexpr int64_t kHeader = LZMA_STREAM_HEADER_SIZE;

}  // namespace

IndexReader::IndexReader(const Input& in) : in_(in) {}

bool IndexReader::start() {
    struct stat st;
    if (fstat(in_.fd(), &st) != 0 || st.st_size <= 0) return false;
    size_ = pos_ = st.st_size;
    win_.reset(new (std::nothrow) uint8_t[kWindow]);
    return static_cast<bool>(win_);
}

// The n bytes (at most kWindow) at file offset at, read into the window
// unless it holds them; nullptr when they can't be read.
const uint8_t* IndexReader::bytes(int64_t at, size_t n) {
    const auto end = at + static_cast<int64_t>(n);
    if (at < 0 || end > size_ || n > kWindow) return nullptr;
    if (at < win_at_ || end > win_at_ + static_cast<int64_t>(win_len_)) {
        const int64_t from = std::max<int64_t>(0, std::min(at, end + kPastAsked - static_cast<int64_t>(kWindow)));
        const auto len = static_cast<size_t>(std::min<int64_t>(size_ - from, kWindow));
        win_len_ = 0;
        if (!in_.read_at(from, win_.get(), len)) return nullptr;
        win_at_ = from;
        win_len_ = len;
        read_ += len;
    }
    return win_.get() + (at - win_at_);
}

// Walks back over the stream padding and the stream that ends at pos_.
bool IndexReader::walk_stream(size_t* work) {
    // Stream padding: zeros in fours.
    static constexpr uint8_t kZeros[4] = {};
    for (const uint8_t* p; (p = bytes(pos_ - 4, 4)) && std::memcmp(p, kZeros, 4) == 0; *work += 4) {
        pos_ -= 4;
        if (*work >= kStepWork) return true;
    }
    lzma_stream_flags footer, header;
    const uint8_t* p = bytes(pos_ - kHeader, kHeader);
    if (!p || lzma_stream_footer_decode(&footer, p) != LZMA_OK) return false;
    const int64_t index_at = pos_ - kHeader - static_cast<int64_t>(footer.backward_size);
    if (index_at < kHeader || footer.backward_size > kPointMemoryLimit) return false;
    // An index larger than the window is read on its own.
    const auto index_size = static_cast<size_t>(footer.backward_size);
    std::unique_ptr<uint8_t[]> large;
    if (index_size > kWindow) {
        large.reset(new (std::nothrow) uint8_t[index_size]);
        if (!large || !in_.read_at(index_at, large.get(), index_size)) return false;
        read_ += index_size;
        p = large.get();
    } else if (!(p = bytes(index_at, index_size))) {
        return false;
    }
    lzma_index* idx = nullptr;
    uint64_t memlimit = kPointMemoryLimit;
    size_t in_pos = 0;
    if (lzma_index_buffer_decode(&idx, &memlimit, nullptr, p, &in_pos, index_size) != LZMA_OK) return false;
    large.reset();
    const auto end_index = [](lzma_index* i) { lzma_index_end(i, nullptr); };
    const std::unique_ptr<lzma_index, decltype(end_index)> owned(idx, end_index);
    const lzma_vli total = lzma_index_stream_size(idx);
    if (in_pos != index_size || total > static_cast<lzma_vli>(pos_)) return false;
    const int64_t start = pos_ - static_cast<int64_t>(total);
    if (!(p = bytes(start, kHeader)) || lzma_stream_header_decode(&header, p) != LZMA_OK ||
        lzma_stream_flags_compare(&header, &footer) != LZMA_OK)
        return false;
    const size_t first = blocks_.size();
    lzma_index_iter it;
    lzma_index_iter_init(&it, idx);
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
        if ((blocks_.size() + 1) * sizeof(BlockInfo) + streams_.size() * sizeof(Stream) > kPointMemoryLimit)
            return false;
        blocks_.push_back(BlockInfo{start + static_cast<int64_t>(it.block.compressed_stream_offset),
                                    static_cast<int64_t>(it.block.uncompressed_stream_offset),
                                    static_cast<int64_t>(it.block.uncompressed_size), it.block.unpadded_size,
                                    footer.check});
    }
    if (blocks_.size() > first) {
        std::reverse(blocks_.begin() + static_cast<std::ptrdiff_t>(first), blocks_.end());
        streams_.push_back(Stream{blocks_.size() - first, static_cast<int64_t>(lzma_index_uncompressed_size(idx))});
    }
    pos_ = start;
    *work += kStreamWork + index_size + 2 * kHeader;
    return true;
}

bool IndexReader::finish(bool ok) {
    ok_ = ok;
    over_ = true;
    win_.reset();
    if (!ok) {
        std::vector<BlockInfo>().swap(blocks_);
        std::vector<Stream>().swap(streams_);
    }
    return true;
}

bool IndexReader::step() {
    if (over_) return true;
    if (size_ < 0 && !start()) return finish(false);
    try {
        for (size_t work = 0; work < kStepWork;) {
            if (pos_ == 0) return finish(true);
            if (!walk_stream(&work)) return finish(false);
        }
    } catch (const std::bad_alloc&) {
        return finish(false);
    }
    return false;
}

bool IndexReader::take(std::vector<BlockInfo>* blocks) {
    if (!ok_) return false;
    // Output positions: the streams in file order, each after those before.
    std::reverse(blocks_.begin(), blocks_.end());
    int64_t base = 0;
    size_t b = 0;
    for (auto s = streams_.rbegin(); s != streams_.rend(); ++s) {
        for (size_t k = 0; k < s->blocks; ++k, ++b) blocks_[b].out += base;
        if (s->size > INT64_MAX - base) return false;
        base += s->size;
    }
    *blocks = std::move(blocks_);
    return true;
}

}  // namespace zcodec::xz
