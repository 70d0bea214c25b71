// zstd access points over a whole pass: frame starts are points too, which
// is all a file of frames with large windows has, and points that hold a
// copy of a window keep the memory bound in use as they are thinned.
#include <gtest/gtest.h>

#include <random>

#include "support/support.h"
#include "zio/zstream.h"
#include "support/zstream_support.h"

namespace {

// Text-like bytes that compress to about a third.
std::string text(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s;
    s.reserve(n + 64);
    while (s.size() < n) {
        const unsigned r = gen();
        s += r % 50 == 0 ? qt::random_bytes(r % 200, r) : "word " + std::to_string(r % 50000) + (r % 7 ? " " : "\n");
    }
    s.resize(n);
    return s;
}

// The window of the first frame of a file, from zstd's own listing.
uint64_t window_of(const std::string& path) {
    qt::shell("zstd -lv " + path + " > list 2>/dev/null");
    const std::string l = qt::read_file("list");
    const size_t at = l.find("Window Size: ");
    const size_t open = at == std::string::npos ? at : l.find('(', at);
    return open == std::string::npos ? 0 : std::strtoull(l.c_str() + open + 1, nullptr, 10);
}

std::string read_all(ZStream* z) {
    std::string out;
    std::vector<char> buf(1 << 16);
    for (size_t n; (n = zread(z, buf.data(), buf.size())) > 0;) out.append(buf.data(), n);
    return out;
}

// Bytes decoded to read 512 bytes at `at`, checked against data.
uint64_t cost_of_read(ZStream* z, const std::string& data, int64_t at) {
    const uint64_t before = zstats(z).decoded;
    char buf[512];
    EXPECT_EQ(zseek(z, at, SEEK_SET), 0);
    EXPECT_EQ(zread(z, buf, sizeof buf), sizeof buf) << at;
    EXPECT_TRUE(std::string(buf, sizeof buf) == data.substr(at, sizeof buf)) << at;
    return zstats(z).decoded - before;
}

class ZstdFrames : public ::testing::Test {
protected:
    qt::TempDir dir;
};

// Four frames of 1.5 MiB with a 16 MiB window (from a pipe, so that zstd
// does not shrink it to the input): too large to copy, so the frame starts
// are the only points, and a seek near the end starts at the last frame.
TEST_F(ZstdFrames, FrameStartsAreTheAccessPointsOfLargeWindows) {
    std::string data;
    for (unsigned i = 0; i < 4; ++i) {
        const std::string part = text(3 << 19, i);
        qt::write_file("p", part);
        qt::shell(std::string("cat p | zstd -q --long=24 -c ") + (i ? ">>" : ">") + " c.zst");
        data += part;
    }
    ASSERT_GE(window_of("c.zst"), uint64_t{16} << 20);
    qt::Opened o("c.zst");
    ASSERT_NE(o.z, nullptr);
    ASSERT_TRUE(read_all(o.z) == data);
    EXPECT_FALSE(zerror(o.z));
    const auto size = static_cast<int64_t>(data.size());
    EXPECT_LT(cost_of_read(o.z, data, size - 4000), data.size() / 2);
    EXPECT_LT(cost_of_read(o.z, data, size / 2 + 1000), data.size() * 3 / 4);
}

// One frame whose points each copy a 2 MiB window: a few fit under the
// bound. As the pass goes on they are thinned one at a time, so that after
// it no further point would fit, and a seek anywhere decodes at most about
// the stream divided among them.
TEST_F(ZstdFrames, ThinnedPointsKeepTheBoundInUse) {
    const std::string data = text(24 << 20, 7);
    qt::write_file("d", data);
    qt::shell("zstd -q -3 -c d > c.zst");
    ASSERT_EQ(window_of("c.zst"), uint64_t{2} << 20);
    qt::Opened o("c.zst");
    ASSERT_NE(o.z, nullptr);
    ASSERT_TRUE(read_all(o.z) == data);
    const ZStats pass = zstats(o.z);
    ASSERT_GE(pass.points, 2u);
    const size_t each = pass.point_memory / pass.points;
    EXPECT_GT(pass.point_memory + each, kPointMemoryLimit) << pass.points << " points";
    uint64_t worst = 0;
    for (int64_t at = static_cast<int64_t>(data.size()) - 1000; at > 0; at -= 997 * 1024)
        worst = std::max(worst, cost_of_read(o.z, data, at));
    EXPECT_LE(worst, data.size() / pass.points + (1 << 20));
}

}  // namespace
