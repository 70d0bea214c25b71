#include "zio/content_key.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
constexpr size_t kDerivedSecret = 192;
static_assert(kKeyChunk % kPiece == 0);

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
    int fd = -1;
    uint64_t size = 0;
    size_t count = 0;
    std::vector<Digest> hashes;
    std::atomic<size_t> next{0};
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
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    size_t left() const { return count - std::min(count, next.load()); }

    // Hashes the next chunk, asking poll between its pieces; false when
    // none is left or the hashing is to stop.
    bool one(uint8_t* buf, const std::function<bool()>* poll) {
        if (stop.load(std::memory_order_relaxed)) return false;
        size_t i = next.fetch_add(1);
        if (i >= count) return false;
        XXH3_state_t state;
        XXH3_INITSTATE(&state);
        XXH3_128bits_reset(&state);
        uint64_t at = uint64_t{i} * kKeyChunk;
        uint64_t end = std::min<uint64_t>(size, at + kKeyChunk);
        while (at < end) {
            if (stop.load(std::memory_order_relaxed)) return false;
            if (poll && *poll && (*poll)()) {
                stop = true;
                return false;
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, end - at));
            if (!base::pread_all(fd, buf, n, static_cast<int64_t>(at))) {
                failed = true;
                stop = true;
                return false;
            }
            XXH3_128bits_update(&state, buf, n);
            at += n;
        }
        hashes[i] = digest_of(XXH3_128bits_digest(&state));
        return true;
    }

    // Takes chunks until none is left, on the calling thread (asking poll)
    // and on at most `helpers` threads more; true when it was stopped.
    bool run(size_t helpers, const std::function<bool()>* poll) {
        std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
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
        std::unique_ptr<uint8_t[]> mine(new (std::nothrow) uint8_t[kPiece]);
        if (!mine) return;  // the other threads take its share
        while (one(mine.get(), nullptr)) {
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

BackgroundHash::BackgroundHash(int fd) : job_(std::make_unique<HashJob>()) {
    if (!job_->prepare(fd)) {
        job_.reset();
        return;
    }
    try {
        thread_ = base::start_thread([job = job_.get()] {
            // Lowest priority: the pass's workers come first on every core.
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
            job->drain();
        });
    } catch (const std::system_error&) {
    }
}

BackgroundHash::~BackgroundHash() {
    if (job_) job_->stop = true;
    if (thread_.joinable()) thread_.join();
}

KeyStatus BackgroundHash::result(ChunkHashes* out) {
    if (!job_) return KeyStatus::failed;
    // What the thread has not taken yet is hashed now on every core.
    const bool stopped = job_->run(workers_or(-1), nullptr);
    if (thread_.joinable()) thread_.join();
    KeyStatus s = job_->status(stopped, out);
    job_.reset();
    return s;
}

}  // namespace zio
