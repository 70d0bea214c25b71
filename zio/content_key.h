// The key an archive's index is found by: its size and a 128-bit hash of
// every byte of the compressed file, made as a tree so that several cores
// can share it.
//
// Each 1 MiB chunk is hashed on its own (XXH3-128); the chunks' hashes,
// in order, after the size, are hashed once more under a key derived from
// the cache's secret, so that nobody without the cache can aim a collision
// at a given index. Nothing about the file's name or times goes in: a
// copied or moved archive has the same key, an archive with any byte
// changed has another.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct XXH3_state_s;  // the hash library's streaming state

namespace zio {

using Secret = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, 16>;

inline constexpr size_t kKeyChunk = size_t{1} << 20;

struct ContentKey {
    uint64_t size = 0;
    Digest hash{};
    bool operator==(const ContentKey&) const = default;
};

// What the workers compute: the file's size and each chunk's hash.
struct ChunkHashes {
    uint64_t size = 0;
    std::vector<Digest> chunks;
    bool operator==(const ChunkHashes&) const = default;
};

enum class KeyStatus { ok, stopped, failed };

// Hashes every chunk of the regular file fd, on `workers` threads besides
// the calling one (-1: as many as parallel_settings() allows); the calling
// thread asks poll (when given) between pieces of at most 1 MiB: true
// stops the hashing (stopped). failed: not a regular file, a read error,
// or the file ended before its size.
KeyStatus hash_chunks(int fd, const std::function<bool()>& poll, ChunkHashes* out, int workers = -1);

// The key made from the chunks' hashes under the secret.
ContentKey content_key(const ChunkHashes& chunks, const Secret& secret);

// The chunks' hashing job that threads share (defined with hash_chunks).
struct HashJob;

// Chunks a decoding pass hashes itself, from the bytes it reads anyway: a
// pass whose readers each read chunks whole, in order, claims the feed
// before it reads and gives it each chunk's hash (ChunkFeed); the key's
// hashing then takes only the chunks left.
class KeyFeed {
public:
    // Refused once the thread of the key's own hashes.
    void claim();
    bool claimed() const;
    // Chunk i's hash, made from its bytes; nothing once the hashing's
    // result was asked.
    void put(size_t i, const Digest& d);
    // Chunks put so far.
    size_t count() const;

private:
    friend class BackgroundHash;
    explicit KeyFeed(HashJob* job) : job_(job) {}
    HashJob* job_;
    mutable std::mutex mutex_;
    bool claimed_ = false, closed_ = false;
    size_t count_ = 0;
};

// One chunk hashed from the reads of a reader that goes through it in
// order (reads may overlap, start before it or run past it): the part of
// each read that goes on from what was hashed is hashed; once its last
// byte is in, its hash goes to the feed. A read that leaves a gap ends it.
class ChunkFeed {
public:
    ChunkFeed();
    ~ChunkFeed();
    ChunkFeed(const ChunkFeed&) = delete;
    ChunkFeed& operator=(const ChunkFeed&) = delete;
    // Starts chunk i of a file of file_size bytes.
    void begin(KeyFeed* feed, uint64_t file_size, size_t i);
    void read(uint64_t at, const uint8_t* p, size_t n);
    // Nothing more of this chunk.
    void end() { feed_ = nullptr; }

private:
    ::XXH3_state_s* state_;
    KeyFeed* feed_ = nullptr;
    size_t chunk_ = 0;
    uint64_t pos_ = 0, end_ = 0;
};

// hash_chunks beside a decoding pass. Either the pass hashes chunks itself
// (it claims feed() before it reads), or, when none does, a thread of its
// own hashes them at the lowest priority, so that it takes only what the
// pass's workers leave of the cores. result() then hashes the chunks still
// left, and the one the thread is inside (which it gives up at its next
// piece rather than be waited for), on the calling thread and the workers
// parallel_settings() allows. Stopped and joined when destroyed.
class BackgroundHash {
public:
    // start: the thread at once; else start() when no pass claims the feed.
    explicit BackgroundHash(int fd, bool start = true);
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;
    // The feed a pass may claim; nullptr when the file can't be hashed.
    const std::shared_ptr<KeyFeed>& feed() const { return feed_; }
    // The thread, unless the feed was claimed or it runs already.
    void start();
    // The hashes, with or without the thread or the feed (when neither
    // hashed any, the calling thread and the workers take every chunk).
    KeyStatus result(ChunkHashes* out);

private:
    std::unique_ptr<HashJob> job_;
    std::shared_ptr<KeyFeed> feed_;
    std::thread thread_;
};

}  // namespace zio
