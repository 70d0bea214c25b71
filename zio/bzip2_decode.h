// One bzip2 block decoded from its bits in memory by the project's own
// decoder, for the parallel header scan's workers: table-driven Huffman
// decoding, the inverse transform walked from both ends at once (two
// independent chains of loads in place of one), and the output with its
// check made in pieces. Every field out of order, a randomised block, and
// whatever this decoder does not take exactly as libbz2 would make it
// refuse the block; the caller then decodes it with libbz2 (bzip2_blocks.h),
// so that damage reads as it always does.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zio::bz {

// The block check over bytes (the bzip2 form of CRC-32: most significant
// bit first), carried on from crc; a block's check starts at 0xFFFFFFFF
// and is complemented at its end.
uint32_t block_crc_update(uint32_t crc, const uint8_t* p, size_t n);

class FastBlock {
public:
    // Bytes readable past the input's end: what the decoder may look at
    // between two of its checks of where it stands.
    static constexpr size_t kPad = 4096;
    enum class Load { ok, refused, short_input };

    FastBlock();
    ~FastBlock();
    FastBlock(const FastBlock&) = delete;
    FastBlock& operator=(const FastBlock&) = delete;

    // Decodes the block whose mark begins at bit offset bit of p, in a
    // stream of the level given ('1'..'9'). p holds n bytes and kPad
    // readable bytes past them. short_input: its bits run past the n bytes.
    Load load(const uint8_t* p, size_t n, uint64_t bit, char level);
    // The block's next output, up to n bytes into dst; 0 once all is out.
    size_t read(uint8_t* dst, size_t n);
    // After the last read: whether the output's check is the stored one
    // and the bytes ended as a block's may (refused otherwise).
    bool verified() const { return done_ && !bad_ && ~crc_ == stored_crc_; }
    uint32_t stored_crc() const { return stored_crc_; }
    // The bytes before the runs are expanded: the least output there is.
    size_t symbols() const { return nblock_; }
    // The bit offset in p just past the block's bits.
    uint64_t end_bit() const { return end_bit_; }

private:
    Load decode_symbols(const uint8_t* p, size_t n, uint64_t* bit, char level);
    void walk();

    // tt_, lf_ and bwt_ (the block's bytes before their runs are
    // expanded) in one mapping of map_size_ bytes, on huge pages where the
    // system gives them: the inverse transform's loads land anywhere in it.
    void* map_ = nullptr;
    size_t map_size_ = 0;
    uint32_t *tt_ = nullptr, *lf_ = nullptr;
    uint8_t* bwt_ = nullptr;
    size_t cap_ = 0, nblock_ = 0, orig_ = 0;
    uint32_t counts_[256] = {};
    uint32_t stored_crc_ = 0, crc_ = 0;
    uint64_t end_bit_ = 0;
    // Expanding the runs: the next byte of bwt_, the run being written.
    size_t at_ = 0, run_left_ = 0;
    uint8_t run_byte_ = 0;
    bool done_ = false, bad_ = false;
};

}  // namespace zio::bz
