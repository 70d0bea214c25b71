// zstd access points inside a frame: after a forward pass over one large
// frame (made by the system's zstd, with its content checksum) a seek
// anywhere decodes at most one interval and reads the same bytes as the
// plain data; several frames with different windows, a skippable frame and
// a frame whose window is too large to copy still read right; damage inside
// the frame leaves the points before it usable; gigabytes of zeros keep
// the points' memory under the bound.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "support/support.h"
#include "zio/zstream.h"
#include "support/zstream_support.h"

namespace {

// Text-like bytes that compress to about a third, with random runs.
std::string text(size_t n, unsigned seed) {
    static const char* const words[] = {"tar ", "member ", "block ", "frame ", "window ", "point\n",
                                        "offset ", "header ", "quendle ", "ring ", "data ", "seek "};
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(n + 400);
    while (s.size() < n) {
        const unsigned r = gen();
        if (r % 64 == 0) s += qt::random_bytes(r % 256, gen());
        else s += words[r % 12];
    }
    s.resize(n);
    return s;
}


std::string output_of(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The window of a one-frame file, from zstd's own listing.
uint64_t window_of(const std::string& path) {
    const std::string l = output_of("zstd -lv " + path + " 2>/dev/null");
    const size_t at = l.find("Window Size: ");
    if (at == std::string::npos) return 0;
    const size_t open = l.find('(', at);
    return open == std::string::npos ? 0 : std::strtoull(l.c_str() + open + 1, nullptr, 10);
}


std::string read_all(ZStream* z) {
    std::string out;
    std::vector<char> buf(100003);
    for (;;) {
        const size_t got = zread(z, buf.data(), buf.size());
        out.append(buf.data(), got);
        if (got < buf.size()) return out;
    }
}

// Reads n bytes at `at` and checks them against data; returns the bytes
// decoded for it.
uint64_t read_at(ZStream* z, const std::string& data, int64_t at, size_t n) {
    std::vector<char> buf(n);
    const uint64_t before = zstats(z).decoded;
    EXPECT_EQ(zseek(z, at, SEEK_SET), 0);
    const size_t expect = at >= static_cast<int64_t>(data.size()) ? 0 : std::min(n, data.size() - at);
    const size_t got = zread(z, buf.data(), n);
    EXPECT_EQ(got, expect) << "read of " << n << " at " << at;
    EXPECT_TRUE(std::string(buf.data(), got) == data.substr(std::min<size_t>(at, data.size()), got))
        << "bytes at " << at;
    return zstats(z).decoded - before;
}

// The bound on one interval between access points that cover the stream
// evenly, plus the block and the read that a seek decodes anyway.
uint64_t interval_bound(uint64_t total, size_t points, size_t read) {
    return total / std::max<size_t>(1, points / 2) + (1 << 20) + read;
}

class ZstdPoints : public ::testing::Test {
protected:
    qt::TempDir dir;
};

TEST_F(ZstdPoints, OneFrameSeeksAnywhereDecodeAtMostOneInterval) {
    const std::string data = text(32 << 20, 21);
    qt::write_file("d", data);
    qt::shell("zstd -q -3 -c d > c.zst");
    const std::string listing = output_of("zstd -lv c.zst 2>/dev/null");
    ASSERT_NE(listing.find("# Zstandard Frames: 1\n"), std::string::npos) << listing;
    ASSERT_NE(listing.find("Check: XXH64"), std::string::npos) << listing;

    qt::Opened o("c.zst", ZFormat::zstd);
    ASSERT_NE(o.z, nullptr);
    ASSERT_TRUE(read_all(o.z) == data);
    EXPECT_TRUE(zeof(o.z));
    EXPECT_FALSE(zerror(o.z));
    const ZStats pass = zstats(o.z);
    EXPECT_EQ(pass.decoded, data.size());
    EXPECT_GE(pass.points, 3u);
    EXPECT_LE(pass.point_memory, kPointMemoryLimit);

    // Back and forth at random; each seek decodes at most one interval.
    std::mt19937 gen(5);
    for (int i = 0; i < 300; ++i) {
        const int64_t at = gen() % (data.size() + 1000);
        const size_t n = 1 + gen() % 70000;
        const uint64_t spent = read_at(o.z, data, at, n);
        EXPECT_LE(spent, interval_bound(data.size(), pass.points, n)) << "seek to " << at;
    }
    // From three places to the end of the data: the frame's checksum is
    // checked after a restart at an access point inside the frame.
    const auto size = static_cast<int64_t>(data.size());
    for (int64_t at : {int64_t{12345}, size / 3, size * 5 / 7}) {
        ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
        EXPECT_TRUE(read_all(o.z) == data.substr(at)) << at;
        EXPECT_TRUE(zeof(o.z));
        EXPECT_FALSE(zerror(o.z)) << "checksum after a restart before " << at;
    }
    EXPECT_LE(zstats(o.z).point_memory, kPointMemoryLimit);
}

TEST_F(ZstdPoints, DamageInsideTheFrameLeavesThePointsBeforeItUsable) {
    const std::string data = text(24 << 20, 22);
    qt::write_file("d", data);
    qt::shell("zstd -q -3 -c d > c.zst");
    std::string c = qt::read_file("c.zst");
    c.resize(c.size() * 3 / 5);
    qt::write_file("c.zst", c);

    qt::Opened o("c.zst", ZFormat::zstd);
    ASSERT_NE(o.z, nullptr);
    const std::string got = read_all(o.z);
    EXPECT_TRUE(zerror(o.z));
    ASSERT_GT(got.size(), data.size() / 2);
    ASSERT_LT(got.size(), data.size());
    EXPECT_TRUE(got == data.substr(0, got.size()));
    const ZStats pass = zstats(o.z);
    EXPECT_GE(pass.points, 2u);
    const std::string good = data.substr(0, got.size());
    std::mt19937 gen(9);
    for (int i = 0; i < 100; ++i) {
        const int64_t at = gen() % good.size();
        const size_t n = 1 + gen() % 5000;
        if (at + static_cast<int64_t>(n) > static_cast<int64_t>(good.size())) continue;
        EXPECT_LE(read_at(o.z, good, at, n), interval_bound(data.size(), pass.points, n)) << at;
    }
}

// A skippable frame: its magic, the length of its contents, the contents.
std::string skippable(size_t n) {
    std::string f("\x50\x2A\x4D\x18", 4);
    for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
    return f + qt::random_bytes(n, 3);
}

TEST_F(ZstdPoints, FramesOfDifferentWindowsAndASkippableFrame) {
    // Frame by frame: the usual level; no checksum; a window of 6 MiB (the
    // frame's size), too large to copy three times under the bound; the
    // usual level again; a window of 10 MiB that needs a larger ring than
    // the first.
    const std::string parts[] = {text(6 << 20, 1), text(5 << 20, 2), text(6 << 20, 3), text(3 << 20, 4),
                                 text(10 << 20, 5)};
    const char* const commands[] = {"zstd -q -3 -c p > f", "zstd -q -1 --no-check -c p > f",
                                    "zstd -q -3 --long=27 -c p > f", "zstd -q -3 -c p > f",
                                    "zstd -q -3 --long=27 -c p > f"};
    std::string file, data;
    std::vector<int64_t> starts;
    for (int i = 0; i < 5; ++i) {
        qt::write_file("p", parts[i]);
        qt::shell(commands[i]);
        if (i == 2) {
            EXPECT_GE(window_of("f"), uint64_t{6} << 20) << "a window too large to copy";
        }
        if (i == 1) file += skippable(100000);
        starts.push_back(static_cast<int64_t>(data.size()));
        file += qt::read_file("f");
        if (i == 2) qt::shell("cp f f3");
        data += parts[i];
    }
    EXPECT_GT(window_of("f"), uint64_t{8} << 20) << "the last frame needs a larger ring";
    EXPECT_GT(window_of("f"), window_of("f3"));
    file += skippable(10);
    qt::write_file("c.zst", file);

    {
        qt::Opened o("c.zst", ZFormat::zstd);
        ASSERT_NE(o.z, nullptr);
        ASSERT_TRUE(read_all(o.z) == data);
        EXPECT_TRUE(zeof(o.z));
        EXPECT_FALSE(zerror(o.z));
        EXPECT_LE(zstats(o.z).point_memory, kPointMemoryLimit);
        std::mt19937 gen(15);
        for (int i = 0; i < 150; ++i) read_at(o.z, data, gen() % (data.size() + 100), 1 + gen() % 30000);
        ASSERT_EQ(zseek(o.z, starts[3] + 1000, SEEK_SET), 0);
        EXPECT_TRUE(read_all(o.z) == data.substr(starts[3] + 1000));
        EXPECT_FALSE(zerror(o.z));
    }

    // Up to the fourth frame only (the ring stays the first one), so the
    // points inside the first two frames and the fourth spare decoding
    // from their frame's start; inside the frame with the large window a
    // seek decodes from that frame's start.
    const std::string four = data.substr(0, starts[4]);
    std::string cut = file.substr(0, file.size() - skippable(10).size() - qt::read_file("f").size());
    qt::write_file("c4.zst", cut);
    qt::Opened o("c4.zst", ZFormat::zstd);
    ASSERT_NE(o.z, nullptr);
    ASSERT_TRUE(read_all(o.z) == four);
    EXPECT_FALSE(zerror(o.z));
    for (int k : {0, 1, 3}) {
        const int64_t at = starts[k] + static_cast<int64_t>(parts[k].size()) - 3000;
        EXPECT_LT(read_at(o.z, four, at, 1000), parts[k].size() * 2 / 3) << "late in frame " << k;
    }
    const int64_t late = starts[2] + static_cast<int64_t>(parts[2].size()) - 3000;
    EXPECT_GE(read_at(o.z, four, late, 1000), parts[2].size() - 3000) << "the frame with the large window";
}

TEST_F(ZstdPoints, GigabytesOfZerosInOneFrameKeepThePointsSmall) {
    constexpr int64_t kTotal = int64_t{1} << 30;
    qt::shell("head -c " + std::to_string(kTotal) + " /dev/zero | zstd -q -3 -c > z.zst");
    qt::Opened o("z.zst", ZFormat::zstd);
    ASSERT_NE(o.z, nullptr);
    char buf[512];
    ASSERT_EQ(zseek(o.z, kTotal - 512, SEEK_SET), 0);
    ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf);
    EXPECT_EQ(zread(o.z, buf, 1), 0u);
    EXPECT_TRUE(zeof(o.z));
    EXPECT_FALSE(zerror(o.z));
    const ZStats first = zstats(o.z);
    EXPECT_EQ(first.decoded, static_cast<uint64_t>(kTotal));
    EXPECT_LE(first.point_memory, kPointMemoryLimit);
    EXPECT_GE(first.points, 3u);
    for (int64_t at : {kTotal - 5000000, int64_t{7000}, kTotal / 2 + 12345, kTotal / 3}) {
        const uint64_t before = zstats(o.z).decoded;
        ASSERT_EQ(zseek(o.z, at, SEEK_SET), 0);
        ASSERT_EQ(zread(o.z, buf, sizeof buf), sizeof buf);
        EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
        EXPECT_LE(zstats(o.z).decoded - before, interval_bound(kTotal, first.points, sizeof buf)) << at;
    }
}

}  // namespace
