#include "zio/content_key.h"

#include <sys/stat.h>

#include <algorithm>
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

// The state the hashing threads share: chunks are taken in turn by
// whichever thread is free.
struct Shared {
    int fd;
    uint64_t size;
    size_t count;
    std::vector<Digest>* hashes;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false}, failed{false};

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
        (*hashes)[i] = digest_of(XXH3_128bits_digest(&state));
        return true;
    }
};

}  // namespace

KeyStatus hash_chunks(int fd, const std::function<bool()>& poll, ChunkHashes* out, int workers) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return KeyStatus::failed;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPiece]);
    if (!buf) return KeyStatus::failed;
    ChunkHashes result;
    result.size = static_cast<uint64_t>(st.st_size);
    Shared shared;
    shared.fd = fd;
    shared.size = result.size;
    shared.count = static_cast<size_t>((result.size + kKeyChunk - 1) / kKeyChunk);
    try {
        result.chunks.resize(shared.count);
    } catch (const std::bad_alloc&) {
        return KeyStatus::failed;
    }
    shared.hashes = &result.chunks;

    // The calling thread takes chunks as well, so one chunk needs no worker.
    const size_t helpers = std::min<size_t>(workers < 0 ? parallel_settings().workers : static_cast<unsigned>(workers),
                                            shared.count > 0 ? shared.count - 1 : 0);
    std::vector<std::thread> threads;
    for (size_t w = 0; w < helpers; ++w) {
        try {
            threads.push_back(base::start_thread([&shared] {
                std::unique_ptr<uint8_t[]> mine(new (std::nothrow) uint8_t[kPiece]);
                if (!mine) return;  // the other threads take its share
                while (shared.one(mine.get(), nullptr)) {
                }
            }));
        } catch (const std::system_error&) {
            break;
        }
    }
    bool stopped = false;
    while (shared.one(buf.get(), &poll)) {
    }
    if (shared.stop && !shared.failed) stopped = true;
    for (auto& t : threads) t.join();
    if (shared.failed) return KeyStatus::failed;
    if (stopped) return KeyStatus::stopped;
    *out = std::move(result);
    return KeyStatus::ok;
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

BackgroundHash::BackgroundHash(int fd) {
    try {
        thread_ = base::start_thread([this, fd] {
            std::function<bool()> poll = [this] { return stop_.load(std::memory_order_relaxed); };
            status_ = hash_chunks(fd, poll, &hashes_, 0);  // this thread alone: the pass has the other cores
        });
    } catch (const std::system_error&) {
    }
}

BackgroundHash::~BackgroundHash() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

KeyStatus BackgroundHash::result(ChunkHashes* out) {
    if (thread_.joinable()) thread_.join();
    if (status_ == KeyStatus::ok) *out = hashes_;
    return status_;
}

}  // namespace zio
