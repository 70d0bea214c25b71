// Every member of a compressed archive extracted at once (grey +, F4) with
// a worker decoding ahead of the copy: the files and messages of the pass
// without one, whole or damaged at a spread of places.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "pc/bios_keys.h"
#include "support/headless_work.h"
#include "support/support.h"
#include "zio/parallel.h"

namespace fs = std::filesystem;

namespace {

using ExtractAhead = qt::ParallelExtract;

// The pass with 0 workers is the reference: each compressed copy, whole or damaged, is first
// extracted that way, and the passes with workers must give equal boxes and files.
TEST_F(ExtractAhead, SameFilesAndMessagesAsWithoutAWorker) {
    std::mt19937 gen(7);
    std::string tar;
    for (int i = 0; i < 40; ++i) {
        // Members 0, 9, 18, 27 and 36 have 600000 bytes or more, so each is longer than one 300
        // KiB xz block; the others stay below 90000.
        const size_t n = i % 9 == 0 ? 600000 + gen() % 400000 : gen() % 90000;
        // The last part takes the remainder of the division: n = 11 gives 3 + 3 + 5.
        std::string data = qt::random_bytes(n / 3, gen()) + std::string(n / 3, 'z') + qt::random_bytes(n - 2 * (n / 3), gen());
        tar += qt::tar_member("d" + std::to_string(i % 4) + "/m" + std::to_string(i) + ".bin", data);
    }
    tar += qt::tar_end();
    qt::write_file(archive, tar);
    const Result plain = extract_all(archive, 0);
    ASSERT_EQ(plain.boxes, qt::Boxes{});
    ASSERT_EQ(plain.files.size(), 40u);
    const char* const commands[] = {"gzip -c", "bzip2 -1 -c", "xz -T2 --block-size=300KiB -c", "zstd -q -c"};
    for (const char* cmd : commands) {
        qt::shell(std::string(cmd) + " < " + archive + " > " + dir.path + "/c.z");
        const std::string good = qt::read_file(dir.path + "/c.z");
        for (const int tenth : {0, 2, 5, 8}) {
            for (const bool cut : {true, false}) {
                // Tenth 0 stands for the undamaged file and needs one round, not two, which leaves
                // seven cases for each command.
                if (tenth == 0 && !cut) continue;
                SCOPED_TRACE(testing::Message() << cmd << (tenth == 0 ? ", whole" : cut ? ", cut at " : ", flipped at ")
                                                << tenth << "/10");
                std::string bytes = good;
                // Multiplying first keeps the precision: 1009 bytes at tenth 5 give 504, not 500.
                // With tenth at most 8, the offset stays inside a non-empty file.
                const size_t at = good.size() * static_cast<size_t>(tenth) / 10;
                if (tenth != 0) {
                    if (cut) bytes.resize(at);
                    else bytes[at] = static_cast<char>(bytes[at] ^ 0x08);
                }
                qt::write_file(dir.path + "/d.z", bytes);
                const Result sequential = extract_all(dir.path + "/d.z", 0);
                if (tenth == 0) {
                    EXPECT_EQ(sequential.boxes, qt::Boxes{});
                    // Compared inside EXPECT_TRUE, so a failure does not print the files'
                    // contents.
                    EXPECT_TRUE(sequential.files == plain.files);
                } else if (cut) {
                    // Only a cut must bring a message here; after a flip the sequential result is
                    // taken as it comes.
                    EXPECT_FALSE(sequential.boxes.empty());
                }
                for (const unsigned workers : {1u, 4u}) {
                    const Result ahead = extract_all(dir.path + "/d.z", workers);
                    EXPECT_EQ(ahead.boxes, sequential.boxes) << "workers " << workers;
                    EXPECT_TRUE(ahead.files == sequential.files) << "workers " << workers;
                }
            }
        }
    }
}

}  // namespace
