// How the end of a compressed stream reads: a check over the whole stream
// that does not match, a skippable frame cut short and a frame whose window
// is over the decoders' limit are damage, as the tools themselves report
// them.
#include <gtest/gtest.h>

#include "support.h"
#include "zio/zstream.h"
#include "zstream_support.h"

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

}  // namespace
