// Raw deflate decoded from any block start, without the 32 KiB window that
// the data before it would give: a byte copied from that unknown window
// comes out as a marker naming its place there, to be replaced once the
// window is known. Once 32 KiB have come out with no marker, nothing later
// can reach the unknown window, and the output goes on as plain bytes.
//
// Block starts are named by a key: a Huffman-coded block by the bit where
// its header starts; a stored block by the bit of its LEN field (on a byte
// boundary), since the bits of padding before it leave its header's own bit
// unclear. A decoding started at a key and one that stops at the first key
// at or past a bit agree on where a block starts.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zio::inflate {

constexpr size_t kWindow = 32768;
// An output value below 256 is that byte; kMarker + i is byte i of the
// unknown window (0 the oldest, kWindow - 1 the one just before the start).
constexpr uint16_t kMarker = 0x8000;

// A growing array of plain values, uninitialised, that gives its memory
// back as a whole; grow() fails instead of throwing.
template <class T>
class Buf {
public:
    Buf() = default;
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    Buf(Buf&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
    Buf& operator=(Buf&& o) noexcept {
        std::swap(p_, o.p_), std::swap(n_, o.n_), std::swap(cap_, o.cap_);
        return *this;
    }
    ~Buf() { std::free(p_); }
    T* data() { return p_; }
    const T* data() const { return p_; }
    size_t size() const { return n_; }
    size_t capacity() const { return cap_; }
    void set_size(size_t n) { n_ = n; }
    // Room for at least want values in all.
    bool reserve(size_t want) {
        if (want <= cap_) return true;
        size_t c = cap_ ? cap_ : 4096;
        while (c < want) c *= 2;
        void* q = std::realloc(p_, c * sizeof(T));
        if (!q) return false;
        p_ = static_cast<T*>(q);
        cap_ = c;
        return true;
    }
    void clear() {
        std::free(p_);
        p_ = nullptr;
        n_ = cap_ = 0;
    }

private:
    T* p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};

// What a decoding produced: marked[] first (values that may be markers),
// then plain[base..], bytes; plain[0..base) is history (the known window,
// or the marker-free tail of marked[] it switched over after).
struct Output {
    Buf<uint16_t> marked;
    Buf<uint8_t> plain;
    size_t base = 0;
    uint64_t size() const { return marked.size() + plain.size() - base; }
};

// Where compressed bytes come from: reads up to n bytes at byte offset at;
// fewer only at the end, 0 past it or on an error. Bytes the decoder holds
// from a read are used again only by a decoding of the same source and id
// (a reader that must see every byte of a decoding changes the id).
struct Source {
    size_t (*read)(void* ctx, uint64_t at, uint8_t* dst, size_t n) = nullptr;
    void* ctx = nullptr;
    uint64_t id = 0;
};

enum class End {
    limit,  // stopped at a block start (end_key) at or past stop_key, or past soft_out
    last,   // the final block ended at end_key (a bit, not a key)
    error,  // invalid data, or input that ended, at end_key or before
    full,   // the output would pass hard_out, or no memory
    stopped,  // *cancel was seen
};

struct Options {
    uint64_t start_key = 0;
    bool start_stored = false;  // start_key is the LEN field of a non-final stored block
    uint64_t stop_key = UINT64_MAX;
    // Known window: window_len bytes just before the start (window_len may
    // be 0: the start of a stream). Without one (window == nullptr and
    // unknown_window), output may hold markers.
    const uint8_t* window = nullptr;
    size_t window_len = 0;
    bool unknown_window = false;
    // After this much output, stop at the next block start; past hard_out, End::full.
    uint64_t soft_out = UINT64_MAX;
    uint64_t hard_out = UINT64_MAX;
    std::vector<uint64_t>* block_keys = nullptr;  // each block's key, when given
    const std::atomic<bool>* cancel = nullptr;    // looked at at each block start
};

struct Result {
    End end = End::error;
    uint64_t end_key = 0;
    bool end_stored = false;  // for End::limit: end_key is a stored block's LEN field
    uint64_t end_header = 0;  // for End::limit: the bit where that block's header starts
};

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    // Decodes into out (emptied first).
    Result run(const Source& src, const Options& o, Output* out);
    // Whether a dynamic block header starts at bit `key` and is valid
    // (complete codes, an end-of-block code): the block finder's first test.
    bool dynamic_header_at(const Source& src, uint64_t key);

private:
    struct State;
    State* s_;
};

// Replaces markers by the window's bytes: window holds the kWindow bytes
// before the output, of which only the last valid exist. False when a
// marker names a byte before those (a copy from before the stream's start).
bool resolve(const uint16_t* in, size_t n, const uint8_t* window, size_t valid, uint8_t* out);

}  // namespace zio::inflate
