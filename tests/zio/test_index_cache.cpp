// The content key of an archive and the cache its index is kept in: the
// key against chunk hashes made here one by one, on any number of workers;
// the cache directory and its secret refused wherever they are unsafe, the
// files written and read never through a link or a FIFO, eviction by use.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <xxhash.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/index_support.h"
#include "support/support.h"
#include "zio/content_key.h"
#include "zio/index_cache.h"
#include "zio/parallel.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// An archive file's descriptor, closed at the end of the test.
struct File {
    int fd = -1;
    explicit File(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) {}
    ~File() {
        if (fd >= 0) close(fd);
    }
};

zio::ChunkHashes hashes_of(const std::string& path) {
    File f(path);
    zio::ChunkHashes h;
    EXPECT_EQ(zio::hash_chunks(f.fd, {}, &h), zio::KeyStatus::ok) << path;
    return h;
}

// The chunk hashes as the key defines them, one chunk at a time.
zio::ChunkHashes oracle(const std::string& bytes) {
    zio::ChunkHashes h;
    h.size = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += zio::kKeyChunk) {
        size_t n = std::min(zio::kKeyChunk, bytes.size() - at);
        XXH128_canonical_t c;
        XXH128_canonicalFromHash(&c, XXH3_128bits(bytes.data() + at, n));
        zio::Digest d;
        std::copy(std::begin(c.digest), std::end(c.digest), d.begin());
        h.chunks.push_back(d);
    }
    return h;
}

struct Workers {
    explicit Workers(unsigned n) {
        zio::Parallel p = zio::parallel_defaults();
        p.workers = n;
        zio::set_parallel_settings(p);
    }
    ~Workers() { zio::reset_parallel_settings(); }
};

TEST(ContentKey, ChunkHashesMatchTheOracleOnEveryWorkerCount) {
    qt::TempDir dir;
    const size_t C = zio::kKeyChunk;
    const std::string big = random_bytes(2 * C + 3 * kMiB + 7, 1);
    for (size_t size : {size_t{0}, size_t{1}, C - 1, C, C + 1, 2 * C + 3 * kMiB + 7}) {
        std::string bytes = big.substr(0, size);
        qt::write_file("a", bytes);
        zio::ChunkHashes want = oracle(bytes);
        for (unsigned workers : {0u, 1u, 3u, 8u}) {
            Workers w(workers);
            EXPECT_EQ(hashes_of("a"), want) << "size " << size << ", workers " << workers;
            // Beside a pass: its own thread and, at result(), the calling
            // thread and the workers share the chunks left.
            File f("a");
            zio::BackgroundHash bg(f.fd);
            zio::ChunkHashes h;
            EXPECT_EQ(bg.result(&h), zio::KeyStatus::ok);
            EXPECT_EQ(h, want) << "beside a pass: size " << size << ", workers " << workers;
        }
    }
}

// result() asked at once: the calling thread takes over while the thread
// beside the pass is inside a chunk, which is then hashed by the caller
// and given up by the thread; every chunk is in, once.
TEST(ContentKey, BackgroundHashTakenOverMidChunkGivesEveryChunk) {
    qt::TempDir dir;
    const std::string bytes = random_bytes(8 * zio::kKeyChunk + 3, 4);
    qt::write_file("a", bytes);
    const zio::ChunkHashes want = oracle(bytes);
    File f("a");
    for (unsigned workers : {0u, 3u}) {
        Workers w(workers);
        for (int round = 0; round < 10; ++round) {
            zio::BackgroundHash bg(f.fd);
            zio::ChunkHashes h;
            ASSERT_EQ(bg.result(&h), zio::KeyStatus::ok);
            ASSERT_EQ(h, want) << "workers " << workers << ", round " << round;
        }
    }
}

// A chunk's hash from a reader's reads, whatever their sizes, overlaps,
// starts before the chunk or runs past it, while they go on without a
// gap; a chunk left with a gap or short of its end is hashed from the
// file. Either way the hashes come out as the file's.
TEST(ContentKey, AChunkIsHashedFromReadsThatGoThroughItInOrder) {
    qt::TempDir dir;
    const uint64_t C = zio::kKeyChunk;
    const std::string bytes = random_bytes(3 * C + 777, 5);
    qt::write_file("a", bytes);
    const zio::ChunkHashes want = oracle(bytes);
    File f("a");
    struct Case {
        const char* what;
        size_t chunk;
        std::vector<std::pair<uint64_t, uint64_t>> reads;  // at, length
        bool fed;
    };
    const Case cases[] = {
        {"whole, in one read", 1, {{C, C}}, true},
        {"from before it, overlapping, past its end", 1, {{C - 100, 5000}, {C + 4000, 300000}, {C + 200000, C}}, true},
        {"a read behind what was hashed", 1, {{C, 1000}, {C + 10, 10}, {C + 1000, C}}, true},
        {"the last, short, to the file's end", 3, {{3 * C - 5, 2000}}, true},
        {"a gap", 1, {{C, 1000}, {C + 2000, C}}, false},
        {"short of its end", 1, {{C, C - 1}}, false},
    };
    for (const Case& c : cases) {
        zio::BackgroundHash bg(f.fd, false);
        bg.feed()->claim();
        zio::ChunkFeed feed;
        feed.begin(bg.feed().get(), bytes.size(), c.chunk);
        for (auto [at, n] : c.reads)
            feed.read(at, reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min<uint64_t>(n, bytes.size() - at));
        feed.end();
        EXPECT_EQ(bg.feed()->count(), c.fed ? 1u : 0u) << c.what;
        zio::ChunkHashes h;
        ASSERT_EQ(bg.result(&h), zio::KeyStatus::ok) << c.what;
        EXPECT_EQ(h, want) << c.what;
    }
    // Once the thread of its own hashes, no pass may claim the feed.
    zio::BackgroundHash bg(f.fd, false);
    bg.start();
    bg.feed()->claim();
    EXPECT_FALSE(bg.feed()->claimed());
    zio::ChunkHashes h;
    ASSERT_EQ(bg.result(&h), zio::KeyStatus::ok);
    EXPECT_EQ(h, want);
}

TEST(ContentKey, FollowsEveryByteAndTheSecretButNotTheName) {
    qt::TempDir dir;
    const std::string bytes = random_bytes(zio::kKeyChunk + 5000, 2);
    zio::Secret s1{}, s2{};
    s2[31] = 1;
    qt::write_file("a", bytes);
    qt::write_file("copy", bytes);
    std::string mid = bytes;
    mid[mid.size() / 2] ^= 0x40;  // the same size, one bit changed
    qt::write_file("mid", mid);
    qt::write_file("longer", bytes + '\0');
    auto key = [](const std::string& p, const zio::Secret& s) { return zio::content_key(hashes_of(p), s); };
    const zio::ContentKey a = key("a", s1);
    EXPECT_EQ(key("copy", s1), a);
    EXPECT_NE(key("mid", s1).hash, a.hash);
    EXPECT_NE(key("longer", s1).hash, a.hash);
    EXPECT_EQ(key("longer", s1).size, a.size + 1);
    EXPECT_NE(key("a", s2).hash, a.hash);
    EXPECT_EQ(a.size, bytes.size());
}

TEST(ContentKey, PollIsAskedBetweenPiecesAndStopsTheHashing) {
    qt::TempDir dir;
    qt::write_file("a", std::string(9 * kMiB + 1, 'x'));
    File f("a");
    zio::ChunkHashes h;
    {
        Workers w(0);  // the calling thread hashes every piece: 10 of them
        int polls = 0;
        EXPECT_EQ(zio::hash_chunks(f.fd, [&] { return ++polls, false; }, &h), zio::KeyStatus::ok);
        EXPECT_EQ(polls, 10);
    }
    {
        Workers w(0);
        int polls = 0;
        zio::ChunkHashes none;
        EXPECT_EQ(zio::hash_chunks(f.fd, [&] { return ++polls == 2; }, &none), zio::KeyStatus::stopped);
        EXPECT_EQ(polls, 2);
        EXPECT_TRUE(none.chunks.empty());
    }
    // With workers, a stop asked at the first poll ends them all: the
    // calling thread takes one of 400 chunks at once and asks before it
    // (so many that the workers, started first, can't have taken them all).
    ASSERT_EQ(truncate("a", 400 * zio::kKeyChunk), 0);
    Workers w(3);
    int polls = 0;
    EXPECT_EQ(zio::hash_chunks(f.fd, [&] { return ++polls, true; }, &h), zio::KeyStatus::stopped);
    EXPECT_EQ(polls, 1);
}

TEST(ContentKey, NotARegularFileFails) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    zio::ChunkHashes h;
    EXPECT_EQ(zio::hash_chunks(p[0], {}, &h), zio::KeyStatus::failed);
    EXPECT_EQ(zio::BackgroundHash(p[0]).result(&h), zio::KeyStatus::failed);
    close(p[0]);
    close(p[1]);
    int d = open("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(zio::hash_chunks(d, {}, &h), zio::KeyStatus::failed);
    close(d);
}

mode_t mode_of(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(IndexCache, MadePrivateWithOneSecretKeptAcrossOpens) {
    qt::CacheHome h;
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(mode_of(h.cache) & 07777, 0700u);
    EXPECT_EQ(mode_of(h.cache + "/secret") & 07777, 0600u);
    EXPECT_EQ(fs::file_size(h.cache + "/secret"), 32u);
    EXPECT_NE(c->secret(), zio::Secret{});
    auto again = zio::IndexCache::open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->secret(), c->secret());
    // Nothing but the secret is left behind (no temporary).
    EXPECT_EQ(std::distance(fs::directory_iterator(h.cache), fs::directory_iterator{}), 1);
}

// Processes that open a new cache at once all end with the one secret
// that was linked first; none reads half of one.
TEST(IndexCache, ProcessesMakingTheCacheAtOnceShareOneSecret) {
    qt::CacheHome h;
    constexpr int kProcs = 8;
    int fds[kProcs][2];
    for (auto& p : fds) ASSERT_EQ(pipe(p), 0);
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    for (int i = 0; i < kProcs; ++i) {
        if (fork() == 0) {
            close(gate[1]);
            char c0;
            (void)!read(gate[0], &c0, 1);  // all start together when the gate closes
            auto c = zio::IndexCache::open();
            if (c) (void)!write(fds[i][1], c->secret().data(), c->secret().size());
            _exit(c ? 0 : 1);
        }
    }
    close(gate[0]);
    close(gate[1]);
    std::vector<zio::Secret> got(kProcs);
    for (int i = 0; i < kProcs; ++i) {
        close(fds[i][1]);
        EXPECT_EQ(read(fds[i][0], got[i].data(), got[i].size()), 32) << "process " << i;
        close(fds[i][0]);
    }
    for (int i = 0; i < kProcs; ++i) {
        int status = 0;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < kProcs; ++i) EXPECT_EQ(got[i], c->secret()) << "process " << i;
    EXPECT_EQ(std::distance(fs::directory_iterator(h.cache), fs::directory_iterator{}), 1) << "a temporary left";
}

// Each way the cache can't be used, beside the same set-up without it.
TEST(IndexCache, RefusedWhereUnsafePairedWithTheSafeCase) {
    struct Case {
        const char* what;
        std::function<void(const qt::CacheHome&)> spoil;
    };
    const Case cases[] = {
        {"a symlink to a good directory",
         [](const qt::CacheHome& h) {
             fs::create_directories(h.dir.path + "/elsewhere");
             chmod((h.dir.path + "/elsewhere").c_str(), 0700);
             fs::create_directories(h.home);
             fs::create_symlink(h.dir.path + "/elsewhere", h.cache);
         }},
        {"world-writable", [](const qt::CacheHome& h) { fs::create_directories(h.cache), chmod(h.cache.c_str(), 0707); }},
        {"group-writable", [](const qt::CacheHome& h) { fs::create_directories(h.cache), chmod(h.cache.c_str(), 0770); }},
        {"a file", [](const qt::CacheHome& h) { fs::create_directories(h.home), qt::write_file(h.cache, "x"); }},
        {"a secret readable by others",
         [](const qt::CacheHome& h) {
             zio::IndexCache::open();
             chmod((h.cache + "/secret").c_str(), 0644);
         }},
        {"a secret of the wrong size",
         [](const qt::CacheHome& h) {
             zio::IndexCache::open();
             truncate((h.cache + "/secret").c_str(), 31);
         }},
        {"a secret that is a link",
         [](const qt::CacheHome& h) {
             zio::IndexCache::open();
             fs::rename(h.cache + "/secret", h.dir.path + "/s");
             fs::create_symlink(h.dir.path + "/s", h.cache + "/secret");
         }},
        {"a FIFO for a secret",
         [](const qt::CacheHome& h) {
             fs::create_directories(h.cache);
             chmod(h.cache.c_str(), 0700);
             mkfifo((h.cache + "/secret").c_str(), 0600);
         }},
        {"the index off", [](const qt::CacheHome&) { zio::set_index_settings({.enabled = false}); }},
        {"a relative XDG_CACHE_HOME and no HOME",
         [](const qt::CacheHome&) {
             setenv("XDG_CACHE_HOME", "relative", 1);
             unsetenv("HOME");
         }},
    };
    const char* home = std::getenv("HOME");
    std::string old_home = home ? home : "";
    for (const Case& c : cases) {
        {
            qt::CacheHome ok;
            EXPECT_NE(zio::IndexCache::open(), nullptr) << "without " << c.what;
        }
        qt::CacheHome h;
        c.spoil(h);
        EXPECT_EQ(zio::IndexCache::open(), nullptr) << c.what;
        if (home) setenv("HOME", old_home.c_str(), 1);
    }
}

// Runs body in a child process as another user where the test runs as
// root (root writes anywhere); its exit status.
int as_user(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(IndexCache, UnwritableOrAnotherUsersCacheIsNotUsed) {
    qt::CacheHome h;
    fs::create_directories(h.cache);
    chmod(h.dir.path.c_str(), 0755);
    chmod(h.home.c_str(), 0755);
    if (geteuid() == 0) {
        chown(h.home.c_str(), 65534, 65534);
        chown(h.cache.c_str(), 65534, 65534);
    }
    chmod(h.cache.c_str(), 0700);
    // The owner's own: usable; then unwritable (no secret can be made).
    EXPECT_EQ(as_user([] { return zio::IndexCache::open() ? 0 : 1; }), 0);
    EXPECT_EQ(unlink((h.cache + "/secret").c_str()), 0);
    chmod(h.cache.c_str(), 0500);
    EXPECT_EQ(as_user([] { return zio::IndexCache::open() ? 0 : 1; }), 1);
    if (geteuid() == 0) {
        chmod(h.cache.c_str(), 0700);
        EXPECT_EQ(zio::IndexCache::open(), nullptr) << "another user's cache";
    }
}

zio::ContentKey key_of(uint8_t tag) {
    zio::ContentKey k;
    k.size = 1000 + tag;
    k.hash[0] = tag;
    return k;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

TEST(IndexCache, WritesReplaceAndReadsSkipLinksAndFifos) {
    qt::CacheHome h;
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    const zio::ContentKey k = key_of(1);
    const std::string at = h.cache + "/" + zio::IndexCache::file_name(k);
    std::vector<uint8_t> got;
    EXPECT_FALSE(c->read(k, &got));
    ASSERT_TRUE(c->write(k, bytes_of("first")));
    EXPECT_EQ(mode_of(at) & 07777, 0600u);
    ASSERT_TRUE(c->read(k, &got));
    EXPECT_EQ(got, bytes_of("first"));

    // A link in the index's place: not read through, replaced on writing,
    // its target left as it was.
    const std::string outside = h.dir.path + "/outside";
    qt::write_file(outside, "theirs");
    chmod(outside.c_str(), 0600);
    fs::remove(at);
    fs::create_symlink(outside, at);
    EXPECT_FALSE(c->read(k, &got));
    ASSERT_TRUE(c->write(k, bytes_of("second")));
    EXPECT_TRUE(S_ISREG(mode_of(at)));
    EXPECT_EQ(qt::read_file(outside), "theirs");

    // A FIFO: read at once as no index (no writer ever comes), replaced on
    // writing.
    fs::remove(at);
    ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    EXPECT_FALSE(c->read(k, &got));
    ASSERT_TRUE(c->write(k, bytes_of("third")));
    ASSERT_TRUE(c->read(k, &got));
    EXPECT_EQ(got, bytes_of("third"));

    // One readable by others is not trusted; removal removes.
    chmod(at.c_str(), 0644);
    EXPECT_FALSE(c->read(k, &got));
    c->remove(k);
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
}

void set_age(const std::string& path, time_t seconds_ago) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time(nullptr) - seconds_ago;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

TEST(IndexCache, EvictionKeepsTheBoundGoingByUse) {
    qt::CacheHome h({.cache_limit = 3500});
    auto c = zio::IndexCache::open();
    ASSERT_NE(c, nullptr);
    const std::vector<uint8_t> kilo(1000, 'k');
    auto path = [&](uint8_t i) { return h.cache + "/" + zio::IndexCache::file_name(key_of(i)); };
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(c->write(key_of(i), kilo));
        set_age(path(i), 1000 - i * 100);  // 0 is the oldest
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(c->read(key_of(0), &got));  // 0 used now: 1 is the least recent
    const std::string stale = h.cache + "/.tmp.1.1", fresh = h.cache + "/.tmp.1.2";
    qt::write_file(stale, "s");
    qt::write_file(fresh, "f");
    set_age(stale, 3600);
    ASSERT_TRUE(c->write(key_of(3), kilo));
    EXPECT_TRUE(fs::exists(path(0)));
    EXPECT_FALSE(fs::exists(path(1)));
    EXPECT_TRUE(fs::exists(path(2)));
    EXPECT_TRUE(fs::exists(path(3)));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    // One index larger than the whole bound is not stored.
    EXPECT_FALSE(c->write(key_of(4), std::vector<uint8_t>(3501)));
    EXPECT_FALSE(fs::exists(path(4)));
    uint64_t total = 0;
    for (auto& e : fs::directory_iterator(h.cache))
        if (e.path().extension() == ".idx") total += fs::file_size(e.path());
    EXPECT_LE(total, 3500u);
}

TEST(IndexSettings, TheEnvironmentTurnsTheIndexOff) {
    struct Row {
        const char* value;
        bool on;
    };
    for (Row r : {Row{nullptr, true}, {"on", true}, {"", true}, {"off", false}, {"0", false}, {"no", false},
                  {"false", false}})
        EXPECT_EQ(zio::index_wanted(r.value), r.on) << (r.value ? r.value : "unset");
    const char* old = std::getenv("QUENDLE_INDEX");
    std::string saved = old ? old : "";
    setenv("QUENDLE_INDEX", "off", 1);
    EXPECT_FALSE(zio::index_settings().enabled);
    setenv("QUENDLE_INDEX", "on", 1);
    EXPECT_TRUE(zio::index_settings().enabled);
    EXPECT_EQ(zio::index_settings().threshold, uint64_t{64} << 20);
    if (old) setenv("QUENDLE_INDEX", saved.c_str(), 1);
    else unsetenv("QUENDLE_INDEX");
}

}  // namespace
