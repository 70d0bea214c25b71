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
#include "zio/gzip_member.h"

namespace zio::gzip {

using namespace zio::inflate;

namespace {

constexpr size_t kDefaultChunk = size_t{1} << 20;
// A worker decodes at about half the speed of the sequential decoder, less
// while markers remain: with fewer workers the sequential pass is as fast.
constexpr unsigned kMinWorkers = 4;
constexpr size_t kMaxRecords = 4096;  // kept ahead of the reader before the chunks wait

size_t read_fd(void* ctx, uint64_t at, uint8_t* dst, size_t n) {
    const ssize_t r = base::pread_retrying(*static_cast<int*>(ctx), dst, n, static_cast<int64_t>(at));
    return r > 0 ? static_cast<size_t>(r) : 0;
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
            // Each worker's decoder is held here, not on the worker's stack,
            // so that it is reachable while the scan lives.
            for (unsigned i = 0; i < p.workers; ++i) inflaters_.push_back(std::make_unique<Inflater>());
            for (unsigned i = 0; i < p.workers; ++i) {
                Inflater* inf = inflaters_[i].get();
                threads_.push_back(base::start_thread([this, inf] { work(*inf); }));
            }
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
        accept();
        consume(lock);
        accept();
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
    // A chunk's decoding, by the worker that took it.
    struct Slot {
        Job job = Job::none;
        bool redo = false;  // it started where the data before ended
        uint64_t redo_key = 0;
        bool redo_stored = false;
        std::vector<uint8_t> window;  // for a redo
        Candidate from;
        Result r;
        Output out;
        uint32_t crc_plain = 0;  // of out's plain bytes
    };
    // A decoding used, in output order: its markers replaced, CRC taken and
    // records cut by a worker (post), then taken in by the reader's side.
    struct Piece {
        size_t slot;
        Output out;
        std::vector<uint8_t> window;  // the one before it
        int64_t out_at;
        uint64_t key;
        bool point, last;
        uint32_t crc_plain;
        enum { queued, running, done } post = queued;
        bool ok = false;
        uint32_t crc = 0;
        std::unique_ptr<Cut> cut;
    };

    uint64_t bit_of(uint64_t j) const { return (start_ + std::min<uint64_t>(j * chunk_, size_ - start_)) * 8; }
    uint64_t chunk_of(uint64_t bit) const { return std::min<uint64_t>((bit / 8 - start_) / chunk_, chunks_ - 1); }
    // The oldest chunk whose output is still held or awaited.
    size_t low() const { return pieces_.empty() ? chunk_of(at_) : pieces_.front()->slot; }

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

    // Output buffers are kept for the next chunks, under the lock: a fresh
    // one for each chunk would be mapped, faulted in and unmapped each time,
    // by every worker at once.
    void give_back(Output* o) {
        if (pool_.size() < ahead_ && o->marked.capacity() + o->plain.capacity() > 0) pool_.push_back(std::move(*o));
        *o = Output();
    }

    Piece* queued_piece() {
        for (auto& p : pieces_)
            if (p->post == Piece::queued) return p.get();
        return nullptr;
    }

    void work(Inflater& inf) {
        int fd = fd_;
        const Source src{read_fd, &fd};
        for (;;) {
            size_t j = 0;
            Slot* s = nullptr;
            Piece* piece = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] {
                    return stop_ || queued_piece() || !redos_.empty() || (next_ < chunks_ && next_ < low() + ahead_);
                });
                if (stop_) return;
                if ((piece = queued_piece())) {
                    piece->post = Piece::running;
                } else {
                    if (!redos_.empty()) {
                        j = redos_.front();
                        redos_.pop_front();
                    } else {
                        j = next_++;
                    }
                    s = &slots_[j];
                    if (!pool_.empty() && s->out.marked.capacity() + s->out.plain.capacity() == 0) {
                        s->out = std::move(pool_.back());
                        pool_.pop_back();
                    }
                    s->redo = s->job == Job::redo || j == 0;
                    if (s->job != Job::redo && j == 0) s->redo_key = start_ * 8, s->redo_stored = false;
                    s->job = Job::running;
                }
            }
            if (piece) {
                post(piece);
                std::lock_guard<std::mutex> lock(mutex_);
                give_back(&piece->out);
                piece->post = Piece::done;
                changed_.notify_all();
                continue;
            }
            decode(inf, src, j, s);
            std::lock_guard<std::mutex> lock(mutex_);
            s->job = Job::done;
            if (j < low()) give_back(&s->out);  // the reader is past it
            accept();  // at once: the reader's thread may be slow to run on a busy machine
            changed_.notify_all();
        }
    }

    void decode(Inflater& inf, const Source& src, size_t j, Slot* s) {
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
        s->crc_plain = crc32_gzip_refl(0, s->out.plain.data() + s->out.base, s->out.plain.size() - s->out.base);
        decoded_.fetch_add(s->out.size(), std::memory_order_relaxed);
    }

    // A worker's part of a piece: markers replaced in place (byte i over
    // the value 2i that has been read), the CRC, the records.
    static void post(Piece* p) {
        Output& o = p->out;
        std::vector<uint8_t> w(kWindow);
        const size_t valid = std::min(p->window.size(), kWindow);
        std::copy(p->window.end() - static_cast<std::ptrdiff_t>(valid), p->window.end(), w.end() - static_cast<std::ptrdiff_t>(valid));
        auto* bytes = reinterpret_cast<uint8_t*>(o.marked.data());
        const size_t m = o.marked.size();
        p->ok = resolve(o.marked.data(), m, w.data(), valid, bytes);
        if (!p->ok) return;
        const size_t plain = o.plain.size() - o.base;
        p->crc = crc32_combine(crc32_gzip_refl(0, bytes, m), p->crc_plain, plain);
        try {
            p->cut = std::make_unique<Cut>(p->out_at);
            p->cut->feed(bytes, m);
            p->cut->feed(o.plain.data() + o.base, plain);
        } catch (const std::bad_alloc&) {
            p->ok = false;
        }
        // The records are all the reader needs; the caller gives o back.
    }

    // Uses the chunks in order while their decodings are there: a chunk
    // whose decoding started where the data so far ended becomes a piece,
    // any other is decoded again from there.
    void accept() {
        while (!accept_over_) {
            const uint64_t j = chunk_of(at_);
            Slot& s = slots_[j];
            if (pieces_.size() >= ahead_) return;
            // A chunk already used, that the data ended inside of: decoded again.
            const bool used = s.job == Job::none && j < next_;
            if (s.job != Job::done && !used) return;
            const bool ended = s.r.end == End::limit || s.r.end == End::last;
            if (used || !ended || s.from.key != at_ || s.from.stored != at_stored_) {
                if (!used && s.redo && s.redo_key == at_ && s.redo_stored == at_stored_) {
                    accept_over_ = true;  // damage, or a bound passed, from a start that is sure
                    return;
                }
                give_back(&s.out);
                s.window = win_;
                s.redo_key = at_, s.redo_stored = at_stored_;
                s.job = Job::redo;
                redos_.push_back(j);
                changed_.notify_all();
                return;
            }
            auto p = std::make_unique<Piece>();
            p->slot = j;
            p->window = win_;
            p->out_at = accepted_out_;
            p->key = at_;
            p->point = !at_stored_;
            p->last = s.r.end == End::last;
            p->crc_plain = s.crc_plain;
            if (!next_window(s.out)) {
                accept_over_ = true;
                return;
            }
            accepted_out_ += static_cast<int64_t>(s.out.size());
            p->out = std::move(s.out);
            s.job = Job::none;
            s.window.clear();
            at_ = s.r.end_key;
            at_stored_ = s.r.end_stored;
            pieces_.push_back(std::move(p));
            if (pieces_.back()->last) accept_over_ = true;
            // The chunks the data now passes over are of no more use.
            const size_t now = chunk_of(at_);
            for (size_t k = j + 1; k < now; ++k)
                if (slots_[k].job == Job::done) give_back(&slots_[k].out);
            next_ = std::max(next_, now);
            changed_.notify_all();
        }
    }

    // The window after o: its last 32 KiB, the markers among them replaced.
    bool next_window(const Output& o) {
        const size_t plain = o.plain.size() - o.base, m = o.marked.size();
        std::vector<uint8_t> next;
        const size_t from_marked = std::min(m, kWindow - std::min(plain, kWindow));
        const size_t from_old = std::min(win_.size(), kWindow - std::min(kWindow, plain + from_marked));
        next.insert(next.end(), win_.end() - static_cast<std::ptrdiff_t>(from_old), win_.end());
        std::vector<uint8_t> w(kWindow);
        const size_t valid = std::min(win_.size(), kWindow);
        std::copy(win_.end() - static_cast<std::ptrdiff_t>(valid), win_.end(), w.end() - static_cast<std::ptrdiff_t>(valid));
        next.resize(from_old + from_marked);
        if (!resolve(o.marked.data() + m - from_marked, from_marked, w.data(), valid, next.data() + from_old)) return false;
        const uint8_t* pl = o.plain.data() + o.base;
        next.insert(next.end(), pl + plain - std::min(plain, kWindow), pl + plain);
        win_ = std::move(next);
        return true;
    }

    // Takes in the pieces whose post is done, in order: CRC, records, points,
    // and at the member's end its trailer.
    void consume(std::unique_lock<std::mutex>& lock) {
        while (over_ == Over::no && records_.size() < kMaxRecords) {
            if (pieces_.empty()) {
                if (accept_over_) over_ = Over::fallback;
                return;
            }
            Piece& p = *pieces_.front();
            if (p.post != Piece::done) return;
            if (!p.ok) {
                over_ = Over::fallback;
                return;
            }
            lock.unlock();
            if (p.point) points_.push_back(ScanPoint{out_, p.key, crc_, p.window});
            const Cut& c = *p.cut;
            const int64_t size = c.pos - p.out_at;
            crc_ = crc32_combine(crc_, p.crc, static_cast<uint64_t>(size));
            // The record that crosses into this piece, then its own.
            std::memcpy(rec_ + rec_len_, c.head, c.head_len);
            rec_len_ += c.head_len;
            if (rec_len_ == 512) {
                rec_len_ = 0;
                if (tar_mark(rec_, 512)) records_.push_back(record(p.out_at + static_cast<int64_t>(c.head_len) - 512, rec_));
            }
            if (c.head_len == c.first) {
                for (const Record& r : c.records) records_.push_back(r);
                std::memcpy(rec_, c.tail, c.tail_len);
                rec_len_ = c.tail_len;
            }
            out_ += size;
            const bool last = p.last;
            lock.lock();
            pieces_.pop_front();
            changed_.notify_all();
            if (last) over_ = trailer_ok() ? Over::end : Over::fallback;
        }
    }

    static Record record(int64_t at, const uint8_t* p) {
        Record r{at, {}};
        std::memcpy(r.bytes, p, 512);
        return r;
    }

    // The member's CRC-32 and length as decoded, and no member after it.
    bool trailer_ok() {
        const uint64_t t = (at_ + 7) / 8;
        uint8_t tr[8];
        if (!base::pread_all(fd_, tr, 8, static_cast<int64_t>(t))) return false;
        const uint32_t crc = tr[0] | tr[1] << 8 | tr[2] << 16 | static_cast<uint32_t>(tr[3]) << 24;
        const uint32_t len = tr[4] | tr[5] << 8 | tr[6] << 16 | static_cast<uint32_t>(tr[7]) << 24;
        if (crc != crc_ || len != static_cast<uint32_t>(out_)) return false;
        uint8_t m[3] = {};
        const ssize_t r = base::pread_retrying(fd_, m, 3, static_cast<int64_t>(t + 8));
        return r >= 0 && !(r == 3 && m[0] == 0x1F && m[1] == 0x8B && m[2] == 8);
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
    std::vector<Output> pool_;
    size_t next_ = 0;  // the next chunk a worker looks for a start in
    bool stop_ = false;
    std::atomic<bool> cancel_{false};
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::unique_ptr<Inflater>> inflaters_;
    std::vector<std::thread> threads_;
    // Under the lock, by any thread: where the data used so far
    // ends (a key), the output up to there and the window before it.
    uint64_t at_ = 0;
    bool at_stored_ = false;
    int64_t accepted_out_ = 0;
    std::vector<uint8_t> win_;
    bool accept_over_ = false;
    std::deque<std::unique_ptr<Piece>> pieces_;
    // The reader's thread only: the output taken in, its CRC, the record
    // that crosses into the next piece, the records kept, the points taken.
    int64_t out_ = 0;
    uint32_t crc_ = 0;
    uint8_t rec_[512];
    size_t rec_len_ = 0;
    std::deque<Record> records_;
    std::vector<ScanPoint> points_;
    Over over_ = Over::no;
};

}  // namespace

std::unique_ptr<ParallelScan> start_parallel_scan(int fd) {
    const zio::Parallel p = zio::parallel_settings();
    if (p.workers < kMinWorkers) return nullptr;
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

}  // namespace zio::gzip
