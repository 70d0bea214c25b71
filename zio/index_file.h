// The index file of a compressed archive: what a complete first pass
// learned, so that the next open is served without decoding.
//
// It holds the 512-byte header records the pass served, at their decoded
// offsets; how the reading ended; and the access points, each in a form
// that needs no decoder library's internal state and can be checked field
// by field. On disk: a short envelope (magic, version, the body's size,
// the size of its tail stored as it is); the body but that tail as one
// zstd frame; the tail; and an HMAC-SHA-256 of everything before it under
// the cache's secret. The tail is the access points (after their count):
// a gzip point's window is decoded archive content, which compresses only
// about 2x and would take most of the save's time. The tag is checked
// before anything else is looked at; then every count, offset and size, so
// that no index, however made, can lead a reader outside its archive or
// into an allocation without bound.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zio/content_key.h"

namespace zio {

inline constexpr uint32_t kIndexVersion = 2;
inline constexpr size_t kIndexRecord = 512;
inline constexpr size_t kIndexWindow = 32768;
// The largest body an index may have, decompressed.
inline constexpr uint64_t kIndexBodyLimit = uint64_t{256} << 20;
// The access points of an index take at most this share of its archive's
// compressed size (1 / kPointShare): 2 %.
inline constexpr uint64_t kPointShare = 50;

enum class IndexFormat : uint8_t { gzip = 1, bzip2 = 2, xz = 3, zstd = 4 };

// How the reading the index was made from ended.
enum class IndexEnd : uint8_t {
    data_end = 1,  // the data ended cleanly at end_at
    damage = 2,    // the data broke at end_at
    record = 3,    // the reading ended at the record at end_at (a NUL
                   // record, or one the catalogue refused)
};

struct HeaderRecord {
    int64_t at = 0;  // decoded offset, a multiple of 512
    std::array<uint8_t, kIndexRecord> bytes{};
};

// A deflate block start: resumed by priming the bits before the byte at
// bit / 8 and setting the window as the dictionary.
struct GzipPoint {
    int64_t out = 0;
    int64_t bit = 0;              // file bit offset of the block's first bit
    uint32_t crc = 0;             // CRC-32 of the member's output before out
    uint32_t isize = 0;           // the member's output before out, modulo 2^32
    std::vector<uint8_t> window;  // the output just before out, at most 32 KiB
};

// A bzip2 block: its mark's bit offset, the stream's combined CRC of the
// blocks before it, and the stream's block size level (1-9).
struct Bzip2Point {
    int64_t out = 0;
    int64_t bit = 0;
    uint32_t combined = 0;
    uint8_t level = 0;
};

// An xz block or a zstd frame, at its file offset. check: the xz stream's
// check type (0-15); 0 for zstd.
struct BlockStart {
    int64_t out = 0;
    int64_t in = 0;
    uint8_t check = 0;
};

struct Index {
    IndexFormat format = IndexFormat::gzip;
    ContentKey key;
    IndexEnd end = IndexEnd::data_end;
    int64_t end_at = 0;
    int64_t decoded = 0;  // decoded bytes the reading covered
    std::vector<HeaderRecord> records;  // in offset order
    std::vector<GzipPoint> gzip;        // the points of the format, in output order
    std::vector<Bzip2Point> bzip2;
    std::vector<BlockStart> blocks;     // xz and zstd
};

// Bytes the access points take in an index body.
uint64_t point_bytes(const Index& index);
// Drops every other access point until they take at most bound bytes.
void thin_points(Index* index, uint64_t bound);

// An index file in pieces, in file order, so that it is written without a
// copy of its windows: bytes of its own (the envelope, the frame, the
// points' fields, the tag) and, between them, the windows of the index it
// was made from, which must outlive it. No pieces: it could not be made.
struct IndexPieces {
    std::unique_ptr<uint8_t[]> own;
    std::vector<std::span<const uint8_t>> pieces;
    std::vector<uint8_t> joined() const;
};

// The file for an index, its points thinned to the share of the archive's
// size (in place, for the pieces); empty when it can't be made (out of
// memory, too large).
IndexPieces encode_index_pieces(Index& index, const Secret& secret);
std::vector<uint8_t> encode_index(Index index, const Secret& secret);
// The index in a file, when its tag is right under the secret and every
// field passes its check for an archive of this key and format.
std::optional<Index> decode_index(std::span<const uint8_t> file, const ContentKey& key, IndexFormat format,
                                  const Secret& secret);

// The envelope around a body, for the tests and the fuzz target: the body
// but its last stored bytes compressed, those stored as they are, and the
// tag made (empty when stored exceeds the body); and the tag alone, of
// bytes before it.
std::vector<uint8_t> seal_index_body(std::span<const uint8_t> body, const Secret& secret, size_t stored = 0);
std::array<uint8_t, 32> index_tag(std::span<const uint8_t> bytes, const Secret& secret);
// The body of an index, uncompressed (what seal_index_body takes).
std::vector<uint8_t> index_body(const Index& index);

}  // namespace zio
