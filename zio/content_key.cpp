#include "zio/content_key.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

#define XXH_STATIC_LINKING_ONLY  // XXH3_generateSecret
#include <xxhash.h>

#include "base/io.h"
#include "base/signals.h"
#include "zio/parallel.h"

namespace zio {

namespace {

constexpr size_t kPiece = size_t{1} << 20;
// A piece is read in reads of this size into a buffer that stays in the
// core's own cache: read into a buffer of a whole piece, the bytes went out
// to memory and back, and beside a decoding pass cost its cores about 5 %
// more time.
constexpr size_t kRead = size_t{128} << 10;
constexpr size_t kDerivedSecret = 192;
static_assert(kKeyChunk % kPiece == 0 && kPiece % kRead == 0);

Digest digest_of(XXH128_hash_t h) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    Digest d;
    std::copy(std::begin(c.digest), std::end(c.digest), d.begin());
    return d;
}

}  // namespace

// The state the hashing threads share: chunks are taken in turn by
// whichever thread is free.
struct HashJob {
    // What `held` says when the background thread holds no chunk, and once
    // the calling thread has taken over from it.
    static constexpr size_t kNone = SIZE_MAX, kTaken = SIZE_MAX - 1;

    int fd = -1;
    uint64_t size = 0;
    size_t count = 0;
    std::vector<Digest> hashes;
    std::vector<uint8_t> done;  // per chunk: its hash is in
    std::atomic<size_t> next{0};
    std::atomic<size_t> held{kNone};  // the chunk the background thread is in
    std::atomic<bool> stop{false}, failed{false};

    // For the regular file fd; false when it is none or no room is left.
    bool prepare(int file) {
        struct stat st;
        if (fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        fd = file;
        size = static_cast<uint64_t>(st.st_size);
        count = static_cast<size_t>((size + kKeyChunk - 1) / kKeyChunk);
        try {
            hashes.resize(count);
            done.resize(count);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    size_t left() const { return count - std::min(count, next.load()); }

    enum class Step { done, gave_up, failed };

    // Hashes chunk i into *out, asking give_up (when given) before each
    // piece.
    Step hash(size_t i, uint8_t* buf, const std::function<bool()>* give_up, Digest* out) const {
        XXH3_state_t state;
        XXH3_INITSTATE(&state);
        XXH3_128bits_reset(&state);
        uint64_t at = uint64_t{i} * kKeyChunk;
        const uint64_t end = std::min<uint64_t>(size, at + kKeyChunk);
        while (at < end) {
            if (give_up && (*give_up)()) return Step::gave_up;
            const uint64_t piece_end = std::min<uint64_t>(end, at + kPiece);
            while (at < piece_end) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kRead, piece_end - at));
                if (!base::pread_all(fd, buf, n, static_cast<int64_t>(at))) return Step::failed;
                XXH3_128bits_update(&state, buf, n);
                at += n;
            }
        }
        *out = digest_of(XXH3_128bits_digest(&state));
        return Step::done;
    }

    void put(size_t i, const Digest& d) {
        hashes[i] = d;
        done[i] = 1;
    }

    // Hashes the next chunk, asking poll between its pieces; false when
    // none is left or the hashing is to stop.
    bool one(uint8_t* buf, const std::function<bool()>* poll) {
        if (stop.load(std::memory_order_relaxed)) return false;
        const size_t i = next.fetch_add(1);
        if (i >= count) return false;
        if (done[i]) return true;  // a pass hashed it
        const std::function<bool()> give_up = [this, poll] {
            if (stop.load(std::memory_order_relaxed)) return true;
            if (poll && *poll && (*poll)()) stop = true;
            return stop.load(std::memory_order_relaxed);
        };
        Digest d;
        const Step s = hash(i, buf, &give_up, &d);
        if (s == Step::failed) failed = stop = true;
        if (s != Step::done) return false;
        put(i, d);
        return true;
    }

    // Takes chunks until none is left, on the calling thread (asking poll)
    // and on at most `helpers` threads more; true when it was stopped.
    bool run(size_t helpers, const std::function<bool()>* poll) {
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kRead]);
        // The calling thread takes chunks as well, so one chunk needs no worker.
        helpers = std::min(helpers, left() > 0 ? left() - 1 : 0);
        std::vector<std::thread> threads;
        for (size_t w = 0; w < helpers; ++w) {
            try {
                threads.push_back(base::start_thread([this] { drain(); }));
            } catch (const std::system_error&) {
                break;
            }
        }
        if (buf) {
            while (one(buf.get(), poll)) {
            }
        } else if (threads.empty()) {
            failed = stop = true;
        }
        for (auto& t : threads) t.join();
        return stop && !failed;
    }

    // Takes chunks until none is left (a thread of its own, asking nothing).
    void drain() {
        std::unique_ptr<uint8_t[]> mine(new (std::nothrow) uint8_t[kRead]);
        if (!mine) return;  // the other threads take its share
        while (one(mine.get(), nullptr)) {
        }
    }

    // The background thread: one chunk at a time, each marked as held and
    // given up as soon as the calling thread takes over.
    void background(uint8_t* buf) {
        while (!stop.load(std::memory_order_relaxed)) {
            const size_t i = next.fetch_add(1);
            if (i >= count) return;
            size_t none = kNone;
            if (!held.compare_exchange_strong(none, i)) return;  // taken over: chunk i is the caller's
            const std::function<bool()> give_up = [this, i] {
                return stop.load(std::memory_order_relaxed) || held.load(std::memory_order_relaxed) != i;
            };
            Digest d;
            const Step s = hash(i, buf, &give_up, &d);
            size_t mine = i;
            if (!held.compare_exchange_strong(mine, kNone)) return;  // taken over during it
            if (s == Step::failed) failed = stop = true;
            if (s != Step::done) return;
            put(i, d);
        }
    }

    KeyStatus status(bool stopped, ChunkHashes* out) {
        if (failed) return KeyStatus::failed;
        if (stopped) return KeyStatus::stopped;
        out->size = size;
        out->chunks = std::move(hashes);
        return KeyStatus::ok;
    }
};

namespace {

size_t workers_or(int workers) {
    return workers < 0 ? parallel_settings().workers : static_cast<unsigned>(workers);
}

}  // namespace

KeyStatus hash_chunks(int fd, const std::function<bool()>& poll, ChunkHashes* out, int workers) {
    HashJob job;
    if (!job.prepare(fd)) return KeyStatus::failed;
    const bool stopped = job.run(workers_or(workers), &poll);
    return job.status(stopped, out);
}

ContentKey content_key(const ChunkHashes& chunks, const Secret& secret) {
    uint8_t derived[kDerivedSecret];
    XXH3_generateSecret(derived, sizeof derived, secret.data(), secret.size());
    std::vector<uint8_t> data(8 + chunks.chunks.size() * sizeof(Digest));
    for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(chunks.size >> (8 * i));
    for (size_t i = 0; i < chunks.chunks.size(); ++i)
        std::copy(chunks.chunks[i].begin(), chunks.chunks[i].end(), data.begin() + 8 + i * sizeof(Digest));
    ContentKey key;
    key.size = chunks.size;
    key.hash = digest_of(XXH3_128bits_withSecret(data.data(), data.size(), derived, sizeof derived));
    return key;
}

void KeyFeed::claim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) claimed_ = true;
}

bool KeyFeed::claimed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimed_;
}

void KeyFeed::put(size_t i, const Digest& d) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || !claimed_ || i >= job_->count || job_->done[i]) return;
    job_->put(i, d);
    ++count_;
}

size_t KeyFeed::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

ChunkFeed::ChunkFeed() : state_(XXH3_createState()) {}
ChunkFeed::~ChunkFeed() { XXH3_freeState(state_); }

void ChunkFeed::begin(KeyFeed* feed, uint64_t file_size, size_t i) {
    feed_ = state_ ? feed : nullptr;
    chunk_ = i;
    pos_ = uint64_t{i} * kKeyChunk;
    end_ = std::min<uint64_t>(file_size, pos_ + kKeyChunk);
    if (feed_ && pos_ >= end_) feed_ = nullptr;
    if (feed_) XXH3_128bits_reset(state_);
}

void ChunkFeed::read(uint64_t at, const uint8_t* p, size_t n) {
    if (!feed_ || at + n <= pos_) return;
    if (at > pos_) {
        feed_ = nullptr;  // a gap: the chunk is hashed the ordinary way
        return;
    }
    const size_t m = static_cast<size_t>(std::min<uint64_t>(at + n, end_) - pos_);
    XXH3_128bits_update(state_, p + (pos_ - at), m);
    pos_ += m;
    if (pos_ == end_) {
        feed_->put(chunk_, digest_of(XXH3_128bits_digest(state_)));
        feed_ = nullptr;
    }
}

BackgroundHash::BackgroundHash(int fd, bool start_now) : job_(std::make_unique<HashJob>()) {
    if (!job_->prepare(fd)) {
        job_.reset();
        return;
    }
    feed_ = std::shared_ptr<KeyFeed>(new KeyFeed(job_.get()));
    if (start_now) start();
}

void BackgroundHash::start() {
    if (!job_ || thread_.joinable()) return;
    {
        // The thread and a pass never hash side by side.
        std::lock_guard<std::mutex> lock(feed_->mutex_);
        if (feed_->claimed_) return;
        feed_->closed_ = true;
    }
    try {
        thread_ = base::start_thread([job = job_.get()] {
            // Lowest priority: the pass's workers come first on every core.
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
            std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kRead]);
            if (buf) job->background(buf.get());
        });
    } catch (const std::system_error&) {
    }
}

BackgroundHash::~BackgroundHash() {
    if (feed_) {
        std::lock_guard<std::mutex> lock(feed_->mutex_);
        feed_->closed_ = true;
    }
    if (job_) job_->stop = true;
    if (thread_.joinable()) thread_.join();
}

KeyStatus BackgroundHash::result(ChunkHashes* out) {
    if (!job_) return KeyStatus::failed;
    HashJob& job = *job_;
    {
        // What a pass hashed is in; it puts nothing more.
        std::lock_guard<std::mutex> lock(feed_->mutex_);
        feed_->closed_ = true;
    }
    // What the thread or the pass has not taken yet is hashed now on every core.
    bool stopped = job.run(workers_or(-1), nullptr);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kRead]);
    if (!buf) job.failed = true;
    // The chunk the thread is in is hashed here as well, not waited for: at
    // its priority it may get a core late. The thread gives it up at its
    // next piece.
    const size_t held = job.held.exchange(HashJob::kTaken);
    Digest d;
    HashJob::Step s = HashJob::Step::gave_up;
    if (!job.failed && !stopped && held < job.count) s = job.hash(held, buf.get(), nullptr, &d);
    if (thread_.joinable()) thread_.join();
    if (s == HashJob::Step::done) job.put(held, d);
    if (s == HashJob::Step::failed) job.failed = true;
    // A chunk the thread took just as the calling thread took over.
    for (size_t i = 0; i < job.count && !job.failed && !stopped; ++i) {
        if (job.done[i]) continue;
        s = job.hash(i, buf.get(), nullptr, &d);
        if (s == HashJob::Step::done) job.put(i, d);
        else job.failed = true;
    }
    stopped = stopped || (job.stop && !job.failed);
    const KeyStatus status = job.status(stopped, out);
    job_.reset();
    return status;
}

}  // namespace zio
