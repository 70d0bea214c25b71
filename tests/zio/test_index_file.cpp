// The index file: what is written reads back field for field; a file
// changed anywhere without the secret is ignored; and one whose keyed hash
// is right (made here with the secret) is still refused by the field
// checks wherever a count, offset or size is out of its bounds.
#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zio/index_file.h"

namespace {

using zio::Index;
using zio::IndexFormat;

const zio::Secret kSecret = [] {
    zio::Secret s;
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 37 + 1);
    return s;
}();

zio::ContentKey key() {
    zio::ContentKey k;
    k.size = 10'000'000;  // 2 %: 200 000 bytes of points
    for (size_t i = 0; i < k.hash.size(); ++i) k.hash[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}

zio::HeaderRecord record(int64_t at, char fill) {
    zio::HeaderRecord r;
    r.at = at;
    r.bytes.fill(static_cast<uint8_t>(fill));
    return r;
}

// A small index of each format: three records, two or three points.
Index sample(IndexFormat f) {
    Index ix;
    ix.format = f;
    ix.key = key();
    ix.end = zio::IndexEnd::damage;
    ix.decoded = ix.end_at = 5'000'000;
    ix.records = {record(0, 'a'), record(2048, 'b'), record(4'000'256, 'c')};
    switch (f) {
    case IndexFormat::gzip:
        ix.gzip.push_back({1'000'000, 80'001, 0x12345678, 1'000'000, std::vector<uint8_t>(zio::kIndexWindow, 'w')});
        ix.gzip.push_back({3'000'000, 2'400'003, 0x9ABCDEF0, 500, std::vector<uint8_t>(100, 'v')});
        break;
    case IndexFormat::bzip2:
        ix.bzip2 = {{900'000, 100'007, 0xCAFEBABE, 9}, {1'800'000, 200'013, 0xDEADBEEF, 9}};
        break;
    case IndexFormat::xz:
        ix.blocks = {{0, 12, 4}, {1'000'000, 300'000, 4}, {2'000'000, 600'000, 10}};
        break;
    case IndexFormat::zstd:
        ix.blocks = {{0, 0, 0}, {2'500'000, 700'000, 0}};
        break;
    }
    return ix;
}

const IndexFormat kFormats[] = {IndexFormat::gzip, IndexFormat::bzip2, IndexFormat::xz, IndexFormat::zstd};

std::optional<Index> decode(const std::vector<uint8_t>& file, IndexFormat f) {
    return zio::decode_index(file, key(), f, kSecret);
}

TEST(IndexFile, ReadsBackFieldForFieldInEveryFormat) {
    for (IndexFormat f : kFormats) {
        const Index ix = sample(f);
        auto got = decode(zio::encode_index(ix, kSecret), f);
        ASSERT_TRUE(got) << int(f);
        // The body written again from what was read is the same body.
        EXPECT_EQ(zio::index_body(*got), zio::index_body(ix)) << int(f);
        EXPECT_EQ(got->records.size(), 3u);
        EXPECT_EQ(got->records[2].at, 4'000'256);
        EXPECT_EQ(got->records[1].bytes[511], 'b');
        EXPECT_EQ(got->end, zio::IndexEnd::damage);
        EXPECT_EQ(got->end_at, 5'000'000);
        EXPECT_EQ(got->gzip.size() + got->bzip2.size() + got->blocks.size(),
                  ix.gzip.size() + ix.bzip2.size() + ix.blocks.size());
    }
}

TEST(IndexFile, AnotherArchiveFormatOrSecretFindsNothing) {
    const auto file = zio::encode_index(sample(IndexFormat::xz), kSecret);
    zio::ContentKey other = key();
    other.hash[15] ^= 1;
    EXPECT_FALSE(zio::decode_index(file, other, IndexFormat::xz, kSecret));
    other = key();
    other.size += 1;
    EXPECT_FALSE(zio::decode_index(file, other, IndexFormat::xz, kSecret));
    EXPECT_FALSE(decode(file, IndexFormat::zstd));
    zio::Secret wrong = kSecret;
    wrong[0] ^= 1;
    EXPECT_FALSE(zio::decode_index(file, key(), IndexFormat::xz, wrong));
    EXPECT_TRUE(decode(file, IndexFormat::xz));
}

// Changed without the secret: every bit flipped, every length cut short.
TEST(IndexFile, AnyByteChangedOrCutWithoutTheSecretIsIgnored) {
    for (IndexFormat f : {IndexFormat::gzip, IndexFormat::bzip2}) {
        const auto file = zio::encode_index(sample(f), kSecret);
        ASSERT_TRUE(decode(file, f));
        for (size_t i = 0; i < file.size(); ++i) {
            auto bad = file;
            bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
            EXPECT_FALSE(decode(bad, f)) << "bit flipped in byte " << i;
        }
        for (size_t n = 0; n < file.size(); ++n)
            EXPECT_FALSE(decode(std::vector<uint8_t>(file.begin(), file.begin() + n), f)) << "cut at " << n;
        auto longer = file;
        longer.push_back(0);
        EXPECT_FALSE(decode(longer, f));
    }
}

void put(std::vector<uint8_t>& b, size_t at, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// Where fields sit in a body: after the format, the key, the end.
constexpr size_t kRecordCount = 1 + 8 + 16 + 1 + 8 + 8;
size_t point_count_at(const Index& ix) { return kRecordCount + 4 + ix.records.size() * (8 + 512); }

// A valid keyed hash over a body a case has spoiled: what rejects it is
// the field checks.
TEST(IndexFile, FieldChecksRejectWhatTheKeyedHashLetsThrough) {
    struct Case {
        const char* what;
        IndexFormat format;
        std::function<void(Index&)> change;                             // before the body is made
        std::function<void(const Index&, std::vector<uint8_t>&)> patch;  // after
    };
    auto none = [](Index&) {};
    auto no_patch = [](const Index&, std::vector<uint8_t>&) {};
    const Case cases[] = {
        {"a huge record count", IndexFormat::xz, none,
         [](const Index&, std::vector<uint8_t>& b) { put(b, kRecordCount, 0xFFFFFFFF, 4); }},
        {"one record more than there are", IndexFormat::xz, none,
         [](const Index&, std::vector<uint8_t>& b) { put(b, kRecordCount, 4, 4); }},
        {"a huge point count", IndexFormat::gzip, none,
         [](const Index& ix, std::vector<uint8_t>& b) { put(b, point_count_at(ix), 0xFFFFFFFF, 4); }},
        {"a point count one short", IndexFormat::zstd, none,
         [](const Index& ix, std::vector<uint8_t>& b) { put(b, point_count_at(ix), 1, 4); }},
        {"a byte after the points", IndexFormat::bzip2, none, [](const Index&, std::vector<uint8_t>& b) { b.push_back(0); }},
        {"an unknown end", IndexFormat::xz, none, [](const Index&, std::vector<uint8_t>& b) { b[25] = 4; }},
        {"a body of another format", IndexFormat::xz, [](Index& ix) { ix.format = IndexFormat::zstd; }, no_patch},
        {"a record off the 512-byte grid", IndexFormat::xz, [](Index& ix) { ix.records[1].at = 2000; }, no_patch},
        {"records out of order", IndexFormat::xz, [](Index& ix) { ix.records[1].at = 0; }, no_patch},
        {"a record past the decoded end", IndexFormat::xz, [](Index& ix) { ix.records[2].at = 4'999'680; }, no_patch},
        {"a clean end before the decoded end", IndexFormat::xz, [](Index& ix) { ix.end = zio::IndexEnd::data_end, ix.end_at -= 512; }, no_patch},
        {"an end past the decoded end", IndexFormat::xz, [](Index& ix) { ix.end_at += 1; }, no_patch},
        {"an end at a record not held", IndexFormat::xz, [](Index& ix) { ix.end = zio::IndexEnd::record, ix.end_at = 1024; }, no_patch},
        {"a decoded size near 2^63", IndexFormat::xz, [](Index& ix) { ix.decoded = ix.end_at = INT64_MAX; }, no_patch},
        {"a point past the decoded end", IndexFormat::xz, [](Index& ix) { ix.blocks[2].out = 5'000'001; }, no_patch},
        {"points out of order", IndexFormat::zstd, [](Index& ix) { ix.blocks[1].out = 0; }, no_patch},
        {"file offsets out of order", IndexFormat::xz, [](Index& ix) { ix.blocks[2].in = 300'000; }, no_patch},
        {"a block start past the archive", IndexFormat::xz, [](Index& ix) { ix.blocks[2].in = 10'000'000; }, no_patch},
        {"a bit offset past the archive", IndexFormat::bzip2, [](Index& ix) { ix.bzip2[1].bit = 80'000'000; }, no_patch},
        {"a negative bit offset", IndexFormat::gzip, [](Index& ix) { ix.gzip[0].bit = -1; }, no_patch},
        {"a window over 32 KiB", IndexFormat::gzip, [](Index& ix) { ix.gzip[1].window.resize(zio::kIndexWindow + 1); }, no_patch},
        {"a window longer than the output before it", IndexFormat::gzip,
         [](Index& ix) { ix.gzip[0].out = 100, ix.gzip[0].window.resize(101); }, no_patch},
        {"a bzip2 level 0", IndexFormat::bzip2, [](Index& ix) { ix.bzip2[0].level = 0; }, no_patch},
        {"a bzip2 level 10", IndexFormat::bzip2, [](Index& ix) { ix.bzip2[0].level = 10; }, no_patch},
        {"an xz check type 16", IndexFormat::xz, [](Index& ix) { ix.blocks[0].check = 16; }, no_patch},
        {"a zstd point with a check", IndexFormat::zstd, [](Index& ix) { ix.blocks[0].check = 1; }, no_patch},
        {"points over 2 % of the archive", IndexFormat::gzip,
         [](Index& ix) {
             for (int i = 0; i < 6; ++i)
                 ix.gzip.push_back({4'000'000 + i, 5'000'000 + i, 0, 0, std::vector<uint8_t>(zio::kIndexWindow)});
         },
         no_patch},
    };
    for (const Case& c : cases) {
        Index ix = sample(c.format);
        auto plain = zio::seal_index_body(zio::index_body(ix), kSecret);
        ASSERT_TRUE(decode(plain, c.format)) << "unchanged, for " << c.what;
        c.change(ix);
        auto body = zio::index_body(ix);
        c.patch(ix, body);
        // Whether the field lies in the frame or in the stored part.
        EXPECT_FALSE(decode(zio::seal_index_body(body, kSecret), c.format)) << c.what;
        EXPECT_FALSE(decode(zio::seal_index_body(body, kSecret, body.size()), c.format)) << c.what << ", all stored";
    }
}

// Envelope: magic (8), version (4), body size (8), stored size (8).
constexpr size_t kBodySizeAt = 12, kStoredAt = 20, kEnvelope = 28;

uint64_t get(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint64_t x = 0;
    for (int i = 0; i < bytes; ++i) x |= uint64_t{b[at + i]} << (8 * i);
    return x;
}

// Any tail of the body stored as it is: it stands as it is at the file's
// end before the tag, the rest is the frame, and the body reads back.
TEST(IndexFile, ReadsBackWhateverTailIsStored) {
    const auto body = zio::index_body(sample(IndexFormat::gzip));
    for (size_t stored : {size_t{0}, size_t{1}, body.size() / 2, body.size() - 1, body.size()}) {
        const auto file = zio::seal_index_body(body, kSecret, stored);
        auto got = decode(file, IndexFormat::gzip);
        ASSERT_TRUE(got) << stored;
        EXPECT_EQ(zio::index_body(*got), body) << stored;
        ASSERT_GE(file.size(), kEnvelope + stored + 32);
        EXPECT_EQ(get(file, kBodySizeAt, 8), body.size());
        EXPECT_EQ(get(file, kStoredAt, 8), stored);
        EXPECT_TRUE(std::equal(body.end() - stored, body.end(), file.end() - 32 - stored)) << stored;
        const size_t frame = file.size() - kEnvelope - stored - 32;
        EXPECT_EQ(ZSTD_getFrameContentSize(file.data() + kEnvelope, frame), body.size() - stored) << stored;
    }
    EXPECT_TRUE(zio::seal_index_body(body, kSecret, body.size() + 1).empty());
}

// What is saved stores the points (after their count) as they are, and
// compresses the rest.
TEST(IndexFile, SavedFileStoresThePointsAsTheyAre) {
    for (IndexFormat f : kFormats) {
        const Index ix = sample(f);
        const auto file = zio::encode_index(ix, kSecret);
        const auto body = zio::index_body(ix);
        const uint64_t points = zio::point_bytes(ix);
        ASSERT_GT(file.size(), kEnvelope + 32) << int(f);
        EXPECT_EQ(get(file, kStoredAt, 8), points) << int(f);
        EXPECT_TRUE(std::equal(body.end() - points, body.end(), file.end() - 32 - points)) << int(f);
        // The 512-byte records of one byte each compress to far less.
        EXPECT_LT(file.size(), kEnvelope + points + 32 + 200) << int(f);
        // Written straight from the index, it is the body sealed so.
        EXPECT_EQ(file, zio::seal_index_body(body, kSecret, static_cast<size_t>(points))) << int(f);
    }
}

// The envelope's own fields, each with the tag made right again, on a file
// of frame and stored part.
TEST(IndexFile, EnvelopeChecksRejectWhatTheKeyedHashLetsThrough) {
    const Index ix = sample(IndexFormat::xz);
    const auto body = zio::index_body(ix);
    const size_t stored = static_cast<size_t>(zio::point_bytes(ix));
    const auto good = zio::seal_index_body(body, kSecret, stored);
    ASSERT_TRUE(decode(good, IndexFormat::xz));
    const size_t frame = good.size() - kEnvelope - stored - 32;
    ASSERT_LT(frame + stored + 1, body.size());  // so that the stored size is checked against the file
    auto resealed = [](std::vector<uint8_t> file, const std::function<void(std::vector<uint8_t>&)>& change) {
        file.resize(file.size() - 32);
        change(file);
        auto tag = zio::index_tag(file, kSecret);
        file.insert(file.end(), tag.begin(), tag.end());
        return file;
    };
    // Both sizes moved by d: the frame is to decode to as much as before,
    // but the bytes it is given end d bytes later.
    auto both_by = [&](int64_t d) {
        return [&, d](std::vector<uint8_t>& f) {
            put(f, kBodySizeAt, body.size() + d, 8);
            put(f, kStoredAt, stored + d, 8);
        };
    };
    // The file as the previous version wrote it: no stored size, the
    // whole body in the frame, the tag.
    std::vector<uint8_t> old(good.begin(), good.begin() + kStoredAt);
    put(old, 8, 1, 4);
    std::vector<uint8_t> packed(ZSTD_compressBound(body.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), body.data(), body.size(), 1));
    old.insert(old.end(), packed.begin(), packed.end());
    const auto old_tag = zio::index_tag(old, kSecret);
    old.insert(old.end(), old_tag.begin(), old_tag.end());
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    const Case cases[] = {
        {"another magic", [](std::vector<uint8_t>& f) { f[0] ^= 1; }},
        {"another version", [](std::vector<uint8_t>& f) { f[8] = 3; }},
        {"a body size stated one more", [](std::vector<uint8_t>& f) { f[kBodySizeAt] += 1; }},
        {"a body size over the limit", [](std::vector<uint8_t>& f) { put(f, kBodySizeAt, zio::kIndexBodyLimit + 1, 8); }},
        {"a stored size larger than the body", [&](std::vector<uint8_t>& f) { put(f, kStoredAt, body.size() + 1, 8); }},
        {"a stored size larger than what follows the envelope",
         [&](std::vector<uint8_t>& f) { put(f, kStoredAt, f.size() - kEnvelope + 1, 8); }},
        {"a stored size one short: the frame ends early", both_by(-1)},
        {"a stored size one more: the frame runs into the stored part", both_by(1)},
        {"a byte between the frame and the stored part",
         [&](std::vector<uint8_t>& f) { f.insert(f.begin() + kEnvelope + frame, 0); }},
        {"the frame cut short", [&](std::vector<uint8_t>& f) { f.erase(f.begin() + kEnvelope + frame - 1); }},
        {"a byte after the stored part", [](std::vector<uint8_t>& f) { f.push_back(0); }},
        {"the stored part cut by one byte", [](std::vector<uint8_t>& f) { f.pop_back(); }},
        {"no frame", [&](std::vector<uint8_t>& f) { f.erase(f.begin() + kEnvelope, f.begin() + kEnvelope + frame); }},
        {"the envelope alone", [](std::vector<uint8_t>& f) { f.resize(kEnvelope), put(f, kStoredAt, 0, 8); }},
        {"a file of the previous version", [&](std::vector<uint8_t>& f) { f.assign(old.begin(), old.end() - 32); }},
    };
    for (const Case& c : cases) EXPECT_FALSE(decode(resealed(good, c.change), IndexFormat::xz)) << c.what;
    EXPECT_TRUE(decode(resealed(good, [](std::vector<uint8_t>&) {}), IndexFormat::xz));
    // The same previous-version file, its version stated as this one's:
    // it is refused for its layout, not only for its version.
    EXPECT_FALSE(decode(resealed(old, [](std::vector<uint8_t>& f) { f[8] = 2; }), IndexFormat::xz));
}

TEST(IndexFile, PointsAreThinnedToTwoPercentRecordsKeptWhole) {
    Index ix = sample(IndexFormat::gzip);
    ix.gzip.clear();
    ix.records.clear();
    for (int i = 0; i < 1000; ++i) ix.records.push_back(record(int64_t{i} * 1024, 'r'));
    for (int i = 1; i <= 64; ++i)
        ix.gzip.push_back({int64_t{i} * 70'000, int64_t{i} * 1'000'000, 0, 0, std::vector<uint8_t>(zio::kIndexWindow, 'w')});
    auto got = decode(zio::encode_index(ix, kSecret), IndexFormat::gzip);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->records.size(), 1000u);
    // 200 000 bytes hold 6 points of 32 KiB: 64 halved to 32, 16, 8, 4.
    ASSERT_EQ(got->gzip.size(), 4u);
    EXPECT_LE(zio::point_bytes(*got), key().size / zio::kPointShare);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got->gzip[i].out, int64_t(16 * i + 16) * 70'000) << i;
}

}  // namespace
