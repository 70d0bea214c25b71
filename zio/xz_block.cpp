// The xz block decoders that the sequential decoder and the header scan
// share: the input fed to liblzma, a block's decoder set up from its header,
// and the allocator that gives a finished block's dictionary back.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "zio/xz.h"

namespace zio::xz {

lzma_ret feed(lzma_stream* strm, Input& in, Feeding* feeding) {
    bool& finishing = feeding->finishing;
    // A false fill() means either a read failure or the end of the file, and failed() tells them
    // apart. The end is remembered in feeding, so later steps pass no input and LZMA_FINISH until
    // the caller clears it, as start_block() does for a new block.
    if (!finishing && !in.fill()) {
        if (in.failed()) return kInputFailed;
        finishing = true;
    }
    strm->next_in = finishing ? nullptr : in.data();
    strm->avail_in = finishing ? 0 : in.avail();
    const size_t before = strm->avail_out;
    const lzma_ret r = lzma_code(strm, finishing ? LZMA_FINISH : LZMA_RUN);
    // lzma_code leaves in avail_in what it did not take: of 1000 bytes offered with 200 left, 800
    // are consumed and the 200 are offered again.
    if (!finishing) in.consume(in.avail() - strm->avail_in);
    // Progress does not reset stalls here; own() and leave_stream() zero it before their loops.
    if (r == LZMA_OK && finishing && strm->avail_out == before && ++feeding->stalls > 2) return LZMA_BUF_ERROR;
    return r;
}

namespace {

uint64_t dictionary_size(const lzma_filter* filters) {
    for (int i = 0; i < LZMA_FILTERS_MAX && filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        if ((filters[i].id == LZMA_FILTER_LZMA2 || filters[i].id == LZMA_FILTER_LZMA1) && filters[i].options)
            return static_cast<const lzma_options_lzma*>(filters[i].options)->dict_size;
    return 0;
}

}  // namespace

BlockDecoder::BlockDecoder(const lzma_allocator* allocator) { strm_.allocator = allocator; }

void BlockDecoder::close() {
    const lzma_allocator* const allocator = strm_.allocator;
    lzma_end(&strm_);
    strm_ = LZMA_STREAM_INIT;
    // LZMA_STREAM_INIT clears the allocator, which the next open() needs; the filter options must
    // also be freed with the one that allocated them.
    strm_.allocator = allocator;
    if (filters_set_) lzma_filters_free(filters_, allocator);
    filters_set_ = false;
    block_ = lzma_block{};
}

uint64_t BlockDecoder::dictionary() const { return filters_set_ ? dictionary_size(filters_) : 0; }

lzma_ret BlockDecoder::open(const Input& in, const BlockInfo& b) {
    close();
    at_ = b.in;
    uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
    // A zero first byte marks an index, not a block. Otherwise it encodes the header's size as
    // (byte + 1) * 4: 2 means 12 bytes, of which 11 are still to read.
    if (!in.read_at(b.in, header, 1) || header[0] == 0) return LZMA_DATA_ERROR;
    block_.version = 1;
    block_.check = b.check;
    block_.filters = filters_;
    block_.header_size = lzma_block_header_size_decode(header[0]);
    if (!in.read_at(b.in + 1, header + 1, block_.header_size - 1)) return LZMA_DATA_ERROR;
    lzma_ret r = lzma_block_header_decode(&block_, strm_.allocator, header);
    if (r != LZMA_OK) return r == LZMA_MEM_ERROR ? r : LZMA_DATA_ERROR;
    // Set before the checks below, so that close() frees the options even when one of them fails.
    filters_set_ = true;
    if (dictionary_size(filters_) > kMaxDictionary) return LZMA_DATA_ERROR;
    // A header may leave its size out; the index's then stands in, and the decoder holds the data
    // to it.
    if (block_.uncompressed_size == LZMA_VLI_UNKNOWN) block_.uncompressed_size = static_cast<lzma_vli>(b.size);
    if (block_.uncompressed_size != static_cast<lzma_vli>(b.size) ||
        lzma_block_compressed_size(&block_, b.unpadded) != LZMA_OK)
        return LZMA_DATA_ERROR;
    r = lzma_block_decoder(&strm_, &block_);
    return r == LZMA_OK || r == LZMA_MEM_ERROR ? r : LZMA_DATA_ERROR;
}

namespace {

// Large allocations (the dictionary) mapped on their own, so that a
// finished block gives its pages back and the next one touches only what
// it decodes into.
constexpr size_t kMapHeader = 64;
constexpr size_t kMapFrom = 256 * 1024;

void* map_alloc(void*, size_t nmemb, size_t size) {
    // Keeps nmemb * size + kMapHeader from wrapping round to a small allocation.
    if (size != 0 && nmemb > (SIZE_MAX - kMapHeader) / size) return nullptr;
    const size_t n = nmemb * size + kMapHeader;
    void* p;
    // The header counts towards the threshold: a request of 262080 bytes is the smallest mapped.
    // map_free() repeats this test on the stored n to choose between munmap and free.
    if (n >= kMapFrom) {
        p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
    } else {
        p = std::malloc(n);
        if (!p) return nullptr;
    }
    *static_cast<size_t*>(p) = n;
    return static_cast<uint8_t*>(p) + kMapHeader;
}

void map_free(void*, void* ptr) {
    if (!ptr) return;
    void* p = static_cast<uint8_t*>(ptr) - kMapHeader;
    const size_t n = *static_cast<size_t*>(p);
    if (n >= kMapFrom) munmap(p, n);
    else std::free(p);
}

}  // namespace

const lzma_allocator kMapAllocator = {map_alloc, map_free, nullptr};

}  // namespace zio::xz
