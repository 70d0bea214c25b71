// The fixture of the tests that run the whole program without a terminal
// in a scratch directory: the archive a.tar beside work/, which is the
// current directory while the program runs, dates in UTC, and the message
// boxes of the run collected at its key waits.
#pragma once
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/headless.h"
#include "pc/bios_keys.h"
#include "support/support.h"
#include "zio/parallel.h"

namespace qt {

// Every regular file below root (by its path from root) with its bytes.
inline std::map<std::string, std::string> files_below(const std::string& root) {
    std::map<std::string, std::string> m;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            m[std::filesystem::relative(e.path(), root).string()] = read_file(e.path());
    return m;
}

using Boxes = std::vector<std::string>;

class HeadlessWork : public ::testing::Test {
protected:
    TempDir dir;          // holds the archive, what lies "outside" and work/
    std::string work;     // the current directory while the program runs
    std::string archive;  // absolute path of the archive
    HeadlessHost host;
    Boxes boxes;          // the message boxes of the last run, in order
    int waits = 0;        // the key waits of the last run
    // Called at each key wait, after its box is taken and before its key.
    std::function<void()> at_wait;

    void SetUp() override {
        enter_work(dir, &work, &archive);
        host.on_wait = [this] {
            ++waits;
            if (message_box_shown()) boxes.push_back(message_text());
            if (at_wait) at_wait();
        };
    }
    void TearDown() override {
        std::filesystem::current_path(dir.path);
        unsetenv("TZ");
    }
    // The program on the archive (or on `name`) with these keys.
    int run(std::vector<uint16_t> keys, const std::string& name = "") {
        boxes.clear();
        waits = 0;
        host.keys.assign(keys.begin(), keys.end());
        return headless_run(host, {name.empty() ? archive : name});
    }
    // An empty work/ again, as the current directory.
    void fresh_work() { qt::fresh_work(dir, work); }
    std::string file(const std::string& name) { return read_file(work + "/" + name); }
};

// Every member with a '.' extracted (grey +, F4) into a fresh work/ with
// the decoders' worker count and budget set, the settings reset after.
class ParallelExtract : public HeadlessWork {
protected:
    void TearDown() override {
        zio::reset_parallel_settings();
        HeadlessWork::TearDown();
    }
    struct Result {
        Boxes boxes;
        std::map<std::string, std::string> files;
    };
    // budget 0: the machine's default.
    Result extract_all(const std::string& name, unsigned workers, size_t budget = 0) {
        zio::Parallel p = zio::parallel_defaults();
        p.workers = workers;
        if (budget) p.budget = budget;
        zio::set_parallel_settings(p);
        fresh_work();
        EXPECT_EQ(run({pckey::GreyPlus, pckey::F4}, name), 0);
        return {boxes, files_below(work)};
    }
};

}  // namespace qt
