// The header scan over the blocks of an xz file: worker threads decode the
// blocks ahead of the reader and keep the records that carry a tar mark.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signals.h"
#include "zio/tar_record.h"
#include "zio/xz.h"

namespace zio::xz {

namespace {

// The header scan. Workers take the blocks in order, each decoding with its
// own block decoder into a small buffer, and keep per block: every 512-byte
// record aligned on the output that carries a tar mark, the bytes before
// the block's first record boundary and after its last (a record that
// crosses into the next block is put together from them), and how the block
// ended. They stay at most a few blocks ahead of the reader; what the
// reader has passed is freed.
//
// Memory: a decoder touches its dictionary as it decodes, up to the
// dictionary size. The oldest block being decoded always goes on (the
// reader waits for it); any other grows only while its dictionary touched,
// with the whole of those before it and the parts touched of those after,
// stays within kDecoderBudget.
class HeaderScan final : public BlockScan {
public:
    HeaderScan(int fd, const std::vector<BlockInfo>& blocks, unsigned workers)
        : fd_(fd), blocks_(blocks), ahead_(workers + 1) {
        // The workers take no asynchronous signals: the host handles them
        // on its thread. Faults stay unblocked, on each worker's own stack.
        try {
            for (unsigned i = 0; i < workers; ++i) threads_.push_back(base::start_thread([this] { work(); }));
        } catch (...) {
            stop();
            throw;
        }
    }
    ~HeaderScan() override { stop(); }

    uint64_t decoded() const override { return decoded_.load(std::memory_order_relaxed); }

    Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_all_) return Codec::Scan::fallback;
        // The blocks the reader passes over must have decoded whole.
        while (low_ < blocks_.size() && blocks_[low_].out + blocks_[low_].size <= at) {
            Summary* s = summary(low_);
            if (!s || s->state == State::running) return wait(lock);
            if (s->state == State::bad) {
                *limit = blocks_[low_].out + s->done;
                return Codec::Scan::broken;
            }
            if (s->state == State::failed) return Codec::Scan::fallback;
            summaries_.erase(low_);
            ++low_;
            changed_.notify_all();
        }
        if (low_ == blocks_.size()) {
            *limit = blocks_.empty() ? 0 : blocks_.back().out + blocks_.back().size;
            return Codec::Scan::end;
        }
        if (at % 512 != 0) return Codec::Scan::fallback;
        const BlockInfo& b = blocks_[low_];
        Summary* s = summary(low_);
        if (!s) return wait(lock);
        const int64_t need = at - b.out + 512;
        if (need <= b.size) {
            if (s->done < need) return s->state == State::running ? wait(lock) : Codec::Scan::fallback;
            auto it = std::lower_bound(s->records.begin(), s->records.end(), at,
                                       [](const Record& r, int64_t a) { return r.at < a; });
            if (it == s->records.end() || it->at != at) return Codec::Scan::fallback;
            std::memcpy(rec, it->bytes, 512);
            return Codec::Scan::record;
        }
        // The record crosses into the next block.
        if (s->state == State::running) return wait(lock);
        if (s->state != State::ok || low_ + 1 == blocks_.size() || s->tail_at != at) return Codec::Scan::fallback;
        const BlockInfo& nb = blocks_[low_ + 1];
        const int64_t need2 = at + 512 - nb.out;
        Summary* s2 = summary(low_ + 1);
        if (!s2) return wait(lock);
        if (need2 > nb.size) return Codec::Scan::fallback;
        if (s2->done < need2) return s2->state == State::running ? wait(lock) : Codec::Scan::fallback;
        if (need2 > static_cast<int64_t>(s2->head_len)) return Codec::Scan::fallback;
        std::memcpy(rec, s->tail, s->tail_len);
        std::memcpy(rec + s->tail_len, s2->head, static_cast<size_t>(need2));
        return tar_mark(rec, 512) ? Codec::Scan::record : Codec::Scan::fallback;
    }

private:
    enum class State { running, ok, bad, failed };
    struct Record {
        int64_t at;
        uint8_t bytes[512];
    };
    // What the reader may learn of a block. The worker publishes under the
    // mutex after each buffer of output.
    struct Summary {
        State state = State::running;
        int64_t done = 0;  // output decoded (for bad: up to the damage)
        std::vector<Record> records;  // in output order
        uint8_t head[512], tail[512];  // before the first record boundary, after the last
        size_t head_len = 0, tail_len = 0;
        int64_t tail_at = -1;  // output position of tail[0], once the block is ok
        uint64_t dictionary = 0;  // what its decoder's dictionary comes to
        uint64_t touched = 0;     // of it, the part decoded into so far
    };
    // Records kept per block at most (a block of empty members); past it
    // the reader decodes the ordinary way.
    static constexpr size_t kMaxRecords = 2048;
    static constexpr size_t kOut = 64 * 1024;

    Summary* summary(size_t k) {
        auto it = summaries_.find(k);
        return it == summaries_.end() ? nullptr : it->second.get();
    }

    // The reader waits a little at a time, so that its caller can keep the
    // screen drawn and keys read.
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

    // Whether block k may touch grow more bytes of its dictionary: the
    // blocks before it count with their whole dictionaries (they go first),
    // those after it with what they have touched.
    bool may_grow(size_t k, uint64_t grow) const {
        uint64_t held = 0;
        bool oldest = true;
        for (const auto& [j, s] : summaries_) {
            if (s->state != State::running) continue;
            if (oldest && j == k) return true;
            held += j < k ? s->dictionary : s->touched;
            oldest = false;
        }
        return held + grow <= kDecoderBudget;
    }

    void work() {
        Input in(fd_, kOut);
        std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kOut]);
        for (;;) {
            size_t k;
            Summary* s;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || (next_ < blocks_.size() && next_ < low_ + ahead_); });
                if (stop_) return;
                k = next_++;
                try {
                    s = (summaries_[k] = std::make_unique<Summary>()).get();
                } catch (const std::bad_alloc&) {
                    stop_ = true;  // the reader, finding no summary, waits: make it give up
                    failed_all_ = true;
                    changed_.notify_all();
                    return;
                }
            }
            State end = out ? decode(k, s, in, out.get()) : State::failed;
            std::lock_guard<std::mutex> lock(mutex_);
            s->state = end;
            s->touched = 0;
            changed_.notify_all();
        }
    }

    // Decodes block k into s; returns how it ended.
    State decode(size_t k, Summary* s, Input& in, uint8_t* out) {
        const BlockInfo& b = blocks_[k];
        BlockDecoder d(&kMapAllocator);
        const lzma_ret r = d.open(in, b);
        const uint64_t dictionary =
            d.header_read() ? std::min<uint64_t>(d.dictionary(), static_cast<uint64_t>(b.size)) : 0;
        State end = r == LZMA_OK ? State::running : r == LZMA_MEM_ERROR ? State::failed : State::bad;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s->dictionary = dictionary;
        }
        in.seek(d.data_at());
        lzma_stream& strm = *d.stream();
        // Output positions relative to the block.
        const int64_t first = std::min<int64_t>(((b.out + 511) & ~int64_t{511}) - b.out, b.size);
        int64_t done = 0;
        uint8_t rec[512];
        size_t rec_len = 0;
        uint8_t head[512];
        size_t head_len = 0;
        std::vector<Record> found;
        Feeding feeding;
        while (end == State::running) {
            const uint64_t grow = std::min<uint64_t>(kOut, dictionary - std::min<uint64_t>(dictionary, done));
            if (grow > 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || may_grow(k, grow); });
                if (stop_) break;
                s->touched += grow;
            } else if (stop_flag()) {
                break;
            }
            strm.next_out = out;
            strm.avail_out = kOut;
            while (strm.avail_out > 0 && end == State::running) {
                const lzma_ret c = feed(&strm, in, &feeding);
                if (c == kInputFailed) {
                    end = State::bad;
                    break;
                }
                if (c == LZMA_STREAM_END) end = State::ok;
                else if (c == LZMA_MEM_ERROR) end = State::failed;
                else if (c != LZMA_OK) end = State::bad;
            }
            // The records in this buffer.
            const uint8_t* p = out;
            size_t n = kOut - strm.avail_out;
            decoded_.fetch_add(n, std::memory_order_relaxed);
            while (n > 0) {
                size_t m;
                if (done < first) {
                    m = std::min<size_t>(n, static_cast<size_t>(first - done));
                    std::memcpy(head + head_len, p, m);
                    head_len += m;
                } else if (rec_len == 0 && n >= 512) {
                    // A whole record in the buffer: looked at where it is.
                    m = 512;
                    if (tar_mark(p, 512) && s->records.size() + found.size() < kMaxRecords) {
                        found.push_back(Record{b.out + done, {}});
                        std::memcpy(found.back().bytes, p, 512);
                    }
                } else {
                    m = std::min(n, 512 - rec_len);
                    std::memcpy(rec + rec_len, p, m);
                    rec_len += m;
                    if (rec_len == 512) {
                        rec_len = 0;
                        if (tar_mark(rec, 512) && s->records.size() + found.size() < kMaxRecords) {
                            found.push_back(Record{b.out + done + static_cast<int64_t>(m) - 512, {}});
                            std::memcpy(found.back().bytes, rec, 512);
                        }
                    }
                }
                p += m;
                n -= m;
                done += static_cast<int64_t>(m);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                s->records.insert(s->records.end(), found.begin(), found.end());
            } catch (const std::bad_alloc&) {
                end = State::failed;
            }
            found.clear();
            std::memcpy(s->head, head, head_len);
            s->head_len = head_len;
            s->done = done;
            if (end == State::ok) {
                if (done != b.size) {
                    end = State::bad;  // cannot happen with the sizes checked; be safe
                } else if (first == b.size) {
                    std::memcpy(s->tail, head, head_len);
                    s->tail_len = head_len;
                    s->tail_at = b.out;
                } else {
                    std::memcpy(s->tail, rec, rec_len);
                    s->tail_len = rec_len;
                    s->tail_at = b.out + done - static_cast<int64_t>(rec_len);
                }
            }
            changed_.notify_all();
        }
        return end == State::running ? State::failed : end;
    }

    bool stop_flag() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    int fd_;
    const std::vector<BlockInfo>& blocks_;
    const size_t ahead_;  // blocks the workers may be ahead of the reader's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<size_t, std::unique_ptr<Summary>> summaries_;
    size_t low_ = 0;   // the block the reader is in
    size_t next_ = 0;  // the next block a worker takes
    bool stop_ = false;
    bool failed_all_ = false;
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::thread> threads_;
};


}  // namespace

std::unique_ptr<BlockScan> start_scan_workers(int fd, const std::vector<BlockInfo>& blocks, unsigned workers) {
    return std::make_unique<HeaderScan>(fd, blocks, workers);
}

}  // namespace zio::xz
