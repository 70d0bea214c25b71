// The pieces of the xz decoder shared by its files: the block decoders
// (xz_block.cpp), the header scan over the blocks (xz_scan.cpp) and the
// reading of the file's index (xz_index.cpp).
#pragma once
#include <lzma.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zio/block_ahead.h"
#include "zio/codec.h"
#include "zio/scan_engine.h"

namespace zio::xz {

// The largest dictionary a block may ask for; a larger one is damage, so
// that no file can make the decoder take more memory than this.
constexpr uint64_t kMaxDictionary = uint64_t{128} << 20;
// What liblzma's whole decoder may take for one block: the largest
// dictionary and the decoder's own state, less than the next dictionary
// size the format can state (192 MiB).
constexpr uint64_t kDecoderMemLimit = kMaxDictionary + (uint64_t{1} << 20);

// What the header scan's decoders may hold at once beyond the program's
// own memory (mostly their dictionaries): so much per CPU the process may
// use, at most kScanBudgetLimit, and never more than the parallel
// settings' budget.
constexpr uint64_t kScanBudgetPerCpu = uint64_t{16} << 20;
constexpr uint64_t kScanBudgetLimit = uint64_t{160} << 20;

// A block of the index, by its place in the file and in the output.
struct BlockInfo {
    int64_t in;    // file offset of the block header
    int64_t out;   // output position of its first byte
    int64_t size;  // bytes it decodes to
    lzma_vli unpadded;
    lzma_check check;
};

// Where a decoder's reading stands: whether the file has ended (liblzma
// is then told to finish), and the steps since that made no progress.
struct Feeding {
    bool finishing = false;
    int stalls = 0;
};

// One step of a decoder that reads from in: gives it the input there is
// (none once the file has ended, so that it finishes) and consumes what it
// took. kInputFailed when the file can't be read (liblzma never returns
// that code for a set-up decoder; either way it is an error). With the
// input ended, liblzma reports a cut stream as a buffer error; a decoder
// that makes no progress three times is taken as one too (LZMA_BUF_ERROR).
constexpr lzma_ret kInputFailed = LZMA_PROG_ERROR;
lzma_ret feed(lzma_stream* strm, Input& in, Feeding* feeding);

// The decoder of one block: liblzma's stream set up from the block's
// header, and the block's options, which the decoder keeps pointers to.
// Ended and freed when it is closed, reopened or goes.
class BlockDecoder {
public:
    // allocator: what the decoder and the options are allocated with.
    explicit BlockDecoder(const lzma_allocator* allocator = nullptr);
    ~BlockDecoder() { close(); }
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    // Sets up to decode block b of the file in reads; the sizes the index
    // gives are checked while decoding. LZMA_DATA_ERROR for a damaged header
    // or a dictionary above kMaxDictionary, LZMA_MEM_ERROR without memory.
    lzma_ret open(const Input& in, const BlockInfo& b);
    void close();
    lzma_stream* stream() { return &strm_; }
    // Whether open() read the block's header (the dictionary is known).
    bool header_read() const { return filters_set_; }
    // The dictionary the block's filters decode with, once the header is read.
    uint64_t dictionary() const;
    // File offset of the block's data, once the header is read.
    int64_t data_at() const { return at_ + block_.header_size; }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1] = {};
    bool filters_set_ = false;
    int64_t at_ = 0;  // file offset of the block header
};

// Maps large allocations (the dictionary) on their own, so that a finished
// block gives its pages back.
extern const lzma_allocator kMapAllocator;

// The header scan over the blocks of the index (see xz_scan.cpp): workers
// decode them ahead of the reader, their dictionaries touched at once
// within budget beyond the oldest one's. Throws when no memory or no
// thread can be had; blocks must outlive the scan.
std::unique_ptr<scan::Engine> start_block_scan(int fd, const std::vector<BlockInfo>& blocks, unsigned workers,
                                               uint64_t budget);

// The blocks of the index decoded whole by workers ahead of a reader that
// extracts (see block_ahead.h). Throws when no memory or no thread can be
// had; blocks must outlive the pipeline.
std::unique_ptr<ahead::Pipeline> start_block_ahead(int fd, const std::vector<BlockInfo>& blocks, size_t first,
                                                   unsigned workers, uint64_t budget);

// The blocks that hold data, from the file's own indexes, read from its
// end in steps, so that a file of very many streams is read while the
// screen is kept drawn and Esc is seen. Each step is a bounded piece of
// work; the file is read through a window that the backward walk over the
// streams mostly stays in, so that the bytes read are about the bytes the
// file has, however small its streams. An empty stream leaves nothing in
// memory.
class IndexReader {
public:
    explicit IndexReader(const Input& in);
    ~IndexReader();
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // Does one step; true once the reading is over (then take() answers).
    bool step();
    // The blocks in output order, once read; false when the indexes can't
    // be read (cut short, damaged, or too large for the memory bound).
    bool take(std::vector<BlockInfo>* blocks);
    // Bytes read from the file so far.
    uint64_t bytes_read() const { return read_; }

private:
    // A stream that holds data, seen from the end: its last blocks_ entries
    // are its blocks, last first.
    struct Stream {
        size_t blocks;
        int64_t size;  // bytes it decodes to
    };
    bool start();
    const uint8_t* bytes(int64_t at, size_t n);
    bool walk_footer(size_t* work);
    bool walk_index(size_t* work);
    void end_index();
    bool finish(bool ok);

    const Input& in_;
    int64_t size_ = -1;  // of the file; -1 before the first step
    int64_t pos_ = 0;    // the file from here on has been walked
    bool over_ = false, ok_ = false;
    // The stream being walked: its footer, and the decoding of its index
    // from index_at_ up to index_end_.
    lzma_stream_flags footer_{};
    bool in_index_ = false;
    lzma_stream istrm_ = LZMA_STREAM_INIT;
    lzma_index* idx_ = nullptr;
    int64_t index_at_ = 0, index_end_ = 0;
    std::vector<BlockInfo> blocks_;  // last first; out relative to the stream
    std::vector<Stream> streams_;    // last first
    std::unique_ptr<uint8_t[]> win_;
    int64_t win_at_ = 0;  // file offset of win_[0]
    size_t win_len_ = 0;
    uint64_t read_ = 0;
};

}  // namespace zio::xz
