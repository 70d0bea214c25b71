// The bzip2 header scan's reader side: starting and stopping the workers,
// and following the chain of blocks from the file's first, each block's
// end the next one's start, to serve the records asked for.
#include "zio/bzip2_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/signals.h"
#include "zio/bzip2_scanner.h"
#include "zio/input.h"

namespace zio::bz {
namespace {

// What one block being decoded holds besides its output: the own
// decoder's arrays for 900 kB blocks (8.1 MB) and the block's bits.
constexpr size_t kDecoderCost = size_t{12} << 20;
// A block's output is kept whole up to this much; past it only its length
// (a reader who needs a record in it decodes the ordinary way).
constexpr size_t kKeepLimit = size_t{2} << 20;
constexpr size_t kDefaultChunk = size_t{64} << 10;
// Steps of the block chain the reader takes per call (each may be a
// stream's end and the next header: a few dozen bytes), so that it returns
// to poll about as often as the sequential decoder does.
constexpr int kChainSteps = 4096;

}  // namespace

Scanner::Scanner(int fd, int64_t size, char level, const Parallel& p, PointList<BzPoint>* points,
                 std::shared_ptr<KeyFeed> feed)
    : fd_(fd), size_(size), points_(points), level_(level), window_(fd) {
    chunk_ = std::max<size_t>(p.chunk ? p.chunk : kDefaultChunk, 64);
    if (feed && !p.chunk) {
        // Each chunk searched is read whole: the content key's chunk.
        chunk_ = kKeyChunk;
        feed_ = std::move(feed);
        feed_->claim();
    }
    // Memory: a decoder per worker, and the output each block held
    // keeps (decoded, or being decoded) until the reader passes it.
    keep_ = std::clamp<size_t>(p.budget / 8, 64 * 1024, kKeepLimit);
    const size_t threads = std::clamp<size_t>(p.budget / (kDecoderCost + keep_), 1, p.workers);
    const size_t rest = p.budget > threads * kDecoderCost ? p.budget - threads * kDecoderCost : 0;
    max_jobs_ = std::clamp<size_t>(rest / keep_, threads, 4 * threads);
    chunks_ = static_cast<size_t>((size + static_cast<int64_t>(chunk_) - 1) / static_cast<int64_t>(chunk_));
    const auto workers = static_cast<unsigned>(threads);
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.push_back(base::start_thread([this] { work(); }));
    } catch (...) {
        stop();
        throw;
    }
}

void Scanner::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

Codec::Scan Scanner::record_at(int64_t at, uint8_t* rec, int64_t* limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (failed_all_) return Codec::Scan::fallback;
    // The first call answers wait, as the decoders' first step polls:
    // a stop asked before the reading began is seen.
    if (!started_) {
        started_ = true;
        return wait(lock);
    }
    while (!blocks_.empty() && blocks_.front().out + static_cast<int64_t>(blocks_.front().job->len) <= at) {
        blocks_.pop_front();
        if (++passed_ < 64) changed_.notify_all();
    }
    for (int steps = 0; chain_ == Chain::going && chain_out_ < at + 512; ++steps) {
        if (steps == kChainSteps) return Codec::Scan::wait;
        const Advance a = advance();
        if (a == Advance::wait) {
            changed_.notify_all();  // the workers see where the chain stands
            return wait(lock);
        }
        if (a == Advance::fallback) return Codec::Scan::fallback;
    }
    if (at >= chain_out_) {
        *limit = chain_out_;
        return chain_ == Chain::end ? Codec::Scan::end : Codec::Scan::broken;
    }
    if (at + 512 > chain_out_) return Codec::Scan::fallback;  // a short record: as the ordinary reading has it
    size_t n = 0;
    for (const Held& b : blocks_) {
        const int64_t len = static_cast<int64_t>(b.job->len);
        if (b.out + len <= at + static_cast<int64_t>(n)) continue;
        const int64_t from = at + static_cast<int64_t>(n) - b.out;
        // Before the blocks still held (a reading begun again from an
        // earlier record): the ordinary reading serves it.
        if (from < 0) return Codec::Scan::fallback;
        const size_t m = static_cast<size_t>(std::min<int64_t>(len - from, static_cast<int64_t>(512 - n)));
        if (b.job->kept) std::memcpy(rec + n, b.job->out.data() + from, m);
        else if (!b.job->sample || !b.job->sample->copy(from, m, len, rec + n)) return Codec::Scan::fallback;
        n += m;
        if (n == 512) return Codec::Scan::record;
    }
    return Codec::Scan::fallback;
}

Codec::Scan Scanner::wait(std::unique_lock<std::mutex>& lock) {
    changed_.wait_for(lock, std::chrono::milliseconds(10));
    return Codec::Scan::wait;
}

// The mark at bit among those found: nullptr when there is none there;
// *known false while the search hasn't reached it.
const Mark* Scanner::mark_at(int64_t bit, bool* known) const {
    *known = merged_ == chunks_ || bit < static_cast<int64_t>(merged_ * chunk_) * 8;
    auto it = std::lower_bound(marks_.begin(), marks_.end(), bit, [](const Mark& m, int64_t b) { return m.bit < b; });
    return it != marks_.end() && it->bit == bit ? &*it : nullptr;
}

// The file's bytes at [at, at + n) for the chain's end marks and stream
// headers, through a window read ahead: a run of empty streams costs
// reads in proportion to its bytes. Fewer than n at the file's end; -1
// on an error.
ssize_t Scanner::bytes_at(int64_t at, size_t n, const uint8_t** p) {
    window_.move_to(at);
    if (!window_.need(n) && window_.failed()) return -1;
    *p = window_.data();
    return static_cast<ssize_t>(std::min(n, window_.avail()));
}

bool Scanner::read_bits(int64_t bit, int n, uint64_t* v) {
    const uint8_t* b;
    const size_t len = static_cast<size_t>(bit % 8 + n + 7) / 8;
    if (bytes_at(bit / 8, len, &b) != static_cast<ssize_t>(len)) return false;
    uint64_t r = 0;
    for (int64_t k = bit % 8; k < bit % 8 + n; ++k) r = r << 1 | ((b[k / 8] >> (7 - k % 8)) & 1);
    *v = r;
    return true;
}

// One step of the chain at chain_bit_, as the sequential decoder takes it.
Scanner::Advance Scanner::advance() {
    bool known;
    const Mark* m = mark_at(chain_bit_, &known);
    if (!m) {
        if (!known) return Advance::wait;
        chain_ = Chain::broken;
        return Advance::step;
    }
    if (m->end) {
        uint64_t stored;
        if (!read_bits(chain_bit_ + 48, 32, &stored) || stored != combined_) {
            chain_ = Chain::broken;
            return Advance::step;
        }
        const int64_t header = (chain_bit_ + 80 + 7) / 8;
        const uint8_t* h;
        const ssize_t r = bytes_at(header, 10, &h);
        if (r < 0) {
            chain_ = Chain::broken;
        } else if (r < 10 || h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9') {
            chain_ = Chain::end;  // what follows a stream is ignored
        } else {
            level_ = static_cast<char>(h[3]);
            combined_ = 0;
            chain_bit_ = (header + 4) * 8;
        }
        return Advance::step;
    }
    auto it = jobs_.find(chain_bit_);
    if (it == jobs_.end() || it->second->state == State::running) return Advance::wait;
    Job& j = *it->second;
    if (j.state == State::failed || j.level != level_) return Advance::fallback;
    const int64_t out = chain_out_;
    chain_out_ += static_cast<int64_t>(j.len);
    if (j.state == State::bad) {
        chain_ = Chain::broken;
    } else {
        if (points_->wanted(out) && out > 0) points_->add(BzPoint{out, chain_bit_, combined_, level_});
        combined_ = combine(combined_, j.crc);
    }
    const int64_t next = j.end_bit;
    blocks_.push_back(Held{out, std::move(it->second)});
    jobs_.erase(it);
    chain_bit_ = next;
    prune();
    changed_.notify_all();
    return Advance::step;
}

// The jobs before the chain's next block start were for marks inside
// blocks: freed once their workers are done with them.
void Scanner::prune() {
    for (auto it = jobs_.begin(); it != jobs_.end() && it->first < chain_bit_;)
        it = it->second->state == State::running ? std::next(it) : jobs_.erase(it);
}

std::unique_ptr<BlockScan> start_scan(int fd, const Parallel& settings, PointList<BzPoint>* points,
                                      std::shared_ptr<KeyFeed> feed) {
    if (settings.workers == 0) return nullptr;
    struct stat st;
    uint8_t h[4];
    if (fstat(fd, &st) != 0 || !Input(fd, 16).read_at(0, h, 4)) return nullptr;
    if (h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9') return nullptr;
    return std::make_unique<Scanner>(fd, static_cast<int64_t>(st.st_size), static_cast<char>(h[3]), settings, points,
                                     std::move(feed));
}

}  // namespace zio::bz
