#include "zio/readahead.h"

#include <chrono>
#include <new>
#include <system_error>

#include "base/signals.h"

namespace zio {

namespace {

// How often a reader waiting for the worker polls its hook.
constexpr auto kPollEvery = std::chrono::milliseconds(5);

}  // namespace

ReadAhead::ReadAhead(Codec* codec, ZHook own, size_t chunk, size_t bytes)
    : codec_(codec), chunk_(chunk), slots_(std::max<size_t>(2, bytes / chunk)), own_(own) {}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> hold(m_);
        quit_ = true;
        stop_ = true;
    }
    worker_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    give_back();
}

bool ReadAhead::worker_poll(void* self) {
    auto* r = static_cast<ReadAhead*>(self);
    std::unique_lock<std::mutex> lock(r->m_);
    const uint64_t step = ++r->steps_;
    if (r->waiting_ && r->ready_.empty()) {
        // The reader waits with nothing to take (a stretch that decodes to
        // no bytes): it polls its own hook for this step before the next,
        // as often as a sequential pass would.
        r->reader_cv_.notify_one();
        r->worker_cv_.wait(lock, [&] { return r->polled_ >= step || !r->waiting_ || r->stop_asked(); });
    }
    return r->stop_asked();
}

bool ReadAhead::resume() {
    std::unique_lock<std::mutex> lock(m_);
    if (running_ || finished_) return true;
    told_ = Told{codec_->point_memory(), codec_->point_count(), codec_->scan_decoded()};
    codec_->set_hook(ZHook{worker_poll, this});
    stop_ = false;
    if (!thread_.joinable()) {
        try {
            thread_ = base::start_thread([this] { work(); });
        } catch (const std::system_error&) {
            give_back();
            return false;
        }
    }
    running_ = true;
    worker_cv_.notify_one();
    return true;
}

void ReadAhead::pause() {
    std::unique_lock<std::mutex> lock(m_);
    if (running_) {
        stop_ = true;
        worker_cv_.notify_one();
        reader_cv_.wait(lock, [this] { return !running_; });
        stop_ = false;
    }
    give_back();
}

ReadAhead::Take ReadAhead::take(Chunk* into, const ZHook& hook) {
    std::unique_lock<std::mutex> lock(m_);
    waiting_ = true;
    auto done = [&](Take t) {
        waiting_ = false;
        // The worker may wait for this reader's poll, or for room.
        if (!worker_idle_ || free_.size() >= kBatch || ready_.size() < kBatch) worker_cv_.notify_one();
        return t;
    };
    for (;;) {
        if (!ready_.empty()) {
            Chunk& c = ready_.front();
            queued_ -= c.len;
            free_.push_back(std::move(into->buf));
            *into = std::move(c);
            ready_.pop_front();
            return done(Take::chunk);
        }
        if (!running_) {
            give_back();
            return done(Take::none);
        }
        // Woken for a batch of chunks (not for each), for a step of the
        // worker's codec that gave no bytes yet, or by the end; the hook is
        // polled at least every few milliseconds.
        reader_cv_.wait_for(lock, kPollEvery, [&] { return ready_.size() >= kBatch || !running_ || steps_ > polled_; });
        if (!ready_.empty() || !running_) continue;
        const uint64_t step = steps_;
        if (hook.poll) {
            // The hook may draw the screen and ask for the stream's figures.
            lock.unlock();
            const bool stop = hook.poll(hook.ctx);
            lock.lock();
            if (stop) {
                polled_ = step;
                return done(Take::stopped);
            }
        }
        polled_ = step;
        worker_cv_.notify_one();
    }
}

uint64_t ReadAhead::drop() {
    std::lock_guard<std::mutex> hold(m_);
    const uint64_t n = queued_;
    for (Chunk& c : ready_) free_.push_back(std::move(c.buf));
    ready_.clear();
    queued_ = 0;
    finished_ = false;
    give_back();
    return n;
}

bool ReadAhead::holds() const {
    std::lock_guard<std::mutex> hold(m_);
    return running_ || !ready_.empty();
}

bool ReadAhead::running() const {
    std::lock_guard<std::mutex> hold(m_);
    return running_;
}

uint64_t ReadAhead::queued() const {
    std::lock_guard<std::mutex> hold(m_);
    return queued_;
}

ReadAhead::Told ReadAhead::told() const {
    std::lock_guard<std::mutex> hold(m_);
    return told_;
}

void ReadAhead::work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        worker_idle_ = true;
        worker_cv_.wait(lock, [this] {
            return quit_ || (running_ && (stop_asked() || !free_.empty() || made_ + 1 < slots_));
        });
        worker_idle_ = false;
        if (quit_) return;
        if (stop_asked()) {
            running_ = false;
            reader_cv_.notify_one();
            continue;
        }
        std::unique_ptr<uint8_t[]> buf;
        if (!free_.empty()) {
            buf = std::move(free_.back());
            free_.pop_back();
        } else {
            buf.reset(new (std::nothrow) uint8_t[chunk_]);
            if (!buf) {
                // No room for a chunk: the reader decodes on by itself.
                running_ = false;
                reader_cv_.notify_one();
                continue;
            }
            ++made_;
        }
        lock.unlock();
        size_t got = 0;
        Status s;
        try {
            s = codec_->decode(buf.get(), chunk_, &got);
        } catch (const std::bad_alloc&) {
            s = Status::error;
        }
        const Told t{codec_->point_memory(), codec_->point_count(), codec_->scan_decoded()};
        lock.lock();
        told_ = t;
        const bool ours = s == Status::stopped && stop_asked();
        if (ours && got == 0) {
            free_.push_back(std::move(buf));
        } else if (s == Status::stopped && !ours) {
            // A stop the reader's hook asked of the codec before it was
            // handed over (it may answer it at its next step): passed on
            // as the reader would have met it, and the worker waits.
            queued_ += got;
            ready_.push_back(Chunk{std::move(buf), got, s});
            running_ = false;
        } else {
            // Our stop leaves the codec where it is: the bytes so far are a
            // chunk of their own, and decoding goes on after them.
            if (s == Status::stopped) s = Status::ok;
            queued_ += got;
            ready_.push_back(Chunk{std::move(buf), got, s});
            if (s != Status::ok || got == 0) {
                finished_ = true;
                running_ = false;
            }
        }
        if (!running_ || (waiting_ && ready_.size() >= kBatch)) reader_cv_.notify_one();
    }
}

}  // namespace zio
