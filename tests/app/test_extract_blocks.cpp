// Members of multi-block xz and bzip2 archives extracted (grey +, F4) while
// workers decode the blocks ahead of the copy: the files and messages of
// the sequential pass for worker counts and budgets low and high, with
// members left out between the selected ones, whole or damaged in a
// middle block.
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

using ExtractBlocks = qt::ParallelExtract;

TEST_F(ExtractBlocks, SameFilesAndMessagesAsTheSequentialPass) {
    // Selected members (with a dot) between left-out ones (without), some
    // of them longer than a block, so that the copy skips across blocks.
    std::mt19937 gen(11);
    std::string tar;
    size_t selected = 0;
    for (int i = 0; i < 30; ++i) {
        const size_t n = i % 7 == 3 ? 700000 : i % 5 == 1 ? 300000 : gen() % 60000;
        const std::string data = qt::random_bytes(n / 2, gen()) + std::string(n - n / 2, static_cast<char>('a' + i % 26));
        const bool dot = i % 3 != 2;
        selected += dot;
        tar += qt::tar_member("m" + std::to_string(i) + (dot ? ".bin" : ""), data);
    }
    tar += qt::tar_end();
    qt::write_file(archive, tar);
    struct Setting {
        unsigned workers;
        size_t budget;
    };
    const Setting settings[] = {{1, size_t{256} << 20}, {4, size_t{256} << 20}, {4, size_t{3} << 20}, {8, 64 << 10}};
    for (const char* cmd : {"xz -T2 --block-size=200KiB -c", "bzip2 -1 -c"}) {
        qt::shell(std::string(cmd) + " < " + archive + " > " + dir.path + "/c.z");
        const std::string good = qt::read_file(dir.path + "/c.z");
        struct Damage {
            int tenth;
            bool cut;
        };
        for (const Damage d : {Damage{0, false}, Damage{5, true}, Damage{3, false}, Damage{6, false}}) {
            SCOPED_TRACE(testing::Message() << cmd << (d.tenth == 0 ? ", whole" : d.cut ? ", cut at " : ", flipped at ")
                                            << d.tenth << "/10");
            std::string bytes = good;
            const size_t at = good.size() * static_cast<size_t>(d.tenth) / 10;
            if (d.tenth != 0 && d.cut) bytes.resize(at);
            if (d.tenth != 0 && !d.cut) bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
            qt::write_file(dir.path + "/d.z", bytes);
            const Result sequential = extract_all(dir.path + "/d.z", 0, 0);
            if (d.tenth == 0) {
                EXPECT_EQ(sequential.boxes, qt::Boxes{});
                EXPECT_EQ(sequential.files.size(), selected);
            } else {
                EXPECT_FALSE(sequential.boxes.empty());
                EXPECT_LT(sequential.files.size(), selected + 1);
            }
            for (const Setting& s : settings) {
                const Result ahead = extract_all(dir.path + "/d.z", s.workers, s.budget);
                EXPECT_EQ(ahead.boxes, sequential.boxes) << s.workers << " workers, budget " << s.budget;
                EXPECT_TRUE(ahead.files == sequential.files) << s.workers << " workers, budget " << s.budget;
            }
        }
    }
}

}  // namespace
