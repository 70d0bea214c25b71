// bzip2: blocks are found by their 48-bit mark at any bit offset, and each
// is decoded by libbz2 as a stream of its own: the stream header, the
// block's bits moved to a byte boundary, and an end mark whose check is
// the block's own. So every block start is an access point, and several
// streams one after another are one stream, as bzip2 itself reads them;
// the streams' combined checks are verified here.
#include <bzlib.h>

#include <cstring>
#include <vector>

#include "zio/codec.h"

namespace zio {
namespace {

constexpr uint64_t kBlockMark = 0x314159265359;
constexpr uint64_t kEndMark = 0x177245385090;
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
// A block's compressed bits never reach this far (900 kB of symbols at
// 20 bits each at most, plus its tables).
constexpr size_t kMaxBlockBytes = 2600 * 1024;

struct BzPoint {
    int64_t out;
    int64_t bit;        // file bit offset of the block mark
    uint32_t combined;  // the stream's combined check before the block
    char level;
};

class Bzip2 final : public PointCodec<BzPoint> {
public:
    explicit Bzip2(int fd) : PointCodec(Thinning::halve, sizeof(BzPoint), 1), in_(fd) {}
    ~Bzip2() override { end_block(); }

    int64_t restart(int64_t target) override {
        end_block();
        const BzPoint* p = points_.before(target);
        if (p) {
            level_ = p->level;
            combined_ = p->combined;
            out_ = p->out;
            next_bit_ = p->bit;
            state_ = State::load;
        } else {
            out_ = 0;
            header_at_ = 0;
            first_ = true;
            state_ = State::header;
        }
        return out_;
    }

    // Streams and blocks are taken one after another in a loop, each
    // empty stream one step, so that no input sets a depth of calls.
    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        size_t done = 0;
        Status s = Status::ok;
        while (done < n && s == Status::ok) {
            switch (state_) {
            case State::dead: s = Status::error; break;
            case State::ended: s = Status::end; break;
            case State::block: s = decode_block(dst + done, n - done, &done); break;
            case State::header:
            case State::load:
                s = state_ == State::header ? stream_start() : load_block();
                if (s == Status::ok && tick(10)) s = Status::stopped;
                break;
            }
        }
        *produced = done;
        return s;
    }

private:
    // header: a stream header at header_at_; load: a block or a stream's
    // end mark at next_bit_; block: libbz2 decodes the loaded block.
    enum class State { header, load, block, ended, dead };

    Status fail() {
        state_ = State::dead;
        return Status::error;
    }

    // The stream header at header_at_; the first block (or an empty
    // stream's end mark) follows. A header that isn't there ends the data
    // after a stream (trailing bytes are ignored) and is damage at the start.
    Status stream_start() {
        const bool have = bytes_from(header_at_, 10);
        if (in_.failed()) return fail();
        if (!have || raw(0) != 'B' || raw(1) != 'Z' || raw(2) != 'h' || raw(3) < '1' || raw(3) > '9') {
            if (first_) return fail();
            state_ = State::ended;
            return Status::end;
        }
        first_ = false;
        level_ = static_cast<char>(raw(3));
        combined_ = 0;
        next_bit_ = (header_at_ + 4) * 8;
        state_ = State::load;
        return Status::ok;
    }

    // Reads the block or end mark at file bit offset next_bit_ and sets up
    // the block's decoding, or checks the stream's combined check at its end.
    Status load_block() {
        const int64_t bit = next_bit_;
        const int64_t first_byte = bit / 8;
        const int shift = static_cast<int>(bit % 8);
        const auto start = static_cast<uint64_t>(shift);
        auto bits_at = [&](uint64_t from, int n) {  // n <= 56 bits from bit `from` of the window
            uint64_t v = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t b = from + static_cast<uint64_t>(i);
                v = v << 1 | ((raw(b / 8) >> (7 - b % 8)) & 1);
            }
            return v;
        };
        const bool have = bytes_from(first_byte, (start + 80 + 7) / 8);
        if (!have) return fail();
        const uint64_t mark = bits_at(start, 48);
        if (mark == kEndMark) {
            const auto stored = static_cast<uint32_t>(bits_at(start + 48, 32));
            if (stored != combined_) return fail();
            header_at_ = (bit + 80 + 7) / 8;
            state_ = State::header;
            return Status::ok;
        }
        if (mark != kBlockMark) return fail();
        block_crc_ = static_cast<uint32_t>(bits_at(start + 48, 32));
        // Read on until the next mark, at any bit offset after this block's
        // header, is found, or up to the end of the file.
        uint64_t reg = 0, scanned = start + 80, end = 0;
        bool found = false;
        for (;;) {
            const uint64_t total = raw_size() * 8;
            for (; scanned < total; ++scanned) {
                reg = reg << 1 | ((raw(scanned / 8) >> (7 - scanned % 8)) & 1);
                if (scanned >= start + 80 + 47) {
                    const uint64_t w = reg & kMask48;
                    if (w == kBlockMark || w == kEndMark) {
                        end = scanned - 47;
                        found = true;
                        break;
                    }
                }
            }
            if (found || raw_size() >= kMaxBlockBytes || !in_.more()) break;
        }
        if (in_.failed()) return fail();
        if (!found) end = raw_size() * 8;  // cut short: libbz2 finds the damage
        next_bit_ = bit + static_cast<int64_t>(end - start);
        // The stream that libbz2 decodes: header, the block's bits from its
        // mark, the end mark and the block's check as the stream's.
        const uint64_t nbits = end - start;
        synth_.assign(4 + nbits / 8 + 12, 0);
        synth_[0] = 'B';
        synth_[1] = 'Z';
        synth_[2] = 'h';
        synth_[3] = static_cast<uint8_t>(level_);
        const size_t whole = nbits / 8;
        for (size_t k = 0; k < whole; ++k) {
            uint8_t v = static_cast<uint8_t>(raw(k) << shift);
            if (shift && k + 1 < raw_size()) v |= static_cast<uint8_t>(raw(k + 1) >> (8 - shift));
            synth_[4 + k] = v;
        }
        uint64_t wbit = (4 + whole) * 8;
        auto put = [&](uint64_t v, int n) {
            for (int i = n - 1; i >= 0; --i, ++wbit)
                if ((v >> i) & 1) synth_[wbit / 8] |= static_cast<uint8_t>(0x80 >> (wbit % 8));
        };
        put(bits_at(start + whole * 8, static_cast<int>(nbits % 8)), static_cast<int>(nbits % 8));
        put(kEndMark, 48);
        put(block_crc_, 32);
        synth_.resize((wbit + 7) / 8);
        std::memset(&bz_, 0, sizeof bz_);
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) throw std::bad_alloc();
        bz_open_ = true;
        bz_.next_in = reinterpret_cast<char*>(synth_.data());
        bz_.avail_in = static_cast<unsigned>(synth_.size());
        block_bit_ = bit;
        block_out_ = out_;
        state_ = State::block;
        return Status::ok;
    }

    Status decode_block(uint8_t* dst, size_t n, size_t* done) {
        bz_.next_out = reinterpret_cast<char*>(dst);
        bz_.avail_out = static_cast<unsigned>(std::min<size_t>(n, UINT32_MAX));
        const int r = BZ2_bzDecompress(&bz_);
        const size_t got = static_cast<size_t>(bz_.next_out - reinterpret_cast<char*>(dst));
        out_ += static_cast<int64_t>(got);
        *done += got;
        if (r == BZ_OK) {
            if (got == 0 && bz_.avail_in == 0) return fail();  // the block's bits ran out
            return Status::ok;
        }
        if (r != BZ_STREAM_END) return fail();
        end_block();
        if (points_.wanted(block_out_) && block_out_ > 0)
            points_.add(BzPoint{block_out_, block_bit_, combined_, level_});
        combined_ = (combined_ << 1 | combined_ >> 31) ^ block_crc_;
        state_ = State::load;
        return Status::ok;
    }

    void end_block() {
        if (bz_open_) BZ2_bzDecompressEnd(&bz_);
        bz_open_ = false;
    }

    // The file's bytes from where the reading stands, read forward: many
    // small steps (empty streams) cost no copy or read each.
    uint8_t raw(size_t i) const { return in_.data()[i]; }
    size_t raw_size() const { return in_.avail(); }

    // Moves the reading to file offset at and reads until n bytes are
    // held; false when the file ends first or can't be read (failed()).
    bool bytes_from(int64_t at, size_t n) {
        in_.move_to(at);
        while (raw_size() < n)
            if (!in_.more()) return false;
        return true;
    }

    Input in_;
    State state_ = State::header;
    bool first_ = true;  // the stream header at header_at_ is the file's first
    bz_stream bz_{};
    bool bz_open_ = false;
    std::vector<uint8_t> synth_;
    char level_ = '9';
    uint32_t combined_ = 0, block_crc_ = 0;
    int64_t out_ = 0, block_bit_ = 0, block_out_ = 0, next_bit_ = 0, header_at_ = 0;
};

}  // namespace

std::unique_ptr<Codec> make_bzip2(int fd) { return std::make_unique<Bzip2>(fd); }

}  // namespace zio
