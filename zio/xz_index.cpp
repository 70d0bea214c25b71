// Reading an xz file's indexes from its end, a bounded step at a time: each
// stream's footer, index and header, stream by stream backwards, as the
// format lays them out for that.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "zio/xz.h"

namespace zio::xz {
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

IndexReader::~IndexReader() { end_index(); }

void IndexReader::end_index() {
    if (in_index_) lzma_end(&istrm_);
    in_index_ = false;
    if (idx_) lzma_index_end(idx_, nullptr);
    idx_ = nullptr;
}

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

// Walks back over the stream padding and the footer that ends at pos_, and
// sets up the decoding of that stream's index.
bool IndexReader::walk_footer(size_t* work) {
    // Stream padding: zeros in fours.
    static constexpr uint8_t kZeros[4] = {};
    for (const uint8_t* p; (p = bytes(pos_ - 4, 4)) && std::memcmp(p, kZeros, 4) == 0; *work += 4) {
        pos_ -= 4;
        if (*work >= kStepWork) return true;
    }
    const uint8_t* p = bytes(pos_ - kHeader, kHeader);
    if (!p || lzma_stream_footer_decode(&footer_, p) != LZMA_OK) return false;
    index_at_ = pos_ - kHeader - static_cast<int64_t>(footer_.backward_size);
    if (index_at_ < kHeader) return false;
    index_end_ = pos_ - kHeader;
    idx_ = nullptr;
    if (lzma_index_decoder(&istrm_, &idx_, kPointMemoryLimit) != LZMA_OK) return false;
    in_index_ = true;
    *work += kStreamWork;
    return true;
}

// Decodes a piece of the index; once it is whole, checks the stream
// header against the footer and keeps the stream's blocks.
bool IndexReader::walk_index(size_t* work) {
    if (index_at_ < index_end_) {
        // Pieces that a window holds with little read twice.
        const auto n = static_cast<size_t>(std::min<int64_t>(index_end_ - index_at_, kWindow - kPastAsked));
        const uint8_t* p = bytes(index_at_, n);
        if (!p) return false;
        istrm_.next_in = p;
        istrm_.avail_in = n;
        const lzma_ret r = lzma_code(&istrm_, LZMA_RUN);
        index_at_ += static_cast<int64_t>(n - istrm_.avail_in);
        *work += n;
        if (r == LZMA_OK && index_at_ < index_end_) return true;
        if (r != LZMA_STREAM_END || index_at_ != index_end_) return false;
    }
    lzma_end(&istrm_);
    in_index_ = false;
    const auto end_index = [](lzma_index* i) { lzma_index_end(i, nullptr); };
    const std::unique_ptr<lzma_index, decltype(end_index)> idx(idx_, end_index);
    idx_ = nullptr;
    if (!idx) return false;
    const lzma_vli total = lzma_index_stream_size(idx.get());
    if (total > static_cast<lzma_vli>(pos_)) return false;
    const int64_t start = pos_ - static_cast<int64_t>(total);
    lzma_stream_flags header;
    const uint8_t* p = bytes(start, kHeader);
    if (!p || lzma_stream_header_decode(&header, p) != LZMA_OK ||
        lzma_stream_flags_compare(&header, &footer_) != LZMA_OK)
        return false;
    const size_t first = blocks_.size();
    lzma_index_iter it;
    lzma_index_iter_init(&it, idx.get());
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
        if ((blocks_.size() + 1) * sizeof(BlockInfo) + streams_.size() * sizeof(Stream) > kPointMemoryLimit)
            return false;
        blocks_.push_back(BlockInfo{start + static_cast<int64_t>(it.block.compressed_stream_offset),
                                    static_cast<int64_t>(it.block.uncompressed_stream_offset),
                                    static_cast<int64_t>(it.block.uncompressed_size), it.block.unpadded_size,
                                    footer_.check});
    }
    if (blocks_.size() > first) {
        std::reverse(blocks_.begin() + static_cast<std::ptrdiff_t>(first), blocks_.end());
        streams_.push_back(
            Stream{blocks_.size() - first, static_cast<int64_t>(lzma_index_uncompressed_size(idx.get()))});
    }
    pos_ = start;
    *work += kHeader + (blocks_.size() - first) * sizeof(BlockInfo);
    return true;
}

bool IndexReader::finish(bool ok) {
    end_index();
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
            if (!in_index_ && pos_ == 0) return finish(true);
            if (!(in_index_ ? walk_index(&work) : walk_footer(&work))) return finish(false);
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

}  // namespace zio::xz
