// An index over one open: what a first pass records and when it counts as
// complete; what a valid index serves; and the way from an archive's bytes
// to its index in the cache and back, with each case that saves or finds
// nothing beside the same archive where the condition is absent.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/index_support.h"
#include "support/support.h"
#include "zio/index_session.h"
#include "zio/parallel.h"

namespace fs = std::filesystem;

namespace {

using zio::IndexEnd;
using zio::IndexFormat;

std::array<uint8_t, 512> rec(char c) {
    std::array<uint8_t, 512> r;
    r.fill(static_cast<uint8_t>(c));
    return r;
}

TEST(IndexRecorder, CompleteOnlyWhenTheReadingEndedByItself) {
    using R = zio::IndexRecorder;
    struct Case {
        const char* what;
        std::function<void(R&)> steps;
        bool complete;
        IndexEnd end;
        int64_t end_at;
    };
    const auto a = rec('a'), z = rec('\0');
    const Case cases[] = {
        {"a NUL record after a skip",
         [&](R& r) { r.read_record(0, a.data()), r.moved(), r.read_record(1536, z.data()); }, true, IndexEnd::record, 1536},
        {"the data ending", [&](R& r) { r.read_record(0, a.data()), r.moved(), r.data_ended(false, 4000); }, true,
         IndexEnd::data_end, 4000},
        {"damage", [&](R& r) { r.read_record(0, a.data()), r.data_ended(true, 700); }, true, IndexEnd::damage, 700},
        {"a skip last (Esc before the next read)", [&](R& r) { r.read_record(0, a.data()), r.moved(); }, false, {}, 0},
        {"a stop, even with a record after it",
         [&](R& r) { r.read_record(0, a.data()), r.stopped(), r.read_record(512, z.data()); }, false, {}, 0},
        {"nothing read", [&](R& r) { r.data_ended(false, 0); }, false, {}, 0},
        {"a record read again last", [&](R& r) { r.read_record(0, a.data()), r.read_record(512, a.data()), r.read_record(0, a.data()); },
         false, {}, 0},
    };
    for (const Case& c : cases) {
        R r;
        c.steps(r);
        auto ix = r.take(IndexFormat::zstd, 10'000);
        ASSERT_EQ(ix.has_value(), c.complete) << c.what;
        if (!ix) continue;
        EXPECT_EQ(ix->end, c.end) << c.what;
        EXPECT_EQ(ix->end_at, c.end_at) << c.what;
        EXPECT_EQ(ix->records.front().bytes, a) << c.what;
        EXPECT_GE(ix->decoded, ix->records.back().at + 512) << c.what;
    }
}

zio::Index served_sample(IndexEnd end) {
    zio::Index ix;
    ix.format = IndexFormat::xz;
    ix.end = end;
    ix.decoded = 10'240;
    ix.end_at = end == IndexEnd::record ? 2048 : 10'240;
    zio::HeaderRecord r0{0, rec('a')}, r1{2048, rec('b')};
    ix.records = {r0, r1};
    return ix;
}

TEST(IndexReading, ServesItsRecordsAndItsEndAndNothingElse) {
    uint8_t got[512];
    int64_t limit = -1;
    for (IndexEnd end : {IndexEnd::data_end, IndexEnd::damage, IndexEnd::record}) {
        zio::IndexReading r(served_sample(end));
        ASSERT_EQ(r.record_at(2048, got, &limit), zio::Served::record);
        EXPECT_EQ(got[511], 'b');
        EXPECT_EQ(r.record_at(512, got, &limit), zio::Served::unknown) << "a record the index does not hold";
        EXPECT_EQ(r.record_at(4096, got, &limit), zio::Served::unknown);
        const auto past = r.record_at(10'240, got, &limit);
        if (end == IndexEnd::record) {
            EXPECT_EQ(past, zio::Served::unknown) << "past a reading that ended at a record";
        } else {
            EXPECT_EQ(past, end == IndexEnd::data_end ? zio::Served::end : zio::Served::broken);
            EXPECT_EQ(limit, 10'240);
        }
        ASSERT_NE(r.header_before(2560), nullptr);
        EXPECT_EQ(r.header_before(2560)->at, 2048);
        EXPECT_EQ(r.header_before(3072), nullptr);
    }
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

struct Fd {
    int fd;
    explicit Fd(const std::string& p) : fd(open(p.c_str(), O_RDONLY)) {}
    ~Fd() { close(fd); }
};

// An archive of 9 MiB (three key chunks) and an index of its reading.
struct Archive {
    std::string path;
    std::string bytes = random_bytes(9 << 20, 7);
    explicit Archive(const std::string& dir) : path(dir + "/a.tar.xz") { qt::write_file(path, bytes); }
    static zio::Index index() {
        zio::Index ix = served_sample(IndexEnd::data_end);
        ix.decoded = ix.end_at = 70 << 20;
        ix.blocks = {{0, 12, 1}, {int64_t{30} << 20, 3 << 20, 1}};
        return ix;
    }
};

zio::Lookup lookup(const std::string& path, zio::IndexCache& c, std::optional<zio::Index>* got,
                   const std::function<bool()>& poll = {}) {
    Fd f(path);
    zio::ChunkHashes h;
    return zio::find_index(f.fd, IndexFormat::xz, c, poll, &h, got);
}

bool first_pass(const std::string& path, zio::IndexCache& c, zio::Index ix,
                const std::function<void()>& during = {}) {
    Fd f(path);
    const auto stamp = zio::stamp_file(f.fd);
    EXPECT_TRUE(stamp);
    zio::ChunkHashes h;
    std::optional<zio::Index> none;
    EXPECT_EQ(zio::find_index(f.fd, IndexFormat::xz, c, {}, &h, &none), zio::Lookup::none);
    if (during) during();
    return stamp && zio::save_index(f.fd, std::move(ix), h, *stamp, c);
}

TEST(IndexSession, SavedAfterAFirstPassFoundByContentUnderAnyName) {
    qt::CacheHome home;
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    Archive a(home.dir.path);
    ASSERT_TRUE(first_pass(a.path, *c, Archive::index()));
    fs::copy_file(a.path, home.dir.path + "/copy");
    std::optional<zio::Index> got;
    ASSERT_EQ(lookup(home.dir.path + "/copy", *c, &got), zio::Lookup::found);
    EXPECT_EQ(zio::index_body(*got), [&] {
        zio::Index want = Archive::index();
        want.key = got->key;
        return zio::index_body(want);
    }());
    // The same size with one byte in the middle changed: another archive.
    std::string changed = a.bytes;
    changed[changed.size() / 2] ^= 1;
    qt::write_file(home.dir.path + "/changed", changed);
    EXPECT_EQ(lookup(home.dir.path + "/changed", *c, &got), zio::Lookup::none);
    EXPECT_FALSE(got);
}

TEST(IndexSession, NothingSavedBelowTheThresholdOrWhenTheFileChangedDuringThePass) {
    qt::CacheHome home;
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    Archive a(home.dir.path);
    zio::Index small = Archive::index();
    small.decoded = small.end_at = (64 << 20) - 1;
    EXPECT_FALSE(first_pass(a.path, *c, small));
    small.decoded = small.end_at = 64 << 20;
    EXPECT_TRUE(first_pass(a.path, *c, small));
    std::optional<zio::Index> got;
    EXPECT_EQ(lookup(a.path, *c, &got), zio::Lookup::found);

    qt::write_file(a.path, random_bytes(9 << 20, 8));
    auto rewrite = [&] {
        std::string b = random_bytes(9 << 20, 8);
        b[5 << 20] ^= 1;
        int fd = open(a.path.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        close(fd);
    };
    EXPECT_FALSE(first_pass(a.path, *c, Archive::index(), rewrite)) << "changed during the pass";
    EXPECT_EQ(lookup(a.path, *c, &got), zio::Lookup::none);
    EXPECT_TRUE(first_pass(a.path, *c, Archive::index())) << "unchanged during the pass";
}

TEST(IndexSession, AChangeIsSettledOnlyWellBeforeTheStamp) {
    const int64_t s = 2'000'000'000;
    struct Case {
        int64_t changed, now, settle;
        bool settled;
    } cases[] = {
        {0, s, s, true},           // exactly the settling time before
        {1, s, s, false},          // a nanosecond later
        {s, 0, s, false},          // in the future (the clock went back)
        {5, 5, 0, true},           // no settling time: any change before now
        {0, 3 * s, -1, false},     // never settled: the chunks always hashed again
    };
    for (const Case& c : cases)
        EXPECT_EQ(zio::change_settled(c.changed, c.now, c.settle), c.settled) << c.changed << " " << c.now << " " << c.settle;
}

// Only a local file system's change times stand in for the bytes hashed
// again; on others (network, user-space) the chunks are always hashed.
TEST(IndexSession, OnlyLocalFileSystemsLetAStampSettle) {
    struct Case {
        int64_t type;
        bool keeps;
    } cases[] = {
        {0xEF53, true},       // ext4
        {0x58465342, true},   // xfs
        {0x01021994, true},   // tmpfs
        {0x794C7630, true},   // overlayfs
        {0x6969, false},      // nfs
        {0x65735546, false},  // fuse
        {0xFF534D42, false},  // cifs
        {0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(zio::keeps_change_times(c.type), c.keeps) << std::hex << c.type;

    // A file in the scratch folder, untouched for longer than the settling
    // time of 0: settled exactly when its file system keeps change times.
    qt::CacheHome home(zio::IndexSettings{.settle_ns = 0});
    Archive a(home.dir.path);
    Fd f(a.path);
    struct statfs fs;
    ASSERT_EQ(fstatfs(f.fd, &fs), 0);
    auto stamp = zio::stamp_file(f.fd);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->settled, zio::keeps_change_times(static_cast<int64_t>(fs.f_type)));
}

// The file's stamp, taken before the pass, must be unchanged after it;
// a stamp whose last change is recent (the file was just written) has the
// chunks hashed again as well, so that a change its times can't show is
// caught.
TEST(IndexSession, SavedOnlyWhenTheStampIsUnchangedAndTheChunksAgreeWhenItIsRecent) {
    qt::CacheHome home(zio::IndexSettings{.settle_ns = 0});
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    Archive a(home.dir.path);
    auto append = [&] {
        int fd = open(a.path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
    };
    auto retime = [&] {
        struct timespec t[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, a.path.c_str(), t, 0), 0);
    };
    EXPECT_FALSE(first_pass(a.path, *c, Archive::index(), append)) << "grown during the pass";
    EXPECT_FALSE(first_pass(a.path, *c, Archive::index(), retime)) << "times changed during the pass";
    EXPECT_TRUE(first_pass(a.path, *c, Archive::index())) << "untouched";

    // A change that the stamp does not show (its stamp taken after it):
    // caught by the chunks hashed again unless the stamp is settled.
    const std::string changed_path = home.dir.path + "/b";
    qt::write_file(changed_path, a.bytes);
    for (bool settled : {false, true}) {
        Fd f(changed_path);
        zio::ChunkHashes h;
        ASSERT_EQ(zio::hash_chunks(f.fd, {}, &h), zio::KeyStatus::ok);
        std::string b = a.bytes;
        b[b.size() / 2] ^= 1;
        qt::write_file(changed_path, b);
        auto stamp = zio::stamp_file(f.fd);
        ASSERT_TRUE(stamp);
        stamp->settled = settled;
        EXPECT_EQ(zio::save_index(f.fd, Archive::index(), h, *stamp, *c), settled) << "settled " << settled;
        qt::write_file(changed_path, a.bytes);
    }
}

TEST(IndexSession, AnIndexChangedByAnotherProgramIsIgnoredAndRemoved) {
    qt::CacheHome home;
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    Archive a(home.dir.path);
    ASSERT_TRUE(first_pass(a.path, *c, Archive::index()));
    std::string file;
    for (auto& e : fs::directory_iterator(home.cache))
        if (e.path().extension() == ".idx") file = e.path();
    ASSERT_FALSE(file.empty());
    std::string bytes = qt::read_file(file);
    bytes[bytes.size() / 2] ^= 0x10;
    qt::write_file(file, bytes);
    std::optional<zio::Index> got;
    EXPECT_EQ(lookup(a.path, *c, &got), zio::Lookup::none);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(first_pass(a.path, *c, Archive::index())) << "made anew";
    EXPECT_EQ(lookup(a.path, *c, &got), zio::Lookup::found);
}

TEST(IndexSession, AStopWhileHashingLeavesTheIndexUnread) {
    qt::CacheHome home;
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    Archive a(home.dir.path);
    ASSERT_TRUE(first_pass(a.path, *c, Archive::index()));
    // One thread hashes all 9 pieces, asking before each.
    zio::Parallel one = zio::parallel_defaults();
    one.workers = 0;
    zio::set_parallel_settings(one);
    std::optional<zio::Index> got;
    int polls = 0;
    EXPECT_EQ(lookup(a.path, *c, &got, [&] { return ++polls == 3; }), zio::Lookup::stopped);
    zio::reset_parallel_settings();
    EXPECT_EQ(polls, 3);
    EXPECT_FALSE(got);
    EXPECT_EQ(lookup(a.path, *c, &got, [] { return false; }), zio::Lookup::found);
}

}  // namespace
