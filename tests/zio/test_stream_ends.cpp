// How the end of a compressed stream reads: a check over the whole stream
// that does not match, a skippable frame cut short and a frame whose window
// is over the decoders' limit are damage, as the tools themselves report
// them.
#include <gtest/gtest.h>

#include "support/hostile_support.h"
#include "support/support.h"
#include "zio/zstream.h"
#include "support/zstream_support.h"

namespace {

TEST(StreamEnds, DamageAtTheEndIsReported) {
    qt::TempDir dir;
    const std::string data = qt::random_bytes(200000, 4);
    qt::write_file("d", data);
    struct Row {
        const char* what;
        const char* command;  // makes c.out from d
        bool flip;            // a bit flipped in the second-to-last byte
        size_t decoded;       // bytes of d read before the error
    } rows[] = {
        // The stream's combined check, after the last block's.
        {"bzip2 stream check", "bzip2 -c d > c.out", true, data.size()},
        // A skippable frame that claims 1000 bytes and has 10.
        {"cut skippable frame", "zstd -q -c d > c.out && printf '\\120\\052\\115\\030\\350\\003\\000\\000' >> c.out"
                                " && head -c 10 d >> c.out", false, data.size()},
        // A window of 256 MiB, twice what zstd -d decodes without being told.
        {"window over the limit", "zstd -q --long=28 -c < d > c.out && ! zstd -q -d -c c.out > /dev/null 2>&1",
         false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        qt::shell(r.command);
        if (r.flip) {
            std::string c = qt::read_file("c.out");
            c[c.size() - 2] = static_cast<char>(c[c.size() - 2] ^ 0x10);
            qt::write_file("c.out", c);
            EXPECT_NE(std::system("bzip2 -t c.out 2>/dev/null"), 0) << "bzip2 itself finds the damage";
        }
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        std::string got;
        std::vector<char> buf(1 << 16);
        for (size_t n; (n = zread(o.z, buf.data(), buf.size())) > 0;) got.append(buf.data(), n);
        EXPECT_TRUE(zerror(o.z));
        EXPECT_FALSE(zeof(o.z));
        EXPECT_EQ(got.size(), r.decoded);
        EXPECT_TRUE(got == data.substr(0, got.size()));
    }
}

// A skippable frame longer than what the reader holds at once, at the end
// of the file: an end when all of its bytes are there, damage when the
// last is missing.
TEST(StreamEnds, ALongSkippableFrameAtTheEnd) {
    qt::TempDir dir;
    const std::string data = qt::random_bytes(5000, 6);
    qt::write_file("d", data);
    qt::shell("zstd -q -c d > f");
    const size_t claim = 1 << 20;
    std::string frame("\x50\x2A\x4D\x18", 4);
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((claim >> (8 * i)) & 0xFF);
    frame += std::string(claim, 'k');
    for (const size_t missing : {0, 1}) {
        SCOPED_TRACE(std::to_string(missing) + " bytes missing");
        qt::write_file("c.out", qt::read_file("f") + frame.substr(0, frame.size() - missing));
        qt::Opened o("c.out");
        ASSERT_NE(o.z, nullptr);
        std::vector<char> buf(2 * data.size());
        EXPECT_EQ(zread(o.z, buf.data(), buf.size()), data.size());
        EXPECT_TRUE(std::string(buf.data(), data.size()) == data);
        EXPECT_EQ(zerror(o.z), missing > 0);
        EXPECT_EQ(zeof(o.z), missing == 0);
    }
}

// A bzip2 block whose next mark never comes: its search ends where no
// block's bits can reach, not at the end of the file, which is never read
// whole; the block reads as damage.
TEST(StreamEnds, ABzip2BlockWithoutAnEndIsSearchedOnlySoFar) {
    qt::TempDir dir;
    std::string bytes("BZh9\x31\x41\x59\x26\x53\x59\x12\x34\x56\x78", 14);
    bytes += std::string(32 << 20, '\0');
    qt::write_file("c.out", bytes);
    qt::Opened o("c.out");
    ASSERT_NE(o.z, nullptr);
    const qt::ReadCount before = qt::ReadCount::now();
    char buf[512];
    EXPECT_EQ(zread(o.z, buf, sizeof buf), 0u);
    EXPECT_TRUE(zerror(o.z));
    EXPECT_LT(qt::ReadCount::now().bytes - before.bytes, 8 * qt::kMiB);
}

}  // namespace
