// The key an archive's index is found by: its size and a 128-bit hash of
// every byte of the compressed file, made as a tree so that several cores
// can share it.
//
// Each 4 MiB chunk is hashed on its own (XXH3-128); the chunks' hashes,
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
#include <thread>
#include <vector>

namespace zio {

using Secret = std::array<uint8_t, 32>;
using Digest = std::array<uint8_t, 16>;

inline constexpr size_t kKeyChunk = size_t{4} << 20;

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

// hash_chunks beside a decoding pass: started at once on one thread of its
// own at the lowest priority, so that it takes only what the pass's
// workers leave of the cores; result() then hashes the chunks still left,
// and the one the thread is inside (which it gives up at its next piece
// rather than be waited for), on the calling thread and the workers
// parallel_settings() allows. Stopped and joined when destroyed.
class BackgroundHash {
public:
    explicit BackgroundHash(int fd);
    ~BackgroundHash();
    BackgroundHash(const BackgroundHash&) = delete;
    BackgroundHash& operator=(const BackgroundHash&) = delete;
    // The hashes, with or without the thread (when none could be made,
    // the calling thread and the workers take every chunk).
    KeyStatus result(ChunkHashes* out);

private:
    std::unique_ptr<HashJob> job_;
    std::thread thread_;
};

}  // namespace zio
