// An archive's index across opens, as a decoded stream uses it: recorded
// and saved after a first pass, served at the next open, dropped when the
// archive's own header bytes differ from it; nothing saved after a stop,
// nothing made with the index off, each beside the case that saves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/index_support.h"
#include "support/support.h"
#include "zio/index_tracker.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDecoded = int64_t{70} << 20;

struct Archive {
    std::string path;
    int fd = -1;
    explicit Archive(const std::string& dir, const char* name = "a.tar.zst", unsigned seed = 11) : path(dir + "/" + name) {
        std::mt19937 gen(seed);
        std::string bytes(1 << 20, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        qt::write_file(path, bytes);
        fd = open(path.c_str(), O_RDONLY);
    }
    ~Archive() { close(fd); }
};

std::array<uint8_t, 512> rec(char c) {
    std::array<uint8_t, 512> r;
    r.fill(static_cast<uint8_t>(c));
    return r;
}

// A first pass: two members' headers, a skip, the NUL record.
void read_through(zio::IndexTracker& t) {
    const auto a = rec('a'), b = rec('b'), z = rec('\0');
    t.recorder().read_record(0, a.data());
    t.recorder().moved();
    t.recorder().read_record(1024, b.data());
    t.recorder().read_record(1536, z.data());
}

bool first_open(const Archive& a, const std::function<bool()>& poll = [] { return false; },
                const std::function<void()>& during = {}) {
    auto t = zio::IndexTracker::open(a.fd, zio::IndexFormat::zstd);
    if (!t) return false;
    EXPECT_NE(t->start(poll), zio::Lookup::found);
    EXPECT_FALSE(t->serving());
    read_through(*t);
    if (during) during();
    return t->finish(kDecoded, [](zio::Index& ix) { ix.blocks = {{0, 0, 0}, {1 << 20, 4096, 0}}; });
}

size_t index_files(const std::string& dir) {
    size_t n = 0;
    if (fs::exists(dir))
        for (auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".idx";
    return n;
}

TEST(IndexTracker, SavedServedAndDroppedWhenTheArchiveDisagrees) {
    qt::CacheHome home;
    Archive a(home.dir.path);
    ASSERT_TRUE(first_open(a));
    ASSERT_EQ(index_files(home.cache), 1u);

    auto t = zio::IndexTracker::open(a.fd, zio::IndexFormat::zstd);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->start([] { return false; }), zio::Lookup::found);
    ASSERT_TRUE(t->serving());
    uint8_t got[512];
    int64_t limit = 0;
    ASSERT_EQ(t->record_at(1024, got, &limit), zio::Served::record);
    EXPECT_EQ(got[0], 'b');
    EXPECT_EQ(t->record_at(512, got, &limit), zio::Served::unknown);
    ASSERT_EQ(t->index()->blocks.size(), 2u);
    EXPECT_EQ(t->index()->blocks[1].in, 4096);
    EXPECT_FALSE(t->finish(kDecoded, {})) << "a served reading is not saved again";

    const auto right = rec('b');
    EXPECT_TRUE(t->confirm(1536, right.data()));
    auto wrong = right;
    wrong[100] ^= 1;
    EXPECT_FALSE(t->confirm(1536, wrong.data()));
    EXPECT_FALSE(t->serving());
    EXPECT_EQ(index_files(home.cache), 0u) << "the index is removed";

    auto again = zio::IndexTracker::open(a.fd, zio::IndexFormat::zstd);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->start([] { return false; }), zio::Lookup::none);
}

// The archive's times set by another program while it is read: its stamp
// taken before the pass differs after it, whether the stamp alone is
// trusted (its last change settled) or the chunks are hashed again too.
TEST(IndexTracker, NothingSavedWhenTheArchiveChangedDuringThePass) {
    for (int64_t settle : {int64_t{0}, zio::IndexSettings{}.settle_ns}) {
        qt::CacheHome home({.settle_ns = settle});
        Archive a(home.dir.path);
        auto retime = [&] {
            struct timespec t[2] = {{0, UTIME_OMIT}, {12345, 0}};
            ASSERT_EQ(futimens(a.fd, t), 0);
        };
        EXPECT_FALSE(first_open(a, [] { return false; }, retime)) << "settle " << settle;
        EXPECT_EQ(index_files(home.cache), 0u);
        EXPECT_TRUE(first_open(a)) << "unchanged during the pass, settle " << settle;
    }
}

TEST(IndexTracker, AStopWhileHashingSavesNothingOffMakesNothing) {
    {
        qt::CacheHome home;
        Archive a(home.dir.path);
        // No index of an archive of its size is kept: the key is hashed
        // beside the pass, which begins at once, and no Esc is asked for.
        EXPECT_TRUE(first_open(a, [] { return true; })) << "a first open";
        EXPECT_EQ(index_files(home.cache), 1u);
        // Another archive of that size: its open waits for the hash.
        Archive b(home.dir.path, "b.tar.zst", 12);
        EXPECT_FALSE(first_open(b, [] { return true; })) << "Esc while hashing";
        EXPECT_EQ(index_files(home.cache), 1u);
        EXPECT_TRUE(first_open(b)) << "without the Esc";
        EXPECT_EQ(index_files(home.cache), 2u);
    }
    qt::CacheHome home({.enabled = false});
    Archive a(home.dir.path);
    EXPECT_EQ(zio::IndexTracker::open(a.fd, zio::IndexFormat::zstd), nullptr);
    EXPECT_FALSE(fs::exists(home.home)) << "nothing made with the index off";
    zio::set_index_settings({});
    EXPECT_TRUE(first_open(a)) << "with it on";
}

}  // namespace
