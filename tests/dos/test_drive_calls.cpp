// What the drive's work costs in system calls, counted by a preloaded
// library in quendle-headless extracting every member ("KPPLUS F4"): each
// figure is the difference between two archives that differ only in the
// number of members (or of new directories), so the program's start and
// end cancel out. And what a signal that ends the program leaves at the
// close, which changes no signal mask.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <filesystem>
#include <string>

#include "support/process_support.h"
#include "support/support.h"

namespace {

using Counts = std::map<std::string, long>;

class DriveCalls : public ::testing::Test {
protected:
    qt::TempDir dir;
    std::string work, archive;

    void SetUp() override { qt::enter_work(dir, &work, &archive); }
    void TearDown() override { unsetenv("TZ"); }

    // quendle-headless on the archive with `lib` preloaded and the
    // variables `env` set.
    tt::Proc run_preloaded(const char* lib, const std::map<std::string, std::string>& env, const char* keys) {
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string old_asan = asan ? asan : "";
        setenv("LD_PRELOAD", lib, 1);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        setenv("ASAN_OPTIONS", (old_asan + ":verify_asan_link_order=0").c_str(), 1);
        tt::Proc p = tt::run({QUENDLE_HEADLESS_BIN, "--keys", keys, archive}, work);
        unsetenv("LD_PRELOAD");
        for (const auto& [k, v] : env) unsetenv(k.c_str());
        if (asan) setenv("ASAN_OPTIONS", old_asan.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        return p;
    }

    // The calls one extraction of `tar` into an empty directory made.
    Counts extract(const std::string& tar) {
        qt::write_file(archive, tar);
        qt::fresh_work(dir, work);
        const std::string counts = dir.path + "/counts";
        const tt::Proc p = run_preloaded(QUENDLE_COUNT_CALLS_LIB, {{"QUENDLE_COUNT_CALLS", counts}}, "KPPLUS F4");
        EXPECT_EQ(p.status, 0) << p.err;
        Counts c;
        std::ifstream in(counts);
        std::string name;
        long n;
        while (in >> name >> n) c[name] = n;
        EXPECT_FALSE(c.empty()) << "no counts written";
        std::remove(counts.c_str());
        return c;
    }
};

// Members in one directory, all with a '.' so that grey + selects them.
std::string flat(int members) {
    std::string tar;
    for (int i = 0; i < members; ++i) tar += qt::tar_member("flat/m" + std::to_string(i) + ".dat", std::string(100, 'x'));
    return tar + qt::tar_end();
}

// Directories of five members each.
std::string tree(int dirs) {
    std::string tar;
    for (int d = 0; d < dirs; ++d)
        for (int i = 0; i < 5; ++i)
            tar += qt::tar_member("d" + std::to_string(d) + "/m" + std::to_string(i) + ".dat", std::string(100, 'y'));
    return tar + qt::tar_end();
}

// What each further unit (member or directory) costs: the counts of the
// larger run less those of the smaller, per unit.
Counts per_unit(const Counts& small, const Counts& large, int units) {
    Counts per;
    for (const auto& [name, n] : large) per[name] = (n - small.at(name)) / units;
    return per;
}

// A member made in a directory the drive already went through and watches
// costs its open, write and close and one look at the watches: no signal
// mask changed, nothing checked or listed on disk.
TEST_F(DriveCalls, AMemberInAWatchedDirectoryCostsItsOpenWriteAndClose) {
    const Counts per = per_unit(extract(flat(10)), extract(flat(50)), 40);
    EXPECT_EQ(per.at("mask"), 0);
    EXPECT_EQ(per.at("stat"), 0);
    EXPECT_EQ(per.at("getdents"), 0);
    EXPECT_EQ(per.at("watch"), 0);
    EXPECT_EQ(per.at("openat"), 1);
    EXPECT_EQ(per.at("write"), 1);
    EXPECT_EQ(per.at("close"), 1);
    EXPECT_LE(per.at("read"), 1);
}

// A new directory is made once (the open of its first member fails on
// the listing of the directory above, with no open), opened once, watched
// once and listed once (its listing read to its end), and checked at most
// once on disk; its five members cost no more
// than in a directory already there. Its descriptor is closed when the
// drive forgets it at the end.
TEST_F(DriveCalls, ANewDirectoryIsOpenedWatchedAndListedOnce) {
    const Counts per = per_unit(extract(tree(4)), extract(tree(12)), 8);
    EXPECT_EQ(per.at("mkdir"), 1);
    EXPECT_EQ(per.at("watch"), 1);
    EXPECT_LE(per.at("getdents"), 2);
    EXPECT_LE(per.at("stat"), 1);
    EXPECT_EQ(per.at("mask"), 0);
    EXPECT_LE(per.at("openat"), 1 + 5);
    EXPECT_LE(per.at("close"), 5 + 1);
}

// A signal that ends the program just before or just after the rename
// that puts a member over the old file: no temporary is left, and the file
// at the name is whole, the old one or the member.
TEST_F(DriveCalls, SignalAtTheRenameLeavesOneWholeFile) {
    namespace fs = std::filesystem;
    const std::string member = "the member\n", old = "the old file\n";
    qt::write_file(archive, qt::tar_member("new.txt", member) + qt::tar_end());
    for (const char* when : {"before", "after"}) {
        SCOPED_TRACE(when);
        qt::fresh_work(dir, work);
        qt::write_file("NEW.TXT", old);
        const tt::Proc p = run_preloaded(QUENDLE_FAULT_DISK, {{"QUENDLE_FAULT_TERM_AT_RENAME", when}}, "F4");
        EXPECT_EQ(p.status, 128 + SIGTERM) << p.err;
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(work)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"NEW.TXT"});
        EXPECT_EQ(qt::read_file("NEW.TXT"), std::string(when) == "before" ? old : member);
    }
}

}  // namespace
