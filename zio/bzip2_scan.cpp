#include "zio/bzip2_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "zio/input.h"
#include "base/signals.h"

namespace zio::bz {
namespace {

// What one block being decoded holds besides its output: libbz2's arrays
// for 900 kB blocks (3.6 MB), its bits and their realigned copy.
constexpr size_t kDecoderCost = size_t{6} << 20;
// A block's output is kept whole up to this much; past it only its length
// (a reader who needs a record in it decodes the ordinary way).
constexpr size_t kKeepLimit = size_t{2} << 20;
constexpr size_t kDefaultChunk = size_t{64} << 10;
// Steps of the block chain the reader takes per call (each may be a
// stream's end and the next header: a few dozen bytes), so that it returns
// to poll about as often as the sequential decoder does.
constexpr int kChainSteps = 4096;
// Chunks searched at once past those whose marks are all known.
constexpr size_t kSearchAhead = 2;

// Workers take, in file order, chunks of the file to find the marks in,
// and the blocks to decode from each block mark found. Every mark is
// decoded as if it began a block (one inside a block's data fails, or is
// never reached); the reader follows the chain from the file's first
// block, each block's end (where it decoded whole) the next one's start,
// and takes only the blocks on it. At most max_jobs_ blocks are held
// decoded or decoding ahead of the reader.
class Scan final : public BlockScan {
public:
    Scan(int fd, int64_t size, char level, const Parallel& p, PointList<BzPoint>* points)
        : fd_(fd), size_(size), points_(points), level_(level), window_(fd) {
        chunk_ = std::max<size_t>(p.chunk ? p.chunk : kDefaultChunk, 64);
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
    ~Scan() override { stop(); }

    uint64_t decoded() const override { return decoded_.load(std::memory_order_relaxed); }

    Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) override {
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
            // Bytes before the blocks held: passed for a later question that
            // a stop cut short; the reader decodes them the ordinary way.
            if (from < 0) return Codec::Scan::fallback;
            const size_t m = static_cast<size_t>(std::min<int64_t>(len - from, static_cast<int64_t>(512 - n)));
            if (b.job->kept) std::memcpy(rec + n, b.job->out.data() + from, m);
            else if (!b.job->sample || !b.job->sample->copy(from, m, len, rec + n)) return Codec::Scan::fallback;
            n += m;
            if (n == 512) return Codec::Scan::record;
        }
        return Codec::Scan::fallback;
    }

private:
    enum class State { running, ok, bad, failed };
    struct Job {
        int64_t bit;
        char level;
        State state = State::running;
        int64_t end_bit = 0;
        uint32_t crc = 0;
        size_t len = 0;  // output bytes
        bool kept = true;  // out holds them, else sample what the scan may need
        std::vector<uint8_t> out;
        std::unique_ptr<Sample> sample;
    };
    struct Held {
        int64_t out;
        std::unique_ptr<Job> job;
    };
    enum class Chain { going, end, broken };
    enum class Advance { step, wait, fallback };

    Codec::Scan wait(std::unique_lock<std::mutex>& lock) {
        changed_.wait_for(lock, std::chrono::milliseconds(10));
        return Codec::Scan::wait;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // The mark at bit among those found: nullptr when there is none there;
    // *known false while the search hasn't reached it.
    const Mark* mark_at(int64_t bit, bool* known) const {
        *known = merged_ == chunks_ || bit < static_cast<int64_t>(merged_ * chunk_) * 8;
        auto it = std::lower_bound(marks_.begin(), marks_.end(), bit, [](const Mark& m, int64_t b) { return m.bit < b; });
        return it != marks_.end() && it->bit == bit ? &*it : nullptr;
    }

    // The file's bytes at [at, at + n) for the chain's end marks and stream
    // headers, through a window read ahead: a run of empty streams costs
    // reads in proportion to its bytes. Fewer than n at the file's end; -1
    // on an error.
    ssize_t bytes_at(int64_t at, size_t n, const uint8_t** p) {
        window_.move_to(at);
        if (!window_.need(n) && window_.failed()) return -1;
        *p = window_.data();
        return static_cast<ssize_t>(std::min(n, window_.avail()));
    }

    bool read_bits(int64_t bit, int n, uint64_t* v) {
        const uint8_t* b;
        const size_t len = static_cast<size_t>(bit % 8 + n + 7) / 8;
        if (bytes_at(bit / 8, len, &b) != static_cast<ssize_t>(len)) return false;
        uint64_t r = 0;
        for (int64_t k = bit % 8; k < bit % 8 + n; ++k) r = r << 1 | ((b[k / 8] >> (7 - k % 8)) & 1);
        *v = r;
        return true;
    }

    // One step of the chain at chain_bit_, as the sequential decoder takes it.
    Advance advance() {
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
    void prune() {
        for (auto it = jobs_.begin(); it != jobs_.end() && it->first < chain_bit_;)
            it = it->second->state == State::running ? std::next(it) : jobs_.erase(it);
    }

    void work() {
        BlockDecode block(fd_);
        Input in(fd_);
        std::vector<uint8_t> scratch(64 * 1024);
        std::vector<uint8_t> bytes;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (assign_ < marks_.size() && marks_[assign_].end && assign_ < chain_index() + allowance()) {
                if (marks_[assign_].level) assign_level_ = marks_[assign_].level;
                ++assign_;
                continue;
            }
            if (assign_ < marks_.size() && jobs_.size() < max_jobs_ && assign_ < chain_index() + allowance()) {
                const Mark& m = marks_[assign_++];
                if (m.level) assign_level_ = m.level;
                if (m.bit < chain_bit_) continue;
                Job* j;
                try {
                    auto job = std::make_unique<Job>();
                    job->bit = m.bit;
                    job->level = assign_level_;
                    j = (jobs_[m.bit] = std::move(job)).get();
                } catch (const std::bad_alloc&) {
                    give_up();
                    return;
                }
                lock.unlock();
                const bool ok = decode(block, j, scratch);
                lock.lock();
                if (!ok) j->state = State::failed;
                prune();
                changed_.notify_all();
                continue;
            }
            if (search_ < chunks_ && may_search()) {
                const size_t k = search_++;
                lock.unlock();
                std::vector<Mark> found;
                const bool ok = search(in, k, &bytes, &found);
                lock.lock();
                if (!ok) {
                    give_up();
                    return;
                }
                found_[k] = std::move(found);
                for (auto f = found_.begin(); f != found_.end() && f->first == merged_; f = found_.erase(f), ++merged_)
                    marks_.insert(marks_.end(), f->second.begin(), f->second.end());
                changed_.notify_all();
                continue;
            }
            changed_.wait(lock);
        }
    }

    // The marks ahead of the chain that may be taken: one at first, twice as
    // many for each block the reader goes past, so that a reading that
    // stops in the first blocks (a small archive, a refusal) decodes
    // little past them.
    size_t allowance() const { return passed_ >= 20 ? max_jobs_ : std::min<size_t>(max_jobs_, size_t{1} << passed_); }
    size_t chain_index() const {
        return static_cast<size_t>(std::lower_bound(marks_.begin(), marks_.end(), chain_bit_,
                                                    [](const Mark& m, int64_t b) { return m.bit < b; }) -
                                   marks_.begin());
    }

    // Searches ahead only while the marks found are few and near the
    // blocks being decoded: a file of marks, or of none, costs no more.
    bool may_search() const {
        if (search_ >= merged_ + kSearchAhead) return false;
        if (marks_.size() - std::max(assign_, chain_index()) >= 4 * max_jobs_ + 64) return false;
        const int64_t near = (assign_ > 0 ? marks_[assign_ - 1].bit / 8 : 0) + static_cast<int64_t>(kMaxBlockBytes);
        return static_cast<int64_t>(search_ * chunk_) < near + static_cast<int64_t>(chunk_);
    }

    void give_up() {
        failed_all_ = true;
        stop_ = true;
        changed_.notify_all();
    }

    // The marks that begin in chunk k; false when it can't be read.
    bool search(const Input& in, size_t k, std::vector<uint8_t>* bytes, std::vector<Mark>* found) {
        const int64_t from = static_cast<int64_t>(k * chunk_);
        const int64_t lead = std::min<int64_t>(from, 4);  // a stream header before a mark
        const int64_t len = std::min<int64_t>(static_cast<int64_t>(chunk_) + 6, size_ - from) + lead;
        try {
            bytes->resize(static_cast<size_t>(len));
        } catch (const std::bad_alloc&) {
            return false;
        }
        if (!in.read_at(from - lead, bytes->data(), static_cast<size_t>(len))) return false;
        find_marks(bytes->data(), static_cast<size_t>(len), from - lead, from * 8,
                   (from + static_cast<int64_t>(chunk_)) * 8, found);
        return true;
    }

    // Decodes the block at j's mark; false when memory runs out.
    bool decode(BlockDecode& block, Job* j, std::vector<uint8_t>& scratch) {
        State end = State::bad;
        size_t len = 0;
        bool kept = true;
        std::vector<uint8_t> out;
        std::unique_ptr<Sample> sample;
        try {
            if (block.begin(j->bit, j->level)) {
                for (;;) {
                    if (stop_flag()) return false;
                    uint8_t* dst = scratch.data();
                    size_t room = scratch.size();
                    if (kept && len + room <= keep_) {
                        out.resize(len + room);
                        dst = out.data() + len;
                    } else if (kept) {
                        kept = false;
                        sample = std::make_unique<Sample>(keep_ / 1024);
                        sample->feed(out.data(), len);
                        std::vector<uint8_t>().swap(out);
                    }
                    size_t got = 0;
                    const auto r = block.step(dst, room, &got);
                    if (!kept) sample->feed(dst, got);
                    len += got;
                    decoded_.fetch_add(got, std::memory_order_relaxed);
                    if (r == BlockDecode::Step::more) continue;
                    end = r == BlockDecode::Step::done ? State::ok : State::bad;
                    break;
                }
            }
            if (kept) out.resize(len);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        j->state = end;
        j->end_bit = block.end_bit();
        j->crc = block.crc();
        j->len = len;
        j->kept = kept;
        j->out = std::move(out);
        j->sample = std::move(sample);
        return true;
    }

    bool stop_flag() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    const int fd_;
    const int64_t size_;
    PointList<BzPoint>* points_;
    size_t chunk_, keep_, max_jobs_, chunks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false, failed_all_ = false;
    // The marks, in file order, of the chunks searched so far in a row.
    std::vector<Mark> marks_;
    std::map<size_t, std::vector<Mark>> found_;  // chunks searched out of order
    size_t search_ = 0, merged_ = 0;  // the next chunk to search; chunks in marks_
    size_t assign_ = 0;               // the next mark to take as a job
    char assign_level_ = '9';
    std::map<int64_t, std::unique_ptr<Job>> jobs_;  // by mark
    // The chain: the next block start or end mark, the stream's level and
    // combined check, and the output up to it.
    int64_t chain_bit_ = 32;
    char level_;
    uint32_t combined_ = 0;
    int64_t chain_out_ = 0;
    Chain chain_ = Chain::going;
    std::deque<Held> blocks_;  // on the chain, not yet passed by the reader
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::thread> threads_;
    Input window_;
    size_t passed_ = 0;  // blocks the reader has gone past
    bool started_ = false;
};

}  // namespace

std::unique_ptr<BlockScan> start_scan(int fd, const Parallel& settings, PointList<BzPoint>* points) {
    if (settings.workers == 0) return nullptr;
    struct stat st;
    uint8_t h[4];
    if (fstat(fd, &st) != 0 || !Input(fd, 16).read_at(0, h, 4)) return nullptr;
    if (h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9') return nullptr;
    return std::make_unique<Scan>(fd, static_cast<int64_t>(st.st_size), static_cast<char>(h[3]), settings, points);
}

}  // namespace zio::bz
