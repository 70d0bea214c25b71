// The index through the decoded stream, read as the catalogue reads it
// (a header record, a skip past the data, until a NUL record) and a member
// as extraction reads it: the second open served without decoding, under
// any name; whatever is wrong with the index or the cache, the listing and
// the bytes right all the same, each case beside the one that uses it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/index_support.h"
#include "support/support.h"
#include "support/zlib_support.h"
#include "zio/index_file.h"
#include "zio/parallel.h"
#include "zio/zstream.h"

namespace fs = std::filesystem;

namespace {

struct Member {
    std::string name;
    int64_t offset;  // of the data
    uint64_t size;
};

// A tar of n members of different sizes (some empty), and where each lies.
std::string make_tar(int n, std::vector<Member>* members, char fill = 'd') {
    std::string tar;
    for (int i = 0; i < n; ++i) {
        const uint64_t size = static_cast<uint64_t>((i * 7919) % 5000) * (i % 5 != 0);
        const std::string name = "m" + std::to_string(i);
        tar += qt::tar_header(name, size);
        members->push_back({name, static_cast<int64_t>(tar.size()), size});
        std::string data(size, '\0');
        for (uint64_t k = 0; k < size; ++k) data[k] = static_cast<char>(fill + (k * 31 + i) % 23);
        tar += qt::pad512(data);
    }
    return tar + std::string(1024, '\0');
}

struct Listing {
    std::vector<std::string> names;
    bool error = false;
    ZStats stats;
};

struct Hook {
    std::function<bool()> poll;
    static bool call(void* ctx) { return static_cast<Hook*>(ctx)->poll(); }
};

Listing catalogue(const std::string& path, const std::function<bool()>& poll = [] { return false; }) {
    Listing l;
    int fd = open(path.c_str(), O_RDONLY);
    uint8_t head[512];
    EXPECT_EQ(pread(fd, head, sizeof head, 0), 512);
    Hook hook{poll};
    ZStream* z = zopen(fd, zsniff(head, sizeof head), ZHook{&Hook::call, &hook});
    for (;;) {
        uint8_t rec[512];
        if (zread(z, rec, sizeof rec) < sizeof rec) break;
        if (rec[0] == 0) break;
        l.names.emplace_back(reinterpret_cast<char*>(rec), strnlen(reinterpret_cast<char*>(rec), 100));
        const uint64_t size = std::stoull(std::string(reinterpret_cast<char*>(rec) + 124, 11), nullptr, 8);
        if (size) zseek(z, static_cast<int64_t>((size + 511) & ~uint64_t{511}), SEEK_CUR);
    }
    l.error = zerror(z);
    l.stats = zstats(z);
    zclose(z);
    close(fd);
    return l;
}

// The catalogue's pass, then one member's data; empty with *error set when
// the stream reports damage.
std::string member(const std::string& path, const Member& m, bool* error, ZStats* stats = nullptr) {
    int fd = open(path.c_str(), O_RDONLY);
    uint8_t head[512];
    EXPECT_EQ(pread(fd, head, sizeof head, 0), 512);
    ZStream* z = zopen(fd, zsniff(head, sizeof head));
    uint8_t rec[512];
    zread(z, rec, sizeof rec);  // the first header, as the catalogue begins
    zseek(z, m.offset, SEEK_SET);
    std::string data(m.size, '\0');
    const size_t got = zread(z, data.data(), data.size());
    *error = zerror(z);
    data.resize(got);
    if (stats) *stats = zstats(z);
    zclose(z);
    close(fd);
    return data;
}

std::vector<std::string> names_of(const std::vector<Member>& ms) {
    std::vector<std::string> v;
    for (const auto& m : ms) v.push_back(m.name);
    return v;
}

std::string index_path(const std::string& cache) {
    for (auto& e : fs::directory_iterator(cache))
        if (e.path().extension() == ".idx") return e.path();
    return "";
}

// Changes a gzip archive's index as `change` says and seals it again under
// the cache's secret, as only a program with the secret could.
void edit_index(const std::string& archive, const std::string& cache_dir, const std::function<void(zio::Index&)>& change) {
    const std::string file = index_path(cache_dir);
    ASSERT_FALSE(file.empty()) << "no index to change";
    auto cache = zio::IndexCache::open();
    ASSERT_NE(cache, nullptr);
    const std::string raw = qt::read_file(file);
    const std::vector<uint8_t> bytes(raw.begin(), raw.end());
    // The key is the file's name.
    zio::ContentKey key;
    key.size = fs::file_size(archive);
    const std::string name = fs::path(file).stem();
    for (size_t i = 0; i < 16; ++i) key.hash[i] = static_cast<uint8_t>(std::stoi(name.substr(2 * i, 2), nullptr, 16));
    std::optional<zio::Index> ix = zio::decode_index(bytes, key, zio::IndexFormat::gzip, cache->secret());
    ASSERT_TRUE(ix);
    change(*ix);
    const auto sealed = zio::encode_index(*ix, cache->secret());
    ASSERT_FALSE(sealed.empty());
    qt::write_file(file, std::string(sealed.begin(), sealed.end()));
}

struct Gz {
    qt::CacheHome home{{.threshold = 0}};
    std::vector<Member> members;
    std::string tar = make_tar(60, &members);
    std::string path = home.dir.path + "/a.tar.gz";
    Gz() { qt::write_file(path, qt::gzip_member(tar)); }
};

TEST(IndexStream, TheSecondOpenIsServedUnderAnyNameAndReachesTheLastMember) {
    Gz s;
    const Listing first = catalogue(s.path);
    EXPECT_EQ(first.names, names_of(s.members));
    EXPECT_EQ(first.stats.served, 0u);
    EXPECT_GT(first.stats.decoded, 0u);
    ASSERT_FALSE(index_path(s.home.cache).empty()) << "no index written after a complete pass";

    const std::string copy = s.home.dir.path + "/copy.tgz";
    fs::copy_file(s.path, copy);
    const Listing second = catalogue(copy);
    EXPECT_EQ(second.names, names_of(s.members));
    EXPECT_FALSE(second.error);
    EXPECT_EQ(second.stats.served, s.members.size() + 1) << "every header and the NUL record";
    EXPECT_EQ(second.stats.decoded, 0u) << "listed without decoding";

    for (const Member& m : {s.members.back(), s.members[3]}) {
        bool error = true;
        EXPECT_EQ(member(copy, m, &error), s.tar.substr(m.offset, m.size)) << m.name;
        EXPECT_FALSE(error) << m.name;
    }
}

// A catalogue of empty members takes all that is decoded, so a worker
// decodes ahead of it; the index is still saved at the end of the pass
// (the worker waits while the codec's points are read) and serves the
// second open.
TEST(IndexStream, ACatalogueReadWithAWorkerAheadSavesItsIndex) {
    qt::CacheHome home{{.threshold = 0}};
    struct Workers {
        Workers() {
            zio::Parallel p = zio::parallel_defaults();
            p.workers = 2;
            p.chunk = 4096;  // judged over 4 KiB: the worker starts at once
            zio::set_parallel_settings(p);
        }
        ~Workers() { zio::reset_parallel_settings(); }
    } workers;
    std::string tar;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i) {
        names.push_back("e" + std::to_string(i));
        tar += qt::tar_header(names.back(), 0);
    }
    tar += std::string(1024, '\0');
    const std::string path = home.dir.path + "/e.tar.gz";
    qt::write_file(path, qt::gzip_member(tar));
    EXPECT_EQ(catalogue(path).names, names);
    ASSERT_FALSE(index_path(home.cache).empty()) << "no index written after a complete pass";
    const Listing second = catalogue(path);
    EXPECT_EQ(second.names, names);
    EXPECT_EQ(second.stats.served, names.size() + 1) << "every header and the NUL record";
}

// A header record altered in the index with its keyed hash made right
// again: served in the listing, but caught before its member's data is
// used, and the index goes.
TEST(IndexStream, AHeaderTheArchiveDoesNotConfirmStopsItsMember) {
    Gz s;
    catalogue(s.path);
    const Member& victim = s.members[7];
    edit_index(s.path, s.home.cache, [&](zio::Index& ix) {
        bool changed = false;
        for (auto& r : ix.records)
            if (r.at == victim.offset - 512) r.bytes[0] = 'X', changed = true;
        EXPECT_TRUE(changed);
    });

    bool error = false;
    EXPECT_EQ(member(s.path, s.members[8], &error), s.tar.substr(s.members[8].offset, s.members[8].size));
    EXPECT_FALSE(error) << "a member whose header agrees";
    EXPECT_EQ(member(s.path, victim, &error), "");
    EXPECT_TRUE(error) << "the altered header is caught";
    EXPECT_TRUE(index_path(s.home.cache).empty()) << "the index is removed";
    EXPECT_EQ(catalogue(s.path).names, names_of(s.members)) << "the next open decodes and lists right";
    EXPECT_FALSE(index_path(s.home.cache).empty()) << "and makes a new index";
}

// Each damage to the index file: ignored (right listing, decoded), then
// replaced after the pass.
TEST(IndexStream, ADamagedOrMisplacedIndexIsIgnored) {
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> spoil;
    };
    const Case cases[] = {
        {"cut short", [](const std::string& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
        {"a window or record byte flipped", [](const std::string& f) {
             std::string b = qt::read_file(f);
             b[b.size() / 2] ^= 4;
             qt::write_file(f, b);
         }},
        {"empty", [](const std::string& f) { fs::resize_file(f, 0); }},
        {"a FIFO in its place", [](const std::string& f) { fs::remove(f), mkfifo(f.c_str(), 0600); }},
        {"a link in its place", [](const std::string& f) {
             fs::rename(f, f + ".real");
             fs::create_symlink(f + ".real", f);
         }},
    };
    for (const Case& c : cases) {
        Gz s;
        catalogue(s.path);
        const std::string file = index_path(s.home.cache);
        ASSERT_FALSE(file.empty()) << c.what;
        c.spoil(file);
        const Listing l = catalogue(s.path);
        EXPECT_EQ(l.names, names_of(s.members)) << c.what;
        EXPECT_EQ(l.stats.served, 0u) << c.what;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.what << ": replaced after the pass";
        EXPECT_EQ(catalogue(s.path).stats.served, s.members.size() + 1) << c.what << ": the new one used";
    }
}

TEST(IndexStream, TheSameSizeChangedInTheMiddleListsAndExtractsRight) {
    qt::CacheHome home{{.threshold = 0}};
    std::vector<Member> members, members2;
    const std::string tar = make_tar(40, &members, 'd');
    std::string tar2 = tar;
    const Member& m = members[21];
    ASSERT_GT(m.size, 0u);
    for (uint64_t k = 0; k < m.size; ++k) tar2[m.offset + k] ^= 1;  // the same size, other bytes
    const std::string path = home.dir.path + "/a.tar.gz";
    const std::string a = qt::gzip_member(tar, 0), b = qt::gzip_member(tar2, 0);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_NE(a, b);
    qt::write_file(path, a);
    const Listing first = catalogue(path);
    ASSERT_EQ(first.names, names_of(members));
    ASSERT_FALSE(index_path(home.cache).empty());
    ASSERT_EQ(catalogue(path).stats.served, members.size() + 1);
    qt::write_file(path, b);
    const Listing l = catalogue(path);
    EXPECT_EQ(l.stats.served, 0u);
    EXPECT_EQ(l.names, names_of(members));
    bool error = true;
    EXPECT_EQ(member(path, m, &error), tar2.substr(m.offset, m.size));
    EXPECT_FALSE(error);
}

// bzip2 blocks and zstd frames kept in the index: the last member after a
// second open decoded from the point before it, not from the start.
TEST(IndexStream, TheLastMemberIsReachedFromTheSavedPoints) {
    struct Case {
        const char* name;
        const char* command;  // a.tar to a.out
    };
    const Case cases[] = {
        {"bzip2", "bzip2 -1 -c a.tar > a.out"},
        {"zstd frames", "split -b 1500000 a.tar part. && for p in part.*; do zstd -q -c $p; done > a.out && rm part.*"},
    };
    for (const Case& c : cases) {
        qt::CacheHome home{{.threshold = 0}};
        std::vector<Member> members;
        const std::string tar = make_tar(2400, &members);  // about 6 MB
        qt::write_file("a.tar", tar);
        qt::shell(c.command);
        const std::string path = home.dir.path + "/a.out";
        ASSERT_EQ(catalogue(path).names.size(), members.size()) << c.name;
        ASSERT_EQ(catalogue(path).stats.served, members.size() + 1) << c.name;
        const Member& last = members[members.size() - 2];
        bool error = true;
        ZStats stats;
        EXPECT_EQ(member(path, last, &error, &stats), tar.substr(last.offset, last.size)) << c.name;
        EXPECT_FALSE(error) << c.name;
        EXPECT_GT(stats.points, 1u) << c.name;
        EXPECT_LT(stats.decoded, tar.size() / 2) << c.name << ": decoded from the start";
    }
}

// A gzip member decoded by the parallel pass: its deflate block starts are
// kept in the index, and the last member after a second open is decoded
// from the one before it; a point the archive does not confirm (its window,
// its CRC or its bit offset changed, the keyed hash made right again) is
// not used, the member's bytes come out right, decoded from the start,
// and the index is removed.
TEST(IndexStream, AGzipMemberIsReachedFromItsSavedBlockStarts) {
    struct Workers {
        Workers() {
            zio::Parallel p = zio::parallel_defaults();
            p.workers = 4;
            p.chunk = 64 << 10;
            zio::set_parallel_settings(p);
        }
        ~Workers() { zio::reset_parallel_settings(); }
    } workers;
    // Members of bytes of 64 kinds: dynamic blocks, and a compressed size
    // whose 2 % holds several windows.
    std::string tar;
    std::vector<Member> members;
    std::mt19937 gen(3);
    for (int i = 0; i < 16; ++i) {
        std::string data(size_t{1} << 20, '\0');
        for (char& c : data) c = static_cast<char>('0' + gen() % 64);
        members.push_back({"m" + std::to_string(i), static_cast<int64_t>(tar.size()) + 512, data.size()});
        tar += qt::tar_member(members.back().name, data);
    }
    tar += qt::tar_end();
    const Member& last = members.back();
    const std::string want = tar.substr(last.offset, last.size);
    const std::string gz = qt::gzip_member(tar, 1);

    struct Case {
        const char* what;
        std::function<void(zio::GzipPoint&)> spoil;  // of every point; none: as saved
        bool caught;  // else harmless when never referred to: the bytes right either way
    };
    const Case cases[] = {
        {"as saved", nullptr, false},
        {"one window byte changed", [](zio::GzipPoint& p) { p.window[p.window.size() / 2] ^= 1; }, false},
        {"every window byte changed", [](zio::GzipPoint& p) { for (auto& b : p.window) b ^= 1; }, true},
        {"the CRC changed", [](zio::GzipPoint& p) { p.crc ^= 0x100; }, true},
        {"the bit offset moved", [](zio::GzipPoint& p) { p.bit += 3; }, true},
    };
    // One first pass; each case starts from the index it saved.
    qt::CacheHome home{{.threshold = 0}};
    const std::string path = home.dir.path + "/a.tar.gz";
    qt::write_file(path, gz);
    ASSERT_EQ(catalogue(path).names, names_of(members));
    const std::string file = index_path(home.cache);
    ASSERT_FALSE(file.empty());
    const std::string first_index = qt::read_file(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qt::write_file(file, first_index);
        chmod(file.c_str(), 0600);  // as the cache makes its files
        size_t saved = 0;
        edit_index(path, home.cache, [&](zio::Index& ix) {
            saved = ix.gzip.size();
            if (c.spoil)
                for (auto& p : ix.gzip) c.spoil(p);
        });
        ASSERT_GE(saved, 4u) << "block starts kept in the index";
        const Listing second = catalogue(path);
        EXPECT_EQ(second.names, names_of(members));
        EXPECT_EQ(second.stats.decoded, 0u);
        bool error = true;
        ZStats stats;
        EXPECT_TRUE(member(path, last, &error, &stats) == want) << "the last member's bytes";
        EXPECT_FALSE(error);
        if (!c.spoil) {
            EXPECT_LT(stats.decoded, tar.size() / 3) << "decoded from a saved point near it";
        }
        if (c.caught) {
            EXPECT_GE(stats.decoded, last.offset + last.size) << "decoded from the start";
        }
        if (c.caught || !c.spoil) {
            EXPECT_EQ(index_path(home.cache).empty(), c.caught) << "an index the archive refused is removed";
        }
    }
}

TEST(IndexStream, NoIndexWrittenWhenOffStoppedSmallOrUnwritable) {
    struct Case {
        const char* what;
        zio::IndexSettings settings;
        std::function<bool()> poll;
        std::function<void(const qt::CacheHome&, const std::string& archive)> spoil;
        bool stops_reading = false;  // the catalogue ends at the stop
    };
    auto never = [] { return false; };
    auto none = [](const qt::CacheHome&, const std::string&) {};
    const Case cases[] = {
        {"the index off", {.enabled = false, .threshold = 0}, never, none},
        {"below the threshold", {.threshold = uint64_t{64} << 20}, never, none},
        // An index of another archive of the same size: the open waits
        // for the archive's hash to look for its own.
        {"Esc while hashing", {.threshold = 0}, [n = 0]() mutable { return ++n == 1; },
         [](const qt::CacheHome& h, const std::string& archive) {
             fs::create_directories(h.cache);
             chmod(h.cache.c_str(), 0700);
             const std::string other = h.cache + "/" + std::string(32, 'f') + "-" + std::to_string(fs::file_size(archive)) + ".idx";
             qt::write_file(other, "another archive's");
             chmod(other.c_str(), 0600);
         }},
        {"Esc while decoding", {.threshold = 0}, [n = 0]() mutable { return ++n == 1; }, none, true},
        {"the cache a symlink", {.threshold = 0}, never,
         [](const qt::CacheHome& h, const std::string&) {
             fs::create_directories(h.home + "/real");
             chmod((h.home + "/real").c_str(), 0700);
             fs::create_symlink(h.home + "/real", h.cache);
         }},
        {"the cache world-writable", {.threshold = 0}, never,
         [](const qt::CacheHome& h, const std::string&) { fs::create_directories(h.cache), chmod(h.cache.c_str(), 0777); }},
    };
    // The index files there, wherever the cache leads.
    auto index_files = [](const qt::CacheHome& h) {
        size_t n = 0;
        const std::string dir = fs::is_symlink(h.cache) ? h.home + "/real" : h.cache;
        if (fs::is_directory(dir))
            for (auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".idx";
        return n;
    };
    for (const Case& c : cases) {
        for (bool spoiled : {false, true}) {
            qt::CacheHome home(spoiled ? c.settings : zio::IndexSettings{.threshold = 0});
            std::vector<Member> members;
            const std::string tar = make_tar(30, &members);
            const std::string path = home.dir.path + "/a.tar.gz";
            qt::write_file(path, qt::gzip_member(tar));
            if (spoiled) c.spoil(home, path);
            const size_t before = index_files(home);
            const Listing l = catalogue(path, spoiled ? c.poll : std::function<bool()>(never));
            if (!(spoiled && c.stops_reading)) {
                EXPECT_EQ(l.names, names_of(members)) << c.what;
            }
            EXPECT_EQ(index_files(home) - before, spoiled ? 0u : 1u) << c.what << (spoiled ? "" : ": without the condition");
        }
    }
}

}  // namespace
