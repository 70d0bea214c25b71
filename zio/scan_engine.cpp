// The header scan's engine. Workers take the units of the window (the
// `ahead` units from the reader's on) as it has room, and start first the
// oldest one when no unit before it is being decoded (the reader waits for
// it), otherwise the oldest or, where the format asks, the one with the
// most input, so that long units do not start last and hold up the end.
// Each decodes with its own decoder into a small buffer, and keeps per
// unit: every 512-byte record aligned on the output that carries a tar
// mark, where the run of zero records that reaches the end of what it
// decoded begins (the zeros that end an archive are served without a
// fallback, which would decode the last unit again), the bytes before the
// unit's first record boundary and after its last (a record that crosses
// into the next unit is put together from them), and how the unit ended.
// What the reader has passed is freed.
//
// Memory: a decoder touches its dictionary as it decodes, up to the size
// it stated. The oldest unit being decoded always goes on (the reader
// waits for it, or for one not started before it, which the next worker
// free starts); any other grows only while its dictionary touched, with
// the whole of those before it and the parts touched of those after, stays
// within the budget. The records a unit keeps are bounded too: past
// kMaxKept its worker waits for the reader to take them, and the units
// after the reader's wait once all together keep kKeptPerWorker per
// worker, so that a unit of very many headers is scanned at the reader's
// pace, never given up.
#include "zio/scan_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signals.h"
#include "zio/tar_record.h"

namespace zio::scan {
namespace {

constexpr size_t kOut = 64 * 1024;
// Records kept per unit at most (4 MiB; a block of real files holds a
// few thousand headers), and per worker by all the units together.
constexpr size_t kMaxKept = 8192;
constexpr size_t kKeptPerWorker = 8192;

class Scan final : public Engine {
public:
    Scan(std::unique_ptr<UnitSource> source, Options o)
        : source_(std::move(source)), o_(std::move(o)), workers_(std::max(1u, o_.workers)) {
        try {
            for (unsigned i = 0; i < workers_; ++i)
                threads_.push_back(base::start_thread([this] { work(); }));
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
        // The units the reader passes over must have decoded whole.
        while (!slots_.empty() && slots_.front()->unit.out + slots_.front()->unit.size <= at) {
            Slot& s = *slots_.front();
            if (s.state == State::running) return wait(lock);
            if (s.state == State::bad) return damage(s, limit);
            if (s.state == State::failed) return Codec::Scan::fallback;
            if (o_.passed) {
                try {
                    o_.passed(s.unit);
                } catch (const std::bad_alloc&) {
                }
            }
            kept_ -= s.records.size();
            slots_.pop_front();
            changed_.notify_all();
        }
        if (slots_.empty()) {
            if (source_ended_ == UnitSource::Next::unit) return wait(lock);
            if (source_ended_ == UnitSource::Next::stop) return Codec::Scan::fallback;
            *limit = end_;
            return Codec::Scan::end;
        }
        if (at % 512 != 0) return Codec::Scan::fallback;
        Slot& s = *slots_.front();
        const Unit& b = s.unit;
        // What lies before at is never asked again.
        size_t dropped = 0;
        while (!s.records.empty() && s.records.front().at < at) {
            s.records.pop_front();
            ++dropped;
        }
        if (dropped > 0) {
            kept_ -= dropped;
            changed_.notify_all();
        }
        const int64_t need = at - b.out + 512;
        if (need <= b.size) {
            if (s.done < need) return s.state == State::running ? wait(lock) : Codec::Scan::fallback;
            if (!s.records.empty() && s.records.front().at == at) {
                std::memcpy(rec, s.records.front().bytes, 512);
                return Codec::Scan::record;
            }
            if (s.zero_from >= 0 && at >= s.zero_from && at + 512 <= s.zero_to) {
                std::memset(rec, 0, 512);
                return Codec::Scan::record;
            }
            return Codec::Scan::fallback;
        }
        // The record crosses into the next unit.
        if (s.state == State::running) return wait(lock);
        if (s.state != State::ok || s.tail_at != at) return Codec::Scan::fallback;
        if (slots_.size() < 2)
            return source_ended_ == UnitSource::Next::unit ? wait(lock) : Codec::Scan::fallback;
        const Slot& s2 = *slots_[1];
        const int64_t need2 = at + 512 - s2.unit.out;
        if (need2 > s2.unit.size) return Codec::Scan::fallback;
        if (s2.done < need2) return s2.state == State::running ? wait(lock) : Codec::Scan::fallback;
        if (need2 > static_cast<int64_t>(s2.head_len)) return Codec::Scan::fallback;
        std::memcpy(rec, s.tail, s.tail_len);
        std::memcpy(rec + s.tail_len, s2.head, static_cast<size_t>(need2));
        return tar_mark(rec, 512) || zero_record(rec) ? Codec::Scan::record : Codec::Scan::fallback;
    }

private:
    enum class State { running, ok, bad, failed };
    struct Record {
        int64_t at;
        uint8_t bytes[512];
    };
    // What the reader may learn of a unit. The worker publishes under the
    // mutex after each buffer of output.
    struct Slot {
        Unit unit;
        State state = State::running;
        int64_t done = 0;             // output decoded (for bad: up to the damage)
        std::deque<Record> records;   // in output order, from the reader's position on
        uint8_t head[512], tail[512];  // before the first record boundary, after the last
        size_t head_len = 0, tail_len = 0;
        int64_t tail_at = -1;  // output position of tail[0], once the unit is ok
        bool started = false;  // a worker decodes it
        // The whole records from zero_from up to zero_to (where the unit's
        // whole records decoded so far end) are zeros; zero_from -1: none.
        int64_t zero_from = -1, zero_to = -1;
        uint64_t memory = 0;   // what its decoder touches at most
        uint64_t touched = 0;  // of it, the part decoded into so far
    };

    Codec::Scan damage(const Slot& s, int64_t* limit) {
        if (!o_.damage_ends_data) return Codec::Scan::fallback;
        *limit = s.unit.out + s.done;
        return Codec::Scan::broken;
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

    // Whether the unit of s may touch grow more bytes of its dictionary and
    // keep more records: the units before it count with their whole
    // dictionaries (they go first), it and those after it with what they
    // have touched.
    bool may_go(const Slot* s, uint64_t grow) const {
        if (s->records.size() >= kMaxKept) return false;
        uint64_t held = 0;
        bool oldest = true;
        for (const auto& p : slots_) {
            if (p->state != State::running || !p->started) continue;
            if (p.get() == s) {
                if (oldest) return true;
                break;
            }
            held += p->memory;
            oldest = false;
        }
        if (s != slots_.front().get() && kept_ >= kKeptPerWorker * workers_) return false;
        if (grow == 0) return true;
        bool from = false;  // s itself and those after it
        for (const auto& p : slots_) {
            from = from || p.get() == s;
            if (from && p->state == State::running) held += p->touched;
        }
        return held + grow <= o_.budget;
    }

    void work() {
        std::unique_ptr<UnitDecoder> dec;
        std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kOut]);
        try {
            dec = source_->decoder();
        } catch (const std::bad_alloc&) {
        }
        if (!dec || !out) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The reader, finding units no one decodes, would wait: make
            // it give up once no worker is left.
            if (++lost_ == workers_) failed_all_ = true;
            changed_.notify_all();
            return;
        }
        for (;;) {
            Slot* s = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || window_open() || (s = pick()) != nullptr; });
                if (stop_) return;
                if (!s) ++taking_;
                else s->started = true;
            }
            if (!s) {
                take_units();
                continue;
            }
            const State end = decode(*dec, s, out.get());
            dec->close();
            std::lock_guard<std::mutex> lock(mutex_);
            s->state = end;
            s->touched = 0;
            changed_.notify_all();
        }
    }

    // With mutex_ held: whether the source may give units the window has
    // room for.
    bool window_open() const {
        return source_ended_ == UnitSource::Next::unit && slots_.size() + taking_ < o_.ahead;
    }

    // With mutex_ held: the unit to decode next (see longest_first).
    Slot* pick() const {
        bool before = false;
        Slot* best = nullptr;
        for (const auto& p : slots_) {
            if (p->state != State::running) continue;
            if (p->started) {
                before = true;
                continue;
            }
            if (!before || !o_.longest_first) return p.get();
            if (!best || p->unit.in_end - p->unit.in > best->unit.in_end - best->unit.in) best = p.get();
        }
        return best;
    }

    // Takes units from the source into the window (this worker counted in
    // taking_), not yet started. The source is walked one call at a time,
    // in order, outside the lock the reader and the other workers take (it
    // may read the file).
    void take_units() {
        std::lock_guard<std::mutex> take(take_mutex_);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (source_ended_ != UnitSource::Next::unit || slots_.size() + taking_ > o_.ahead) break;
            }
            auto n = UnitSource::Next::stop;
            std::unique_ptr<Slot> slot;
            try {
                slot = std::make_unique<Slot>();
                n = source_->next(&slot->unit);
            } catch (const std::bad_alloc&) {
                n = UnitSource::Next::stop;  // the units taken so far are served
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (n == UnitSource::Next::unit) {
                end_ = slot->unit.out + slot->unit.size;
                try {
                    slots_.push_back(std::move(slot));
                } catch (const std::bad_alloc&) {
                    n = UnitSource::Next::stop;
                }
            }
            if (n != UnitSource::Next::unit) source_ended_ = n;
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --taking_;
        changed_.notify_all();
    }

    // Decodes the unit of s; returns how it ended.
    State decode(UnitDecoder& dec, Slot* s, uint8_t* out) {
        const Unit& b = s->unit;
        uint64_t memory = 0;
        Step step = dec.open(b, &memory);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s->memory = memory;
        }
        // Output positions relative to the unit.
        const int64_t first = std::min<int64_t>(((b.out + 511) & ~int64_t{511}) - b.out, b.size);
        int64_t done = 0;
        uint8_t rec[512];
        size_t rec_len = 0;
        uint8_t head[512];
        size_t head_len = 0;
        int64_t zero_from = -1;  // where the zero records up to done begin, in the unit
        std::vector<Record> found;
        // The whole record r at `at` in the unit: kept when it carries a
        // mark, and the run of zero records followed.
        auto look = [&](const uint8_t* r, int64_t at) {
            if (tar_mark(r, 512)) {
                found.push_back(Record{b.out + at, {}});
                std::memcpy(found.back().bytes, r, 512);
                zero_from = -1;
            } else if (!zero_record(r)) {
                zero_from = -1;
            } else if (zero_from < 0) {
                zero_from = at;
            }
        };
        while (step == Step::more) {
            const uint64_t grow = std::min<uint64_t>(kOut, memory - std::min<uint64_t>(memory, static_cast<uint64_t>(done)));
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || may_go(s, grow); });
                if (stop_) return State::failed;
                s->touched += grow;
            }
            size_t n = 0;
            step = dec.decode(out, kOut, &n);
            if (done + static_cast<int64_t>(n) > b.size) {
                step = Step::bad;  // more than the unit holds
                n = static_cast<size_t>(b.size - done);
            }
            decoded_.fetch_add(n, std::memory_order_relaxed);
            // The records in this buffer.
            const uint8_t* p = out;
            while (n > 0) {
                size_t m;
                if (done < first) {
                    m = std::min<size_t>(n, static_cast<size_t>(first - done));
                    std::memcpy(head + head_len, p, m);
                    head_len += m;
                } else if (rec_len == 0 && n >= 512) {
                    // A whole record in the buffer: looked at where it is.
                    m = 512;
                    look(p, done);
                } else {
                    m = std::min(n, 512 - rec_len);
                    std::memcpy(rec + rec_len, p, m);
                    rec_len += m;
                    if (rec_len == 512) {
                        rec_len = 0;
                        look(rec, done + static_cast<int64_t>(m) - 512);
                    }
                }
                p += m;
                n -= m;
                done += static_cast<int64_t>(m);
            }
            if (step == Step::end && done != b.size) step = Step::bad;
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                s->records.insert(s->records.end(), found.begin(), found.end());
                kept_ += found.size();
            } catch (const std::bad_alloc&) {
                step = Step::failed;
            }
            found.clear();
            std::memcpy(s->head, head, head_len);
            s->head_len = head_len;
            s->done = done;
            s->zero_from = zero_from < 0 ? -1 : b.out + zero_from;
            s->zero_to = b.out + done - static_cast<int64_t>(rec_len);
            if (step == Step::end) {
                if (first == b.size) {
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
        switch (step) {
        case Step::end: return State::ok;
        case Step::bad: return State::bad;
        default: return State::failed;
        }
    }

    std::unique_ptr<UnitSource> source_;
    const Options o_;
    const unsigned workers_;
    std::mutex take_mutex_;  // held while the source is asked for the next unit
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Slot>> slots_;  // from the reader's unit on, in order
    // unit: the source may give more; else how it ended.
    UnitSource::Next source_ended_ = UnitSource::Next::unit;
    int64_t end_ = 0;   // output position where the last unit taken ends
    size_t kept_ = 0;   // records kept by all the units together
    unsigned taking_ = 0;  // workers asking the source for a unit
    unsigned lost_ = 0;  // workers that could not start
    bool stop_ = false;
    bool failed_all_ = false;
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<Engine> start_engine(std::unique_ptr<UnitSource> source, Options options) {
    return std::make_unique<Scan>(std::move(source), std::move(options));
}

}  // namespace zio::scan
