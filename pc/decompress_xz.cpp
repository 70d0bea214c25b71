// xz: read from the start with liblzma's multi-threaded decoder (several
// streams, and stream padding, are one stream, as xz itself reads them).
// The access points are the blocks listed in the file's own index, read at
// open: a seek starts the block decoder at the block that holds the
// position, and decoding goes on block by block from there. A file whose
// index can't be read (cut short, damaged, or too large for the memory
// bound) has none, and a seek back decodes from the start.
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "pc/decompress_codec.h"

namespace zcodec {
namespace {

constexpr size_t kIoBuffer = 256 * 1024;

lzma_index* read_index(Input& in) {
    struct stat st;
    if (fstat(in.fd(), &st) != 0 || st.st_size <= 0) return nullptr;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* idx = nullptr;
    if (lzma_file_info_decoder(&strm, &idx, kPointMemoryLimit, static_cast<uint64_t>(st.st_size)) != LZMA_OK)
        return nullptr;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kIoBuffer]);
    int64_t at = 0;
    lzma_ret r = LZMA_OK;
    for (int rounds = 0; rounds < 1 << 20; ++rounds) {
        if (strm.avail_in == 0) {
            const int64_t left = st.st_size - at;
            const size_t n = static_cast<size_t>(std::min<int64_t>(left, kIoBuffer));
            if (n == 0 || !in.read_at(at, buf.get(), n)) break;
            strm.next_in = buf.get();
            strm.avail_in = n;
            at += static_cast<int64_t>(n);
        }
        r = lzma_code(&strm, LZMA_RUN);
        if (r == LZMA_SEEK_NEEDED) {
            strm.avail_in = 0;
            at = static_cast<int64_t>(strm.seek_pos);
            continue;
        }
        if (r != LZMA_OK) break;
    }
    lzma_end(&strm);
    if (r != LZMA_STREAM_END) {
        if (idx) lzma_index_end(idx, nullptr);
        return nullptr;
    }
    return idx;
}

class Xz final : public Codec {
public:
    explicit Xz(int fd) : in_(fd) { idx_ = read_index(in_); }
    ~Xz() override {
        lzma_end(&strm_);
        free_filters();
        if (idx_) lzma_index_end(idx_, nullptr);
    }

    int64_t point_before(int64_t target) const override {
        lzma_index_iter it;
        return locate(target, &it) ? static_cast<int64_t>(it.block.uncompressed_file_offset) : 0;
    }

    int64_t restart(int64_t target) override {
        lzma_end(&strm_);
        strm_ = LZMA_STREAM_INIT;
        finishing_ = false;
        if (locate(target, &iter_) && iter_.block.uncompressed_file_offset > 0) {
            blocks_ = true;
            dead_ = !start_block();  // a damaged block header: nothing from here decodes
            return static_cast<int64_t>(iter_.block.uncompressed_file_offset);
        }
        blocks_ = false;
        dead_ = false;
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        // Each thread holds a block's input and output: more threads only
        // while they fit in this (liblzma drops threads to stay below it).
        mt.memlimit_threading = std::min<uint64_t>(lzma_physmem() / 4, uint64_t{256} << 20);
        mt.memlimit_stop = UINT64_MAX;
        if (lzma_stream_decoder_mt(&strm_, &mt) != LZMA_OK) return -1;
        in_.seek(0);
        return 0;
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        *produced = 0;
        if (dead_) return Status::error;
        strm_.next_out = dst;
        strm_.avail_out = n;
        Status s = Status::ok;
        int stalls = 0;
        while (strm_.avail_out > 0) {
            if (!finishing_ && !in_.fill()) {
                if (in_.failed()) {
                    s = Status::error;
                    break;
                }
                finishing_ = true;
            }
            const size_t before = strm_.avail_out;
            strm_.next_in = finishing_ ? nullptr : in_.data();
            strm_.avail_in = finishing_ ? 0 : in_.avail();
            const lzma_ret r = lzma_code(&strm_, finishing_ ? LZMA_FINISH : LZMA_RUN);
            if (!finishing_) in_.consume(in_.avail() - strm_.avail_in);
            if (r == LZMA_STREAM_END) {
                if (!blocks_) {
                    s = Status::end;
                    break;
                }
                // The next block of the index, or the end.
                uint8_t* const next_out = strm_.next_out;
                const size_t avail_out = strm_.avail_out;
                lzma_end(&strm_);
                strm_ = LZMA_STREAM_INIT;
                strm_.next_out = next_out;
                strm_.avail_out = avail_out;
                if (lzma_index_iter_next(&iter_, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
                    s = Status::end;
                    break;
                }
                if (!start_block()) {
                    dead_ = true;
                    s = Status::error;
                    break;
                }
                continue;
            }
            if (r != LZMA_OK) {
                s = Status::error;
                break;
            }
            // With the input ended, liblzma reports a cut stream as a buffer
            // error; a decoder that stops making progress is taken as one too.
            if (finishing_ && strm_.avail_out == before && ++stalls > 2) {
                s = Status::error;
                break;
            }
        }
        *produced = n - strm_.avail_out;
        return s;
    }

    // Going on with several threads beats a restart at a block ahead,
    // which decodes with one.
    int64_t restart_gain() const override { return blocks_ ? Codec::restart_gain() : INT64_MAX / 4; }

    size_t point_memory() const override { return idx_ ? static_cast<size_t>(lzma_index_memused(idx_)) : 0; }
    size_t point_count() const override {
        return idx_ ? static_cast<size_t>(lzma_index_block_count(idx_)) : 0;
    }

private:
    bool locate(int64_t target, lzma_index_iter* it) const {
        if (!idx_ || lzma_index_block_count(idx_) < 2) return false;
        lzma_index_iter_init(it, idx_);
        return !lzma_index_iter_locate(it, static_cast<lzma_vli>(target));
    }

    // Sets up the block decoder for the block iter_ is on. The decoder
    // keeps pointers to the block's options: they live in the codec.
    bool start_block() {
        finishing_ = false;
        free_filters();
        const auto at = static_cast<int64_t>(iter_.block.compressed_file_offset);
        uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
        if (!in_.read_at(at, header, 1) || header[0] == 0) return false;
        block_ = lzma_block{};
        block_.version = 1;
        block_.check = iter_.stream.flags->check;
        block_.filters = filters_;
        block_.header_size = lzma_block_header_size_decode(header[0]);
        if (!in_.read_at(at + 1, header + 1, block_.header_size - 1)) return false;
        if (lzma_block_header_decode(&block_, nullptr, header) != LZMA_OK) return false;
        filters_set_ = true;
        if (lzma_block_decoder(&strm_, &block_) != LZMA_OK) return false;
        in_.seek(at + block_.header_size);
        return true;
    }

    void free_filters() {
        if (filters_set_) lzma_filters_free(filters_, nullptr);
        filters_set_ = false;
    }

    Input in_;
    lzma_index* idx_ = nullptr;
    lzma_index_iter iter_{};
    lzma_stream strm_ = LZMA_STREAM_INIT;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1] = {};
    bool filters_set_ = false;
    bool blocks_ = false;     // decoding block by block from the index
    bool finishing_ = false;  // the input has ended
    bool dead_ = false;
};

}  // namespace

std::unique_ptr<Codec> make_xz(int fd) { return std::make_unique<Xz>(fd); }

}  // namespace zcodec
