#include "zio/bzip2_blocks.h"

#include <algorithm>
#include <memory>
#include <cstring>
#include <new>


namespace zio::bz {
namespace {

constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

// For each value of two bytes, the bit shifts s at which they can be the
// second and third bytes of a mark that begins at bit s of the byte before
// them (bits counted from the top): bit s for a block mark, bit 8 + s for
// an end mark. Both bytes lie wholly inside the mark, so all but 16 of the
// 65536 values rule out every shift.
const uint16_t* second_bytes() {
    static const auto table = [] {
        auto t = std::make_unique<uint16_t[]>(65536);
        for (int s = 0; s < 8; ++s) {
            t[(kBlockMark >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << s);
            t[(kEndMark >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << (8 + s));
        }
        return t;
    }();
    return table.get();
}

}  // namespace

void find_marks(const uint8_t* p, size_t n, int64_t first_byte, int64_t from_bit, int64_t to_bit,
                std::vector<Mark>* out, size_t max) {
    if (max == 0 || n < 6 || to_bit <= from_bit) return;
    const int64_t lo = std::max<int64_t>(from_bit / 8 - first_byte, 0);
    // A mark at bit s of byte i needs bytes i..i+5, and i+6 unless s is 0.
    const int64_t hi = std::min<int64_t>((to_bit - 1) / 8 - first_byte, static_cast<int64_t>(n) - 6);
    const uint16_t* second = second_bytes();
    size_t found = 0;
    for (int64_t i = lo; i <= hi; ++i) {
        const uint16_t t = second[p[i + 1] << 8 | p[i + 2]];
        if (!t) continue;
        uint64_t w = 0;
        const bool last = i + 6 == static_cast<int64_t>(n);
        for (int k = 0; k < 7; ++k) w = w << 8 | (k == 6 && last ? 0 : p[i + k]);
        for (int s = 0; s < 8; ++s) {
            if (!(t & (0x101u << s)) || (s > 0 && last)) continue;
            const uint64_t v = (w >> (8 - s)) & kMask48;
            const bool end = v == kEndMark;
            if (v != kBlockMark && !end) continue;
            const int64_t bit = (first_byte + i) * 8 + s;
            if (bit < from_bit || bit >= to_bit) continue;
            char level = 0;
            if (s == 0 && i >= 4 && p[i - 4] == 'B' && p[i - 3] == 'Z' && p[i - 2] == 'h' && p[i - 1] >= '1' &&
                p[i - 1] <= '9')
                level = static_cast<char>(p[i - 1]);
            out->push_back(Mark{bit, end, level});
            if (++found == max) return;
        }
    }
}

bool BlockDecode::begin(int64_t bit, char level) {
    close();
    bit_ = bit;
    level_ = level;
    first_byte_ = bit / 8;
    in_.seek(first_byte_);
    marks_.clear();
    searched_ = bit + 80;
    tries_ = 0;
    output_ = 0;
    failed_ = false;
    const size_t head = static_cast<size_t>(bit % 8 + 80 + 7) / 8;
    if (!in_.need(head)) return false;
    // The check: bits 48..79 after the mark.
    const auto shift = static_cast<unsigned>(bit % 8);
    uint64_t c = 0;
    for (unsigned b = shift + 48; b < shift + 80; ++b) c = c << 1 | ((raw()[b / 8] >> (7 - b % 8)) & 1);
    crc_ = static_cast<uint32_t>(c);
    return attempt();
}

// Adds the next bytes of the file, up to the block's limit; false at the
// end of the file or the limit, or on an error (failed_ then).
bool BlockDecode::read_more() {
    if (in_.avail() >= kMaxBlockBytes || !in_.more()) {
        failed_ = in_.failed();
        return false;
    }
    return true;
}

// The next end to try: the next mark after the block's header, else (once,
// when fewer than kMaxTries marks stand before it) where the bytes stop.
bool BlockDecode::next_end(int64_t* end) {
    for (;;) {
        if (tries_ < marks_.size()) {
            *end = marks_[tries_].bit;
            return true;
        }
        if (marks_.size() >= kMaxTries) return false;
        const int64_t have_bits = (first_byte_ + static_cast<int64_t>(raw_size())) * 8;
        const int64_t to = have_bits - 47;
        if (to > searched_) {
            find_marks(raw(), raw_size(), first_byte_, searched_, to, &marks_, kMaxTries - marks_.size());
            searched_ = to;
            if (tries_ < marks_.size()) continue;
        }
        if (read_more()) continue;
        if (failed_ || tries_ > marks_.size() || have_bits <= bit_) return false;
        *end = have_bits;  // cut short: libbz2 finds the damage
        return true;
    }
}

// Sets libbz2 up on the block's bits up to its next end.
bool BlockDecode::attempt() {
    close();
    int64_t end;
    if (!next_end(&end)) return false;
    ++tries_;
    end_bit_ = end;
    attempt_out_ = 0;
    const auto shift = static_cast<unsigned>(bit_ % 8);
    const auto nbits = static_cast<uint64_t>(end - bit_);
    const size_t whole = nbits / 8;
    synth_.assign(4 + whole + 12, 0);
    synth_[0] = 'B';
    synth_[1] = 'Z';
    synth_[2] = 'h';
    synth_[3] = static_cast<uint8_t>(level_);
    for (size_t k = 0; k < whole; ++k) {
        auto v = static_cast<uint8_t>(raw()[k] << shift);
        if (shift && k + 1 < raw_size()) v |= static_cast<uint8_t>(raw()[k + 1] >> (8 - shift));
        synth_[4 + k] = v;
    }
    uint64_t wbit = (4 + whole) * 8;
    auto put = [&](uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0; ++wbit)
            if ((v >> i) & 1) synth_[wbit / 8] |= static_cast<uint8_t>(0x80 >> (wbit % 8));
    };
    for (uint64_t b = shift + whole * 8; b < shift + nbits; ++b) put((raw()[b / 8] >> (7 - b % 8)) & 1, 1);
    put(kEndMark, 48);
    put(crc_, 32);
    synth_.resize((wbit + 7) / 8);
    std::memset(&bz_, 0, sizeof bz_);
    if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) throw std::bad_alloc();
    open_ = true;
    bz_.next_in = reinterpret_cast<char*>(synth_.data());
    bz_.avail_in = static_cast<unsigned>(synth_.size());
    return true;
}

BlockDecode::Step BlockDecode::step(uint8_t* dst, size_t n, size_t* got) {
    *got = 0;
    if (!open_) return Step::bad;
    bz_.next_out = reinterpret_cast<char*>(dst);
    bz_.avail_out = static_cast<unsigned>(std::min<size_t>(n, UINT32_MAX));
    const int r = BZ2_bzDecompress(&bz_);
    *got = static_cast<size_t>(bz_.next_out - reinterpret_cast<char*>(dst));
    output_ += *got;
    attempt_out_ += *got;
    if (r == BZ_OK && (*got > 0 || bz_.avail_in > 0)) return Step::more;
    // The stream's end must be the end mark put at end_bit_: all it was given.
    if (r == BZ_STREAM_END && bz_.avail_in == 0) {
        close();
        return Step::done;
    }
    // A false end fails before any output; the next end may be the real one.
    if (attempt_out_ == 0 && attempt()) return Step::more;
    close();
    return Step::bad;
}

void BlockDecode::close() {
    if (open_) BZ2_bzDecompressEnd(&bz_);
    open_ = false;
}

void Sample::feed(const uint8_t* p, size_t n) {
    if (head_.size() < 511) head_.insert(head_.end(), p, p + std::min(n, 511 - head_.size()));
    win_.insert(win_.end(), p, p + n);
    if (win_.size() >= 512) {
        // Record starts from next_ whose 512 bytes are all here: their mark
        // is 257 bytes in.
        const auto first = static_cast<size_t>(next_ - win_at_);
        const size_t last = win_.size() - 512;
        for (const char* magic : {"ustar  ", "GNUtar "}) {
            size_t from = first + 257;
            while (records_.size() < max_) {
                const void* hit = memmem(win_.data() + from, last + 257 + 8 - from, magic, 8);
                if (!hit) break;
                const auto q = static_cast<size_t>(static_cast<const uint8_t*>(hit) - win_.data());
                Record r{win_at_ + static_cast<int64_t>(q - 257), {}};
                std::memcpy(r.bytes, win_.data() + q - 257, 512);
                records_.insert(std::upper_bound(records_.begin(), records_.end(), r.at,
                                                 [](int64_t a, const Record& x) { return a < x.at; }),
                                r);
                from = q + 1;
            }
        }
        next_ = win_at_ + static_cast<int64_t>(last) + 1;
    }
    if (win_.size() > 511) {
        const size_t drop = win_.size() - 511;
        win_.erase(win_.begin(), win_.begin() + static_cast<std::ptrdiff_t>(drop));
        win_at_ += static_cast<int64_t>(drop);
    }
}

bool Sample::copy(int64_t from, size_t m, int64_t len, uint8_t* dst) const {
    const auto end = from + static_cast<int64_t>(m);
    if (end <= static_cast<int64_t>(head_.size())) {
        std::memcpy(dst, head_.data() + from, m);
        return true;
    }
    if (from >= win_at_ && end <= len && len == win_at_ + static_cast<int64_t>(win_.size())) {
        std::memcpy(dst, win_.data() + (from - win_at_), m);
        return true;
    }
    if (m != 512) return false;
    auto it = std::lower_bound(records_.begin(), records_.end(), from, [](const Record& r, int64_t a) { return r.at < a; });
    if (it == records_.end() || it->at != from) return false;
    std::memcpy(dst, it->bytes, 512);
    return true;
}

}  // namespace zio::bz
