#include "zio/block_ahead.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "base/signals.h"

namespace zio::ahead {
namespace {

// A unit's bytes are kept in pieces of this size, each given back as soon
// as the reader has taken it, so that the budget frees as it reads.
constexpr size_t kPiece = size_t{1} << 20;
// Pieces the oldest unit holds untaken at most beyond the budget.
constexpr size_t kOldestPieces = 2;
// A worker's decoding step: the reader's chunk size, so that damage meets
// the decoder at the same point of its output as in a sequential pass.
constexpr size_t kStep = 64 * 1024;
// How long the reader waits for bytes before it lets its caller poll.
constexpr auto kWait = std::chrono::milliseconds(5);

}  // namespace

Pipeline::Pipeline(std::unique_ptr<Source> source, size_t first, unsigned workers, uint64_t budget)
    : source_(std::move(source)),
      workers_(std::max(1u, workers)),
      budget_(budget),
      ahead_(2 * size_t{workers_} + 2),
      next_(first) {
    for (unsigned i = 0; i < workers_; ++i) {
        try {
            threads_.push_back(base::start_thread([this] { work(); }));
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;
            std::lock_guard<std::mutex> hold(m_);
            lost_ += workers_ - i;  // fewer workers than asked for
            break;
        }
    }
}

Pipeline::~Pipeline() {
    {
        std::lock_guard<std::mutex> hold(m_);
        stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
}

uint64_t Pipeline::decoded() const {
    std::lock_guard<std::mutex> hold(m_);
    return decoded_;
}

uint64_t Pipeline::dropped() const {
    std::lock_guard<std::mutex> hold(m_);
    return dropped_;
}

Pipeline::Pieces Pipeline::pieces() const {
    std::lock_guard<std::mutex> hold(m_);
    return Pieces{mapped_.load(std::memory_order_relaxed), most_mapped_, made_};
}

void Pipeline::Unmap::operator()(uint8_t* p) const {
    munmap(p, kPiece);
    mapped->fetch_sub(kPiece, std::memory_order_relaxed);
}

void Pipeline::spare(Piece& p) {
    try {
        spare_.push_back(std::move(p));
    } catch (const std::bad_alloc&) {
        p.reset();
    }
}

Pipeline::Piece Pipeline::take_piece(std::unique_lock<std::mutex>& lock) {
    if (!spare_.empty()) {
        Piece p = std::move(spare_.back());
        spare_.pop_back();
        return p;
    }
    lock.unlock();
    void* p = mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    lock.lock();
    if (p == MAP_FAILED) return Piece(nullptr, Unmap{&mapped_});
    const uint64_t now = mapped_.fetch_add(kPiece, std::memory_order_relaxed) + kPiece;
    most_mapped_ = std::max(most_mapped_, now);
    made_ += kPiece;
    return Piece(static_cast<uint8_t*>(p), Unmap{&mapped_});
}

void Pipeline::drop_front() {
    Slot& s = *slots_.front();
    // Its worker is done with its pieces once it has ended: they are filled
    // again (a unit still being decoded gives them back when it stops).
    if (s.state != State::running) {
        while (s.freed < s.pieces.size()) spare(s.pieces[s.freed++]);
    }
    reserved_ -= s.reserve + s.memory;
    s.reserve = s.memory = 0;
    s.cancelled = true;
    if (s.state != State::bad) dropped_ += static_cast<uint64_t>(s.done - s.taken);
    slots_.pop_front();
    // The last unit read: the pieces go back to the system.
    if (slots_.empty() && next_ >= source_->count()) spare_.clear();
    work_cv_.notify_all();
}

void Pipeline::drop_all_before(size_t k) {
    while (!slots_.empty() && slots_.front()->index < k) drop_front();
    if (!slots_.empty() && slots_.front()->index > k)
        while (!slots_.empty()) drop_front();  // back before what is held: start over
    if (slots_.empty() && next_ != k) {
        next_ = k;
        work_cv_.notify_all();
    }
}

void Pipeline::start_at(size_t k) {
    std::lock_guard<std::mutex> hold(m_);
    drop_all_before(k);
    // Unit k read again from its start: the bytes taken of it are gone.
    if (!slots_.empty() && slots_.front()->taken > 0) {
        while (!slots_.empty()) drop_front();
        next_ = k;
        work_cv_.notify_all();
    }
}

Pipeline::Got Pipeline::read(size_t k, uint8_t* dst, size_t n, size_t* got, Tail* tail) {
    *got = 0;
    std::unique_lock<std::mutex> lock(m_);
    if (lost_ >= workers_) return Got::yours;
    if (slots_.empty() || slots_.front()->index != k) drop_all_before(k);
    for (int round = 0; round < 2; ++round) {
        if (!slots_.empty()) {
            Slot& s = *slots_.front();
            if (s.taken < s.done) {
                while (*got < n && s.taken < s.done) {
                    const auto piece = static_cast<size_t>(s.taken / static_cast<int64_t>(kPiece));
                    const auto off = static_cast<size_t>(s.taken % static_cast<int64_t>(kPiece));
                    const size_t m = std::min({n - *got, static_cast<size_t>(s.done - s.taken), kPiece - off});
                    std::memcpy(dst + *got, s.pieces[piece].get() + off, m);
                    *got += m;
                    s.taken += static_cast<int64_t>(m);
                }
                // Pieces wholly taken go back, and the budget with them; the
                // worker writes past them.
                bool freed = false;
                while (static_cast<int64_t>((s.freed + 1) * kPiece) <= s.taken) {
                    spare(s.pieces[s.freed++]);
                    const uint64_t back = std::min<uint64_t>(s.reserve, kPiece);
                    s.reserve -= back;
                    reserved_ -= back;
                    freed = true;
                }
                if (freed) work_cv_.notify_all();
                return Got::bytes;
            }
            const State st = s.state;
            if (st != State::running) {
                if (st == State::ended) *tail = s.tail;
                drop_front();
                return st == State::ended ? Got::end : st == State::bad ? Got::bad : Got::yours;
            }
        }
        if (round == 0) reader_cv_.wait_for(lock, kWait);
        if (lost_ >= workers_) return Got::yours;
    }
    return Got::wait;
}

bool Pipeline::hold(std::unique_lock<std::mutex>& lock, const SlotPtr& s, uint64_t grow, uint64_t Slot::*field) {
    // The oldest goes on beyond the budget (the reader waits for it), but
    // with a few pieces untaken at most, so that a reader slower than its
    // decoding holds it back rather than the memory.
    s->waiting = true;
    work_cv_.wait(lock, [&] {
        const bool oldest = slots_.front() == s &&
                            (field == &Slot::memory || s->pieces.size() - s->freed < kOldestPieces);
        return stop_ || s->cancelled || oldest || (reserved_ + grow <= budget_ && !older_waits(s->index));
    });
    s->waiting = false;
    work_cv_.notify_all();
    if (stop_ || s->cancelled) return false;
    reserved_ += grow;
    (*s).*field += grow;
    return true;
}

bool Pipeline::older_waits(size_t index) const {
    for (const SlotPtr& o : slots_) {
        if (o->index >= index) return false;
        if (o->waiting || !o->placed) return true;
    }
    return false;
}

void Pipeline::work() {
    std::unique_ptr<scan::UnitDecoder> dec;
    try {
        dec = source_->decoder();
    } catch (const std::bad_alloc&) {
    }
    std::unique_lock<std::mutex> lock(m_);
    if (!dec) {
        // The reader, finding units no one decodes, would wait: it decodes
        // them itself once no worker is left.
        ++lost_;
        reader_cv_.notify_all();
        return;
    }
    for (;;) {
        work_cv_.wait(lock, [&] {
            return stop_ || (next_ < source_->count() && slots_.size() < ahead_ &&
                             (slots_.empty() || (reserved_ + kPiece <= budget_ && !older_waits(next_))));
        });
        if (stop_) return;
        SlotPtr s;
        try {
            s = std::make_shared<Slot>();
            s->index = next_;
            s->unit = source_->unit(next_);
            slots_.push_back(s);
        } catch (const std::bad_alloc&) {
            ++lost_;
            reader_cv_.notify_all();
            return;
        }
        ++next_;
        // Too big for the budget on its own: decoded as by one decoder.
        const bool too_big = static_cast<uint64_t>(std::max<int64_t>(s->unit.size, 0)) > budget_;
        lock.unlock();
        const State end = too_big ? State::yours : decode(*dec, s);
        dec->close();  // what the decoder held is given back before the budget counts it free
        lock.lock();
        s->placed = true;
        reserved_ -= s->memory;
        s->memory = 0;
        if (!s->cancelled) s->state = end;
        work_cv_.notify_all();
        reader_cv_.notify_all();
    }
}

// Decodes the unit of s into its pieces, publishing each step's bytes;
// returns how it ended (the tail taken), the lock not held.
Pipeline::State Pipeline::decode(scan::UnitDecoder& dec, const SlotPtr& s) {
    uint64_t memory = 0;
    scan::Step step = dec.open(s->unit, &memory);
    std::unique_lock<std::mutex> lock(m_);
    if (step == scan::Step::more && static_cast<uint64_t>(std::max<int64_t>(s->unit.size, 0)) + memory > budget_)
        return State::yours;  // too big for the budget on its own: decoded as by one decoder
    if (step == scan::Step::more && !hold(lock, s, memory, &Slot::memory)) return State::failed;
    // A unit of known size holds the budget for all its bytes before it
    // starts: one that stopped halfway for budget would keep its decoder
    // and pieces idle while the reader waits for the oldest alone.
    // The oldest, short of budget for them, holds its pieces one by one.
    const auto whole = static_cast<uint64_t>(std::max<int64_t>(s->unit.size, 0) + kPiece - 1) / kPiece * kPiece;
    if (step == scan::Step::more && whole > 0) {
        s->waiting = true;
        work_cv_.wait(lock, [&] {
            return stop_ || s->cancelled || slots_.front() == s ||
                   (reserved_ + whole <= budget_ && !older_waits(s->index));
        });
        s->waiting = false;
        work_cv_.notify_all();
        if (stop_ || s->cancelled) return State::failed;
        if (reserved_ + whole <= budget_) {
            reserved_ += whole;
            s->reserve += whole;
        }
    }
    s->placed = true;
    work_cv_.notify_all();
    uint8_t* piece = nullptr;
    while (step == scan::Step::more) {
        const auto off = static_cast<size_t>(s->done % static_cast<int64_t>(kPiece));
        if (off == 0) {
            if (s->reserve < kPiece * (s->pieces.size() + 1 - s->freed) && !hold(lock, s, kPiece, &Slot::reserve))
                return State::failed;
            Piece p = take_piece(lock);
            if (!p) return State::failed;
            piece = p.get();
            try {
                s->pieces.push_back(std::move(p));
            } catch (const std::bad_alloc&) {
                return State::failed;
            }
        }
        if (s->cancelled || stop_) return State::failed;
        lock.unlock();
        size_t got = 0;
        step = dec.decode(piece + off, std::min(kStep, kPiece - off), &got);
        lock.lock();
        if (s->cancelled) return State::failed;
        s->done += static_cast<int64_t>(got);
        decoded_ += got;
        if (got > 0 && s == slots_.front()) reader_cv_.notify_all();
    }
    if (step == scan::Step::end) s->tail = source_->tail(dec);
    return step == scan::Step::end ? State::ended : step == scan::Step::bad ? State::bad : State::failed;
}

}  // namespace zio::ahead
