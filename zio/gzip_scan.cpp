// The parallel header scan of a gzip member.
//
// Workers take the chunks in order, at most one per worker (and one more)
// ahead of the oldest the reader still needs. A chunk's worker decodes from
// the first block start it confirms in the chunk, with markers for the
// unknown window, up to the first block start at or past the chunk's end
// (or past its output bound). The reader's side takes the chunks in order:
// the chunk that holds the bit where the data so far ended is used when its
// decoding started at exactly that bit; otherwise it is decoded again from
// there, the window known (the ordinary way, by a worker). Used, a chunk's
// markers are replaced, its CRC-32 added, its tar header records kept and
// an access point taken at its start.
//
// Anything the scan can't vouch for (damage, a decoder bound, a second
// member, a CRC or length that differs) ends it with a fallback where the
// reader gets there: the ordinary decoder goes on from the last access
// point and meets the same thing the sequential pass meets.
#include "zio/gzip_scan.h"

#include <isa-l/crc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/signals.h"
#include "zio/block_finder.h"
#include "zio/parallel.h"

namespace zcodec::gzip {

using namespace zio::inflate;

uint32_t crc32_combine(uint32_t a, uint32_t b, uint64_t len_b) {
    // Multiplication modulo the CRC polynomial, reflected.
    auto mult = [](uint32_t x, uint32_t y) {
        uint32_t m = 1u << 31, p = 0;
        for (;;) {
            if (x & m) {
                p ^= y;
                if ((x & (m - 1)) == 0) break;
            }
            m >>= 1;
            y = y & 1 ? (y >> 1) ^ 0xEDB88320u : y >> 1;
        }
        return p;
    };
    // x^(8 len_b) by squaring: x^(2^k) for k = 3 (one byte) on.
    uint32_t p = 1u << 31, sq = 1u << 30;  // x^0, x^1
    for (int k = 0; k < 3; ++k) sq = mult(sq, sq);
    for (uint64_t n = len_b; n; n >>= 1) {
        if (n & 1) p = mult(sq, p);
        sq = mult(sq, sq);
    }
    return mult(p, a) ^ b;
}

namespace {

constexpr size_t kDefaultChunk = size_t{1} << 20;
constexpr size_t kMaxRecords = 4096;  // kept ahead of the reader before the chunks wait

size_t read_fd(void* ctx, uint64_t at, uint8_t* dst, size_t n) {
    const ssize_t r = base::pread_retrying(*static_cast<int*>(ctx), dst, n, static_cast<int64_t>(at));
    return r > 0 ? static_cast<size_t>(r) : 0;
}

// The byte after a gzip member header at the file's start, or 0.
uint64_t deflate_start(int fd) {
    uint8_t h[10];
    if (!base::pread_all(fd, h, 10, 0) || h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0)) return 0;
    uint64_t at = 10;
    if (h[3] & 4) {  // extra field
        uint8_t x[2];
        if (!base::pread_all(fd, x, 2, static_cast<int64_t>(at))) return 0;
        at += 2 + (x[0] | x[1] << 8);
    }
    for (int flag : {8, 16}) {  // name, comment: up to a NUL
        if (!(h[3] & flag)) continue;
        uint8_t b[256];
        for (;;) {
            const ssize_t r = base::pread_retrying(fd, b, sizeof b, static_cast<int64_t>(at));
            if (r <= 0) return 0;
            const void* nul = std::memchr(b, 0, static_cast<size_t>(r));
            if (nul) {
                at += static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - b) + 1;
                break;
            }
            at += static_cast<uint64_t>(r);
        }
    }
    if (h[3] & 2) at += 2;  // header CRC
    return at;
}

class Scan final : public ParallelScan {
public:
    Scan(int fd, uint64_t start, uint64_t size, const zio::Parallel& p)
        : fd_(fd), start_(start), size_(size), chunk_(p.chunk ? p.chunk : kDefaultChunk),
          chunks_((size - start + chunk_ - 1) / chunk_), ahead_(p.workers + 1), slots_(chunks_), at_(start * 8) {
        const uint64_t per_slot = std::max<uint64_t>(p.budget / ahead_, 1u << 20);
        hard_out_ = per_slot / 2;  // two bytes a value while markers remain
        soft_out_ = per_slot / 3;
        try {
            for (unsigned i = 0; i < p.workers; ++i) threads_.push_back(base::start_thread([this] { work(); }));
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Scan() override { stop(); }

    uint64_t decoded() const override { return decoded_.load(std::memory_order_relaxed); }

    void take_points(std::vector<ScanPoint>* points) override {
        for (auto& p : points_) points->push_back(std::move(p));
        points_.clear();
    }

    Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) override {
        std::unique_lock<std::mutex> lock(mutex_);
        advance(lock);
        while (!records_.empty() && records_.front().at < at) records_.pop_front();
        if (at + 512 <= out_) {
            if (records_.empty() || records_.front().at != at) return Codec::Scan::fallback;
            std::memcpy(rec, records_.front().bytes, 512);
            records_.pop_front();
            return Codec::Scan::record;
        }
        if (over_ == Over::end && at >= out_) {
            *limit = out_;
            return Codec::Scan::end;
        }
        if (over_ != Over::no) return Codec::Scan::fallback;
        changed_.wait_for(lock, std::chrono::milliseconds(10));
        return Codec::Scan::wait;
    }

private:
    enum class Job { none, redo, running, done };
    enum class Over { no, end, fallback };
    struct Slot {
        Job job = Job::none;
        bool redo = false;  // its decoding started where the data before ended
        uint64_t redo_key = 0;
        bool redo_stored = false;
        std::vector<uint8_t> window;  // for a redo
        Candidate from;
        Result r;
        Output out;
        uint32_t crc_plain = 0;  // of out's plain bytes
    };
    struct Record {
        int64_t at;
        uint8_t bytes[512];
    };

    uint64_t bit_of(uint64_t j) const { return (start_ + std::min<uint64_t>(j * chunk_, size_ - start_)) * 8; }
    uint64_t chunk_of(uint64_t bit) const { return std::min<uint64_t>((bit / 8 - start_) / chunk_, chunks_ - 1); }

    void stop() {
        cancel_.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    void work() {
        Inflater inf;
        int fd = fd_;
        const Source src{read_fd, &fd};
        for (;;) {
            size_t j;
            Slot* s;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !redos_.empty() || (next_ < chunks_ && next_ < low_ + ahead_); });
                if (stop_) return;
                if (!redos_.empty()) {
                    j = redos_.front();
                    redos_.pop_front();
                } else {
                    j = next_++;
                }
                s = &slots_[j];
                s->redo = s->job == Job::redo || j == 0;
                if (j == 0) s->redo_key = start_ * 8, s->redo_stored = false;
                s->job = Job::running;
            }
            Options o;
            o.stop_key = bit_of(j + 1);
            o.soft_out = soft_out_;
            o.hard_out = hard_out_;
            o.cancel = &cancel_;
            try {
                if (s->redo) {
                    o.start_key = s->redo_key;
                    o.start_stored = s->redo_stored;
                    o.window = s->window.data();
                    o.window_len = s->window.size();
                    s->from = {s->redo_key, s->redo_stored};
                    s->r = inf.run(src, o, &s->out);
                } else {
                    o.unknown_window = true;
                    s->r = decode_from_candidate(src, bit_of(j), bit_of(j + 1), inf, o, &s->out, &s->from);
                }
            } catch (const std::bad_alloc&) {
                s->r.end = End::full;
            }
            const size_t plain = s->out.plain.size() - s->out.base;
            s->crc_plain = crc32_gzip_refl(0, s->out.plain.data() + s->out.base, plain);
            decoded_.fetch_add(s->out.size(), std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(mutex_);
            s->job = Job::done;
            if (j < low_) s->out = Output();  // the reader is past it
            changed_.notify_all();
        }
    }

    // Uses the chunks in order while they are there (the lock held but for
    // the work on a chunk no worker touches any longer).
    void advance(std::unique_lock<std::mutex>& lock) {
        while (over_ == Over::no && records_.size() < kMaxRecords) {
            const uint64_t j = chunk_of(at_);
            Slot& s = slots_[j];
            if (s.job != Job::done) return;
            const bool ended = s.r.end == End::limit || s.r.end == End::last;
            const bool fits = ended && s.from.key == at_ && s.from.stored == at_stored_;
            if (!fits) {
                if (s.redo && s.redo_key == at_ && s.redo_stored == at_stored_) {
                    over_ = Over::fallback;  // damage, or a bound passed, from a start that is sure
                    return;
                }
                s.out = Output();
                s.window = window();
                s.redo_key = at_, s.redo_stored = at_stored_;
                s.job = Job::redo;
                redos_.push_back(j);
                changed_.notify_all();
                return;
            }
            lock.unlock();
            const bool ok = use(s);
            lock.lock();
            s.out = Output();
            s.window.clear();
            s.window.shrink_to_fit();
            // The chunks up to where the data now ends are of no more use.
            const uint64_t now = chunk_of(at_);
            for (uint64_t k = low_; k < now; ++k)
                if (slots_[k].job == Job::done) slots_[k].out = Output();
            low_ = std::max<uint64_t>(low_, now);
            next_ = std::max(next_, low_);
            changed_.notify_all();
            if (!ok) over_ = Over::fallback;
        }
    }

    std::vector<uint8_t> window() const {
        return std::vector<uint8_t>(win_.end() - static_cast<std::ptrdiff_t>(std::min(win_.size(), kWindow)), win_.end());
    }

    // Takes a chunk that fits: its bytes, records, CRC, window and point.
    bool use(Slot& s) {
        if (!at_stored_) points_.push_back(ScanPoint{out_, at_, crc_, window()});
        const Output& o = s.out;
        std::vector<uint8_t> bytes(o.marked.size());
        const size_t valid = std::min(win_.size(), kWindow);
        std::vector<uint8_t> w(kWindow);
        std::copy(win_.end() - static_cast<std::ptrdiff_t>(valid), win_.end(), w.end() - static_cast<std::ptrdiff_t>(valid));
        if (!resolve(o.marked.data(), o.marked.size(), w.data(), valid, bytes.data())) return false;
        const uint8_t* plain = o.plain.data() + o.base;
        const size_t plain_n = o.plain.size() - o.base;
        crc_ = crc32_gzip_refl(crc_, bytes.data(), bytes.size());
        crc_ = crc32_combine(crc_, s.crc_plain, plain_n);
        keep_records(bytes.data(), bytes.size());
        keep_records(plain, plain_n);
        // The window: the last 32 KiB of what came before and this.
        std::vector<uint8_t> next(win_.begin(), win_.end());
        next.insert(next.end(), bytes.begin(), bytes.end());
        next.insert(next.end(), plain + plain_n - std::min(plain_n, kWindow), plain + plain_n);
        if (next.size() > kWindow) next.erase(next.begin(), next.end() - static_cast<std::ptrdiff_t>(kWindow));
        win_ = std::move(next);
        at_ = s.r.end_key;
        at_stored_ = s.r.end_stored;
        if (s.r.end != End::last) return true;
        // The trailer: CRC-32 and length; then the file ends, or holds no member.
        const uint64_t t = (at_ + 7) / 8;
        uint8_t tr[11] = {};
        if (!base::pread_all(fd_, tr, 8, static_cast<int64_t>(t))) return false;
        const uint32_t crc = tr[0] | tr[1] << 8 | tr[2] << 16 | static_cast<uint32_t>(tr[3]) << 24;
        const uint32_t len = tr[4] | tr[5] << 8 | tr[6] << 16 | static_cast<uint32_t>(tr[7]) << 24;
        if (crc != crc_ || len != static_cast<uint32_t>(out_)) return false;
        uint8_t m[3] = {};
        const ssize_t r = base::pread_retrying(fd_, m, 3, static_cast<int64_t>(t + 8));
        if (r == 3 && m[0] == 0x1F && m[1] == 0x8B && m[2] == 8) return false;  // another member: the ordinary way
        if (r < 0) return false;
        over_ = Over::end;
        return true;
    }

    // Keeps each tar-marked 512-byte record of the output, in order.
    void keep_records(const uint8_t* p, size_t n) {
        while (n > 0) {
            if (rec_len_ == 0 && out_ % 512 == 0 && n >= 512) {
                if (tar_mark(p, 512)) {
                    records_.push_back(Record{out_, {}});
                    std::memcpy(records_.back().bytes, p, 512);
                }
                p += 512, n -= 512, out_ += 512;
                continue;
            }
            const size_t k = std::min(n, 512 - rec_len_);
            std::memcpy(rec_ + rec_len_, p, k);
            rec_len_ += k, p += k, n -= k, out_ += static_cast<int64_t>(k);
            if (rec_len_ == 512) {
                rec_len_ = 0;
                if (tar_mark(rec_, 512)) {
                    records_.push_back(Record{out_ - 512, {}});
                    std::memcpy(records_.back().bytes, rec_, 512);
                }
            }
        }
    }

    const int fd_;
    const uint64_t start_, size_;  // the deflate data's first byte; the file's size
    const uint64_t chunk_, chunks_;
    const size_t ahead_;
    uint64_t soft_out_ = 0, hard_out_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::deque<size_t> redos_;
    size_t low_ = 0, next_ = 0;
    bool stop_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::thread> threads_;
    // The reader's side (its thread only): where the data used so far ends,
    // its output, CRC, window, the records kept and the points taken.
    uint64_t at_ = 0;
    bool at_stored_ = false;
    int64_t out_ = 0;
    uint32_t crc_ = 0;
    std::vector<uint8_t> win_;
    uint8_t rec_[512];
    size_t rec_len_ = 0;
    std::deque<Record> records_;
    std::vector<ScanPoint> points_;
    Over over_ = Over::no;
};

}  // namespace

std::unique_ptr<ParallelScan> start_parallel_scan(int fd) {
    const zio::Parallel p = zio::parallel_settings();
    if (p.workers == 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    const uint64_t start = deflate_start(fd);
    const uint64_t chunk = p.chunk ? p.chunk : kDefaultChunk;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file of a few chunks for each worker decodes soon enough on one
    // core, and the workers would read most of it at once.
    if (start == 0 || size < start + 4 * (p.workers + 1) * chunk) return nullptr;
    try {
        return std::make_unique<Scan>(fd, start, size, p);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace zcodec::gzip
