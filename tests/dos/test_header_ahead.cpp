// The header records read ahead by workers for a plain archive's header
// walk: every header of the walk kept, with the file's bytes, whatever the
// segment size and worker count; the walk through the stream the same as
// with no workers, also where data only looks like a header, where the
// budget holds one block, and where the archive is cut or damaged; and
// workers waiting for room let go at the close.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "dos/dos.h"
#include "dos/header_ahead.h"
#include "support/support.h"
#include "zio/parallel.h"

namespace fs = std::filesystem;

namespace {

// Members of many sizes around the record and the segment sizes, and one
// member whose data is an archive of its own: its headers lie at 512-byte
// offsets and look like headers to a worker's scan.
std::string mixed_archive(bool planted) {
    std::string a;
    const size_t sizes[] = {0, 1, 511, 512, 513, 4096, 5000, 70000, 300000, 3, 0, 2047, 9000, 1};
    unsigned seed = 1;
    for (int round = 0; round < 6; ++round)
        for (size_t n : sizes) {
            a += qt::tar_member("m" + std::to_string(seed) + ".bin", qt::random_bytes(n, seed));
            ++seed;
        }
    if (planted) {
        std::string inner;
        for (int i = 0; i < 40; ++i) inner += qt::tar_member("inner" + std::to_string(i), std::string(700, 'x'));
        a += qt::tar_member("inner.tar", inner + qt::tar_end());
    }
    a += qt::tar_header("dir/", 0, 946684800, '5');
    return a + qt::tar_end();
}

// The offsets of the headers the catalogue reads, the end mark's with them.
std::vector<int64_t> header_offsets(const std::string& a) {
    std::vector<int64_t> at;
    for (size_t pos = 0; pos + 512 <= a.size();) {
        at.push_back(static_cast<int64_t>(pos));
        if (a[pos] == '\0') break;
        const uint64_t size = std::stoull(a.substr(pos + 124, 12), nullptr, 8);
        pos += 512 + (size + 511) / 512 * 512;
    }
    return at;
}

struct Settings {
    unsigned workers;
    size_t chunk, budget;
};

class HeaderAhead : public ::testing::Test {
protected:
    void TearDown() override { zio::reset_parallel_settings(); }
    qt::TempDir dir;
};

TEST_F(HeaderAhead, EveryHeaderOfTheWalkIsKeptWithTheFilesBytes) {
    const std::string a = mixed_archive(false);
    qt::write_file("a.tar", a);
    const std::vector<int64_t> at = header_offsets(a);
    ASSERT_GT(at.size(), 80u);
    const Settings table[] = {{1, 512, 1 << 20}, {2, 4096, 1 << 20}, {4, 65536, 1 << 20}, {8, 1 << 20, 1 << 20},
                              {3, 150000, 1 << 20}};
    for (const Settings& s : table) {
        SCOPED_TRACE("workers " + std::to_string(s.workers) + ", segments of " + std::to_string(s.chunk));
        zio::set_parallel_settings({s.workers, s.budget, s.chunk});
        const int fd = ::open("a.tar", O_RDONLY);
        ASSERT_GE(fd, 0);
        auto ahead = dosfs::HeaderAhead::start(fd, static_cast<int64_t>(a.size()));
        ASSERT_TRUE(ahead);
        for (int64_t pos : at) {
            char got[512];
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            auto took = ahead->take(pos, got, sizeof got);
            while (took == dosfs::HeaderAhead::Take::miss && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                took = ahead->take(pos, got, sizeof got);
            }
            ASSERT_EQ(took, dosfs::HeaderAhead::Take::hit) << "no record kept at " << pos << " within 5 s";
            ASSERT_EQ(std::string(got, sizeof got), a.substr(static_cast<size_t>(pos), 512)) << "at " << pos;
        }
        // Part of a kept record, then anything but a header.
        char part[100];
        EXPECT_EQ(ahead->take(at.back(), part, sizeof part), dosfs::HeaderAhead::Take::hit);
        EXPECT_EQ(ahead->take(at.back() + 1, part, 512), dosfs::HeaderAhead::Take::miss);
        EXPECT_EQ(ahead->take(at[0], part, sizeof part), dosfs::HeaderAhead::Take::over) << "a step back";
        EXPECT_EQ(ahead->take(at.back(), part, sizeof part), dosfs::HeaderAhead::Take::over);
        ahead.reset();
        ::close(fd);
    }
}

TEST_F(HeaderAhead, NoWorkersWhereTheyCannotHelp) {
    qt::write_file("a.tar", mixed_archive(false));
    const int fd = ::open("a.tar", O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto size = static_cast<int64_t>(fs::file_size("a.tar"));
    zio::set_parallel_settings({0, 1 << 20, 4096});
    EXPECT_FALSE(dosfs::HeaderAhead::start(fd, size)) << "workers 0: the walk alone";
    zio::set_parallel_settings({4, 1 << 20, static_cast<size_t>(size)});
    EXPECT_FALSE(dosfs::HeaderAhead::start(fd, size)) << "one segment";
    zio::set_parallel_settings({4, 1 << 20, 0});
    EXPECT_FALSE(dosfs::HeaderAhead::start(fd, size)) << "a small file, segments of the default size";
    ::close(fd);
}

// What a walk as the catalogue's reads through the stream: per header the
// count read, the bytes, the error and end flags; then a step back to the
// first member's data and a larger read there.
struct Walked {
    std::vector<std::string> steps;
    bool operator==(const Walked&) const = default;
};

Walked walk(const char* name) {
    Walked w;
    DOSFILE* f = dos_fopen(name, "rb");
    if (!f) return w;
    char h[512];
    for (;;) {
        const size_t got = dos_fread(h, 1, sizeof h, f);
        w.steps.push_back(std::to_string(got) + (dos_ferror(f) ? " error" : "") + (dos_feof(f) ? " eof" : "") + " " +
                          std::string(h, got));
        if (got < sizeof h || h[0] == '\0') break;
        const uint64_t size = std::stoull(std::string(h + 124, 12), nullptr, 8);
        if (size != 0) dos_fseek(f, static_cast<int64_t>((size + 511) / 512 * 512), SEEK_CUR);
    }
    std::string data(70000, '\0');
    dos_fseek(f, 512, SEEK_SET);
    data.resize(dos_fread(data.data(), 1, data.size(), f));
    w.steps.push_back(data);
    dos_fclose(f);
    return w;
}

TEST_F(HeaderAhead, TheWalkThroughTheStreamReadsAsWithoutWorkers) {
    const std::string whole = mixed_archive(true);
    std::string damaged = whole;
    const std::vector<int64_t> at = header_offsets(whole);
    damaged[static_cast<size_t>(at[at.size() / 2]) + 257] = 'X';  // a magic the catalogue refuses
    struct Archive {
        const char* what;
        std::string bytes;
    };
    const Archive archives[] = {
        {"whole, data that looks like headers", whole},
        {"cut inside a header", whole.substr(0, static_cast<size_t>(at[at.size() / 3]) + 200)},
        {"cut inside a member's data", whole.substr(0, static_cast<size_t>(at[at.size() / 3]) + 5000)},
        {"a refused magic halfway", damaged},
    };
    const Settings table[] = {{1, 512, 1 << 20}, {4, 4096, 1 << 20}, {8, 65536, 1 << 20},
                              {3, 8192, 1}, {6, 512, 1}};  // budget 1: one block of records
    const uint64_t served = dosfs::HeaderAhead::served();
    for (const Archive& arc : archives) {
        SCOPED_TRACE(arc.what);
        qt::write_file("a.tar", arc.bytes);
        zio::set_parallel_settings({0, 1 << 20, 0});
        const Walked alone = walk("a.tar");
        ASSERT_GT(alone.steps.size(), 20u);
        for (const Settings& s : table) {
            SCOPED_TRACE("workers " + std::to_string(s.workers) + ", segments of " + std::to_string(s.chunk) +
                         ", budget " + std::to_string(s.budget));
            zio::set_parallel_settings({s.workers, s.budget, s.chunk});
            EXPECT_EQ(walk("a.tar"), alone);
        }
    }
    // A walk may outrun its workers and take nothing from them, but not
    // every walk of the table.
    EXPECT_GT(dosfs::HeaderAhead::served(), served);
}

// Workers that wait for room (the budget one block, the reader gone no
// further than the first header) end at the close.
TEST_F(HeaderAhead, WorkersWaitingForRoomEndAtTheClose) {
    qt::write_file("a.tar", mixed_archive(false));
    zio::set_parallel_settings({8, 1, 512});
    for (int i = 0; i < 20; ++i) {
        DOSFILE* f = dos_fopen("a.tar", "rb");
        ASSERT_TRUE(f);
        char h[512];
        ASSERT_EQ(dos_fread(h, 1, sizeof h, f), sizeof h);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        EXPECT_EQ(dos_fclose(f), 0);
    }
}

}  // namespace
