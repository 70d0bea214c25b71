// A gzip member resumed at deflate block starts that zlib finds (its
// Z_BLOCK stops, the independent oracle): from each, ISA-L decodes the
// rest of the member to the original bytes and verifies the trailer with
// the check carried over; a wrong window byte or check is caught.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "zio/gzip_resume.h"

namespace {

std::string text(size_t n) {
    static const char* words[] = {"tar ", "member ", "header ", "block ", "window ", "deflate ", "zero ", "\n"};
    std::mt19937 gen(5);
    std::string s;
    while (s.size() < n) {
        s += words[gen() % 8];
        if (gen() % 16 == 0) s += static_cast<char>(gen());
    }
    s.resize(n);
    return s;
}

std::vector<uint8_t> gzip(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, data.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Every block start but the first, as an index point.
std::vector<zio::GzipPoint> block_starts(const std::vector<uint8_t>& gz, const std::string& data) {
    std::vector<zio::GzipPoint> points;
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
    std::vector<uint8_t> out(data.size());
    z.next_in = const_cast<Bytef*>(gz.data());
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        int r = inflate(&z, Z_BLOCK);
        if (r == Z_STREAM_END) break;
        EXPECT_EQ(r, Z_OK);
        if (r != Z_OK) break;
        const bool boundary = (z.data_type & 128) && !(z.data_type & 64);
        if (boundary && z.total_out > 0) {
            zio::GzipPoint p;
            p.out = static_cast<int64_t>(z.total_out);
            p.bit = static_cast<int64_t>(z.total_in) * 8 - (z.data_type & 7);
            size_t w = std::min<size_t>(z.total_out, zio::kIndexWindow);
            p.window.assign(out.begin() + (z.total_out - w), out.begin() + z.total_out);
            p.crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(z.total_out)));
            p.isize = static_cast<uint32_t>(z.total_out);
            points.push_back(p);
        }
    }
    inflateEnd(&z);
    return points;
}

// The rest of the member decoded from p; ret gets ISA-L's last answer.
std::string resume(const std::vector<uint8_t>& gz, const zio::GzipPoint& p, size_t rest, int* ret) {
    inflate_state s;
    EXPECT_TRUE(zio::resume_inflate(&s, p, gz[p.bit / 8]));
    std::string out(rest + 64, '\0');
    const int64_t at = zio::resume_offset(p);
    s.next_in = const_cast<uint8_t*>(gz.data() + at);
    s.avail_in = static_cast<uint32_t>(gz.size() - at);
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = static_cast<uint32_t>(out.size());
    *ret = isal_inflate(&s);
    if (*ret == ISAL_DECOMP_OK && s.block_state != ISAL_BLOCK_FINISH) *ret = 1;  // not at the member's end
    out.resize(out.size() - s.avail_out);
    return out;
}

TEST(GzipResume, FromEveryBlockStartTheRestAndAVerifiedTrailer) {
    const std::string data = text(3 << 20);
    const auto gz = gzip(data);
    const auto points = block_starts(gz, data);
    ASSERT_GE(points.size(), 4u) << "the oracle found too few blocks";
    bool unaligned = false;
    for (const auto& p : points) {
        int ret = 0;
        const size_t rest = data.size() - static_cast<size_t>(p.out);
        EXPECT_EQ(resume(gz, p, rest, &ret), data.substr(static_cast<size_t>(p.out))) << "from bit " << p.bit;
        EXPECT_EQ(ret, ISAL_DECOMP_OK) << "from bit " << p.bit;
        unaligned |= p.bit % 8 != 0;
    }
    EXPECT_TRUE(unaligned) << "no block start off a byte boundary was tried";
}

TEST(GzipResume, AWrongCheckLengthOrWindowIsCaught) {
    const std::string data = text(1 << 20);
    const auto gz = gzip(data);
    const auto points = block_starts(gz, data);
    ASSERT_FALSE(points.empty());
    const zio::GzipPoint& p = points[points.size() / 2];
    const size_t rest = data.size() - static_cast<size_t>(p.out);
    int ret = 0;
    zio::GzipPoint bad = p;
    bad.crc ^= 1;
    resume(gz, bad, rest, &ret);
    EXPECT_EQ(ret, ISAL_INCORRECT_CHECKSUM) << "crc";
    bad = p;
    bad.isize += 1;
    resume(gz, bad, rest, &ret);
    EXPECT_EQ(ret, ISAL_INCORRECT_CHECKSUM) << "length";
    // Text like this refers back into the window at once: a changed byte
    // there changes the output (and so the check).
    bad = p;
    for (auto& b : bad.window) b ^= 0x20;
    std::string out = resume(gz, bad, rest, &ret);
    EXPECT_NE(out, data.substr(static_cast<size_t>(p.out)));
    EXPECT_NE(ret, ISAL_DECOMP_OK);
}

}  // namespace
