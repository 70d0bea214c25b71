// The bzip2 header scan against the sequential decoder, on what a reader
// sees: the tar headers walked as the catalogue walks them, then every
// member's bytes, for archives made to trip a block finder (random bytes,
// text, compressed data, runs that make huge blocks, streams of different
// levels one after another), with few and many workers, tiny and large
// budgets and chunks; damaged archives read alike up to the damage; a stop
// asked while the workers run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/support.h"
#include "support/zstream_support.h"
#include "zio/bzip2_scan.h"
#include "zio/parallel.h"
#include "zio/zstream.h"

namespace {

// Text of words, with lines that repeat now and then.
std::string text(size_t n, unsigned seed) {
    static const char* words[] = {"tar", "block", "mark", "stream", "record", "the", "of", "header", "\n"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) s += std::string(words[rng() % 9]) + ' ';
    s.resize(n);
    return s;
}

// Members of every kind; the archive is made once per test suite.
std::string corpus_tar() {
    std::string t;
    t += qt::tar_member("empty", "");
    t += qt::tar_member("random.bin", qt::random_bytes(700000, 1));
    t += qt::tar_member("text.txt", text(600000, 2));
    for (int i = 0; i < 300; ++i) t += qt::tar_member("tiny/" + std::to_string(i), text(static_cast<size_t>(i * 7), 3 + i));
    t += qt::tar_member("zeros", std::string(5 << 20, '\0'));  // one block's output, past what a scan keeps of one
    t += qt::tar_member("more.bin", qt::random_bytes(300000, 4));
    t += qt::tar_member("last.txt", text(200000, 5));
    return t + qt::tar_end();
}

struct Archive {
    const char* name;
    const char* command;  // makes c.bz2 from a.tar (and its halves h1, h2)
};

const Archive kArchives[] = {
    {"level1", "bzip2 -1 -c a.tar > c.bz2"},
    {"level9", "bzip2 -9 -c a.tar > c.bz2"},
    {"streams", "bzip2 -1 -c h1 > c.bz2 && bzip2 -9 -c < /dev/null >> c.bz2 && bzip2 -5 -c h2 >> c.bz2"},
    {"compressed_inside", "gzip -1 -c a.tar > g && tar -cf b.tar g a.tar && bzip2 -3 -c b.tar > c.bz2"},
};
void PrintTo(const Archive& a, std::ostream* os) { *os << a.name; }

// Few workers with a budget that keeps one block and little of it (huge
// blocks then read the ordinary way), tiny chunks; a middle; many.
const zio::Parallel kSettings[] = {
    {1, 1 << 20, 64},
    {2, 24 << 20, 4096},
    {12, zio::kParallelBudgetLimit, 0},
};

// What a reader of the archive sees: each header walked from the start as
// the catalogue walks them (name, size), how the walk ended, then each
// member's bytes read back by seeking to them, and how that ended.
std::string walk(const std::string& path, const zio::Parallel* p, uint64_t* scanned = nullptr) {
    if (p) zio::set_parallel_settings(*p);
    else zio::set_parallel_settings({0, 0, 0});
    qt::Opened o(path, ZFormat::bzip2);
    std::string seen;
    std::vector<std::pair<int64_t, size_t>> data;
    int64_t at = 0;
    char h[512];
    for (;;) {
        if (zseek(o.z, at, SEEK_SET) != 0) break;
        const size_t n = zread(o.z, h, sizeof h);
        if (n < sizeof h || h[0] == '\0') {
            seen += "short " + std::to_string(n) + "\n";
            break;
        }
        const size_t size = std::strtoull(std::string(h + 124, 12).c_str(), nullptr, 8);
        seen += std::string(h, strnlen(h, 100)) + " " + std::to_string(size) + "\n";
        data.push_back({at + 512, size});
        at += 512 + static_cast<int64_t>((size + 511) / 512 * 512);
    }
    seen += std::string("walk error ") + (zerror(o.z) ? "1" : "0") + " eof " + (zeof(o.z) ? "1" : "0") + "\n";
    if (scanned) *scanned = zstats(o.z).scanned;
    std::vector<char> buf(1 << 16);
    for (auto [from, size] : data) {
        if (zseek(o.z, from, SEEK_SET) != 0) break;
        std::string bytes;
        for (size_t n; bytes.size() < size && (n = zread(o.z, buf.data(), std::min(buf.size(), size - bytes.size()))) > 0;)
            bytes.append(buf.data(), n);
        seen += std::to_string(from) + ": " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes)) + "\n";
    }
    seen += std::string("data error ") + (zerror(o.z) ? "1" : "0") + "\n";
    zio::reset_parallel_settings();
    return seen;
}

class Bzip2Scan : public ::testing::TestWithParam<Archive> {
protected:
    static void SetUpTestSuite() { tar_ = new std::string(corpus_tar()); }
    static void TearDownTestSuite() {
        delete tar_;
        tar_ = nullptr;
    }
    void SetUp() override {
        qt::write_file("a.tar", *tar_);
        qt::write_file("h1", tar_->substr(0, tar_->size() / 3));
        qt::write_file("h2", tar_->substr(tar_->size() / 3));
        qt::shell(GetParam().command);
    }
    qt::TempDir dir;
    static std::string* tar_;
};
std::string* Bzip2Scan::tar_ = nullptr;

TEST_P(Bzip2Scan, ReadsAsTheSequentialDecoderWithEverySetting) {
    const std::string sequential = walk("c.bz2", nullptr);
    ASSERT_NE(sequential.find("short 512\nwalk error 0"), std::string::npos) << sequential.substr(0, 2000);
    ASSERT_NE(sequential.find("data error 0"), std::string::npos);
    // Every header, and the end record, came from the scan; with the tiny
    // budget the scan may hand over to the ordinary reading at a huge block.
    const auto records = static_cast<uint64_t>(std::count(sequential.begin(), sequential.begin() + static_cast<std::ptrdiff_t>(sequential.find("short")), '\n') + 1);
    for (const zio::Parallel& p : kSettings) {
        SCOPED_TRACE(testing::Message() << p.workers << " workers, budget " << p.budget << ", chunk " << p.chunk);
        uint64_t scanned = 0;
        EXPECT_EQ(walk("c.bz2", &p, &scanned), sequential);
        if (p.budget < (4 << 20)) {
            EXPECT_GT(scanned, 0u);
        } else {
            EXPECT_EQ(scanned, records);
        }
    }
}

// Cut, or one bit flipped, at offsets spread over the file: the walk, the
// members' bytes and the errors as the sequential decoder has them.
TEST_P(Bzip2Scan, DamageReadsAsTheSequentialDecoder) {
    const std::string good = qt::read_file("c.bz2");
    std::mt19937 rng(7);
    for (int i = 0; i < 8; ++i) {
        const size_t at = 10 + (good.size() - 20) / 8 * static_cast<size_t>(i) + rng() % 1000;
        for (bool cut : {true, false}) {
            SCOPED_TRACE(testing::Message() << (cut ? "cut at " : "flipped at ") << at);
            std::string bad = cut ? good.substr(0, at) : good;
            if (!cut) bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
            qt::write_file("d.bz2", bad);
            const std::string sequential = walk("d.bz2", nullptr);
            const zio::Parallel& p = kSettings[static_cast<size_t>(i) % 3];
            EXPECT_EQ(walk("d.bz2", &p), sequential);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Bzip2Scan, ::testing::ValuesIn(kArchives),
                         [](const auto& info) { return std::string(info.param.name); });

// A hook that asks to stop after a number of polls.
struct StopAfter {
    int polls = 0, stop_at = 0;
    static bool poll(void* ctx) {
        auto* s = static_cast<StopAfter*>(ctx);
        return ++s->polls >= s->stop_at;
    }
};

// A stop asked while the reader waits for the workers comes back at once
// (no further poll), neither end nor damage; the reading goes on from there.
TEST(Bzip2ScanStop, AStopWhileTheWorkersRunComesBackAndTheReadingGoesOn) {
    qt::TempDir dir;
    const std::string tar = qt::tar_member("a", qt::random_bytes(6 << 20, 8)) + qt::tar_member("b", "x") + qt::tar_end();
    qt::write_file("a.tar", tar);
    qt::shell("bzip2 -9 -c a.tar > c.bz2");
    zio::set_parallel_settings({4, zio::kParallelBudgetLimit, 0});
    StopAfter stop{0, 1 << 30};
    qt::Opened o("c.bz2", ZFormat::bzip2, {&StopAfter::poll, &stop});
    char h[512];
    ASSERT_EQ(zread(o.z, h, sizeof h), sizeof h);  // the scan starts at the first header
    stop.stop_at = stop.polls + 2;
    // The second header, after 6 MiB of data: the workers decode seven blocks first.
    const int64_t second = 512 + (6 << 20);
    ASSERT_EQ(zseek(o.z, second, SEEK_SET), 0);
    EXPECT_EQ(zread(o.z, h, sizeof h), 0u);
    EXPECT_TRUE(zstopped(o.z));
    EXPECT_FALSE(zerror(o.z));
    EXPECT_FALSE(zeof(o.z));
    EXPECT_EQ(stop.polls, stop.stop_at);
    stop.stop_at = 1 << 30;
    ASSERT_EQ(zseek(o.z, second, SEEK_SET), 0);
    ASSERT_EQ(zread(o.z, h, sizeof h), sizeof h);
    EXPECT_EQ(std::string(h, 512), tar.substr(static_cast<size_t>(second), 512));
    EXPECT_GT(zstats(o.z).scanned, 0u);
    zio::reset_parallel_settings();
}

}  // namespace

// A record asked again once the reader has gone past the blocks that held
// it (a reading begun again from the start) goes to the ordinary reading,
// with nothing copied from before the blocks still held; the records ahead
// still come from the scan.
TEST(Bzip2ScanRewind, ARecordBeforeTheBlocksStillHeldFallsBack) {
    qt::TempDir dir;
    constexpr int kMembers = 24;
    constexpr size_t kSize = 60000;
    std::string tar;
    for (int i = 0; i < kMembers; ++i) tar += qt::tar_member("m" + std::to_string(i), qt::random_bytes(kSize, 30 + i));
    tar += qt::tar_end();
    qt::write_file("a.tar", tar);
    qt::shell("bzip2 -1 -c a.tar > c.bz2");  // blocks of 100 kB: a member or two each
    const int fd = ::open("c.bz2", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zio::PointList<zio::bz::BzPoint> points(zio::Thinning::halve, sizeof(zio::bz::BzPoint));
    auto scan = zio::bz::start_scan(fd, {4, zio::kParallelBudgetLimit, 0}, &points);
    ASSERT_TRUE(scan);
    uint8_t rec[512];
    auto ask = [&](int64_t at) {
        int64_t limit = 0;
        zio::Codec::Scan r;
        while ((r = scan->record_at(at, rec, &limit)) == zio::Codec::Scan::wait) {
        }
        return r;
    };
    const int64_t step = 512 + static_cast<int64_t>((kSize + 511) / 512 * 512);
    for (int i = 0; i < kMembers; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ask(i * step), zio::Codec::Scan::record);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 512), tar.substr(static_cast<size_t>(i * step), 512));
    }
    EXPECT_EQ(ask(0), zio::Codec::Scan::fallback);
    EXPECT_EQ(ask(step), zio::Codec::Scan::fallback);
    ASSERT_EQ(ask(kMembers * step), zio::Codec::Scan::record);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 512), tar.substr(static_cast<size_t>(kMembers * step), 512));
    scan.reset();
    ::close(fd);
}

// Given the content key's feed, the scan searches the file in the key's
// chunks and hashes each as it reads it: every chunk's hash comes from the
// scan, and they are the file's.
TEST(Bzip2ScanKey, TheSearchHashesEveryChunkForTheContentKey) {
    qt::TempDir dir;
    constexpr int kMembers = 5;
    std::string tar;
    for (int i = 0; i < kMembers; ++i) tar += qt::tar_member("m" + std::to_string(i), qt::random_bytes(1 << 20, 50 + i));
    tar += qt::tar_end();
    qt::write_file("a.tar", tar);
    qt::shell("bzip2 -1 -c a.tar > c.bz2");
    const int fd = ::open("c.bz2", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zio::ChunkHashes want, h;
    ASSERT_EQ(zio::hash_chunks(fd, {}, &want), zio::KeyStatus::ok);
    ASSERT_GE(want.chunks.size(), 5u);
    zio::BackgroundHash bg(fd, false);
    zio::PointList<zio::bz::BzPoint> points(zio::Thinning::halve, sizeof(zio::bz::BzPoint));
    auto scan = zio::bz::start_scan(fd, {4, zio::kParallelBudgetLimit, 0}, &points, bg.feed());
    ASSERT_TRUE(scan);
    EXPECT_TRUE(bg.feed()->claimed());
    const int64_t step = 512 + (1 << 20);
    uint8_t rec[512];
    for (int i = 0; i <= kMembers; ++i) {
        int64_t limit = 0;
        zio::Codec::Scan r;
        while ((r = scan->record_at(i * step, rec, &limit)) == zio::Codec::Scan::wait) {
        }
        ASSERT_EQ(r, zio::Codec::Scan::record) << "member " << i;
    }
    scan.reset();
    EXPECT_EQ(bg.feed()->count(), want.chunks.size());
    ASSERT_EQ(bg.result(&h), zio::KeyStatus::ok);
    EXPECT_EQ(h, want);
    ::close(fd);
}
