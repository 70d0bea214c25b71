// The drive under faults and at its edges: a signal the moment a file is
// made, interrupted writes, temporaries' names already taken, the modes a
// replaced file and a made directory get, a small descriptor limit, and a
// block device as the archive.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "app/state.h"
#include "dos/dos.h"
#include "pc/bios_keys.h"
#include "support/process_support.h"
#include "support/headless_work.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

using qt::Boxes;

class DriveFaults : public qt::HeadlessWork {
protected:
    // quendle-headless on the archive with the fault library preloaded and
    // the fault `what` on; the screen at its last key wait on its output.
    tt::Proc run_faulty(const char* what, const std::string& keys) {
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string old_asan = asan ? asan : "";
        setenv("LD_PRELOAD", QUENDLE_FAULT_DISK, 1);
        setenv(what, "1", 1);
        setenv("ASAN_OPTIONS", (old_asan + ":verify_asan_link_order=0").c_str(), 1);
        tt::Proc p = tt::run({QUENDLE_HEADLESS_BIN, "--keys", keys, "--screen", archive}, work);
        unsetenv("LD_PRELOAD");
        unsetenv(what);
        if (asan) setenv("ASAN_OPTIONS", old_asan.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
        return p;
    }
};

// A signal that ends the program the moment a file is made (before the
// drive has entered it among the files to discard) still finds it there:
// nothing is left, whether a file stood at the name or not.
TEST_F(DriveFaults, SignalRightAfterAFileIsMadeLeavesNothing) {
    qt::write_file(archive, qt::tar_member("new.txt", "new\n") + qt::tar_end());
    for (const bool stood : {false, true}) {
        SCOPED_TRACE(stood ? "over a file" : "where nothing stood");
        qt::fresh_work(dir, work);
        if (stood) qt::write_file("NEW.TXT", "the old file\n");
        const std::set<std::string> before = qt::tree(work);
        const tt::Proc p = run_faulty("QUENDLE_FAULT_TERM_AT_CREATE", "F4");
        EXPECT_EQ(p.status, 128 + SIGTERM) << p.err;
        EXPECT_EQ(qt::tree(work), before);
        if (stood) {
            EXPECT_EQ(qt::read_file("NEW.TXT"), "the old file\n");
        }
    }
}

// Writes interrupted before they write anything are made again: the
// copy is whole and no error is reported.
TEST_F(DriveFaults, InterruptedWritesAreRetried) {
    const std::string big = qt::random_bytes(1024 * 1024 + 77, 3), small = "small\n";
    qt::write_file(archive, qt::tar_member("big.bin", big) + qt::tar_member("small.txt", small) + qt::tar_end());
    const tt::Proc p = run_faulty("QUENDLE_FAULT_EINTR_WRITES", "KPPLUS F4 F1");
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out.find("error"), std::string::npos) << p.out;
    EXPECT_TRUE(qt::read_file("BIG.BIN") == big);
    EXPECT_EQ(qt::read_file("SMALL.TXT"), small);
}

// The drive's own temporary names, already taken by files it did not
// make, are passed over: the replaced file holds exactly the member's
// bytes and the files at those names stay as they were.
TEST_F(DriveFaults, TemporaryNamesAlreadyTakenArePassedOver) {
    const std::string data = "the member\n";
    qt::write_file(archive, qt::tar_member("f.txt", data) + qt::tar_end());
    qt::write_file("F.TXT", "old");
    // The temporary the drive uses now, seen while the copy runs.
    std::string seen;
    static std::string* g_seen = nullptr;
    g_seen = &seen;
    host.on_start = [] {
        dos_set_write_watch(+[] {
            for (auto& e : fs::directory_iterator("."))
                if (e.path().filename().string().rfind(".quendle-", 0) == 0) *g_seen = e.path().filename().string();
        });
    };
    ASSERT_EQ(run({pckey::F4}), 0);
    const std::string prefix = ".quendle-" + std::to_string(getpid()) + "-";
    ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
    const unsigned last = static_cast<unsigned>(std::stoul(seen.substr(prefix.size())));
    // The next five names, each longer than the member.
    const std::string decoy = std::string(100, 'd');
    for (unsigned n = last + 1; n <= last + 5; ++n) qt::write_file(prefix + std::to_string(n) + ".tmp", decoy);
    qt::write_file("F.TXT", "old");
    const std::set<std::string> before = qt::tree(work);
    ASSERT_EQ(run({pckey::F4}), 0);
    EXPECT_EQ(boxes, Boxes{});
    EXPECT_EQ(qt::tree(work), before);
    EXPECT_EQ(qt::read_file("F.TXT"), data);
    for (unsigned n = last + 1; n <= last + 5; ++n) EXPECT_EQ(qt::read_file(prefix + std::to_string(n) + ".tmp"), decoy);
}

// A replaced file keeps its permissions, and only those: the set-user-ID,
// set-group-ID and sticky bits do not carry over to the new bytes. A
// directory the drive makes gets what the user's umask leaves.
TEST_F(DriveFaults, ModesOfReplacedFilesAndMadeDirectories) {
    const mode_t modes[] = {0600, 0640, 04755, 02750, 01711};
    std::string tar;
    for (const mode_t m : modes) tar += qt::tar_member("m" + std::to_string(m) + ".txt", "new");
    tar += qt::tar_member("made/below/x.txt", "x");
    qt::write_file(archive, tar + qt::tar_end());
    for (const mode_t m : modes) {
        const std::string name = "M" + std::to_string(m) + ".TXT";
        qt::write_file(name, "old");
        ASSERT_EQ(chmod(name.c_str(), m), 0);
    }
    const mode_t old_mask = umask(022);
    const int status = run({pckey::GreyPlus, pckey::F4});
    umask(old_mask);
    ASSERT_EQ(status, 0);
    for (const mode_t m : modes) {
        const std::string name = "M" + std::to_string(m) + ".TXT";
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(qt::read_file(name), "new");
        EXPECT_EQ(st.st_mode & 07777, m & 0777) << name;
    }
    for (const char* d : {"MADE", "MADE/BELOW"}) {
        struct stat st;
        ASSERT_EQ(stat(d, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
    }
}

// With only 128 descriptors, 200 members in directories of their own and
// 200 files replaced: every one is written, none is refused.
TEST_F(DriveFaults, ManyDirectoriesAndReplacementsUnderASmallDescriptorLimit) {
    std::string tar;
    for (int i = 0; i < 200; ++i) {
        tar += qt::tar_member("dir" + std::to_string(i) + "/f.txt", std::to_string(i));
        tar += qt::tar_member("r" + std::to_string(i) + ".txt", std::to_string(i));
        qt::write_file("R" + std::to_string(i) + ".TXT", "old");
    }
    qt::write_file(archive, tar + qt::tar_end());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lim = saved;
    lim.rlim_cur = 128;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    const int status = run({pckey::GreyPlus, pckey::F4});
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(boxes, Boxes{});
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(qt::read_file("DIR" + std::to_string(i) + "/F.TXT"), std::to_string(i));
        EXPECT_EQ(qt::read_file("R" + std::to_string(i) + ".TXT"), std::to_string(i));
    }
}

// No room for a temporary beside the old file (a file system with no inode
// left) is no reason to write that file in place: it is kept as it was and
// the member refused.
TEST_F(DriveFaults, NoRoomForATemporaryKeepsTheOldFile) {
    fs::create_directory("FULL");
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "FULL", "tmpfs", 0, "size=64k,nr_inodes=2") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs of our own here (needs the right to mount)";
    qt::write_file("FULL/OLD.TXT", "the old file\n");
    const int spare = ::open("FULL/spare", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const int spare_err = errno;
    if (spare >= 0) ::close(spare);
    qt::write_file(archive, qt::tar_member("full/old.txt", "new\n") + qt::tar_end());
    const int status = spare < 0 ? run({pckey::F4}) : -1;
    const std::string kept = qt::read_file("FULL/OLD.TXT");
    umount2((work + "/FULL").c_str(), MNT_DETACH);
    ASSERT_LT(spare, 0) << "the tmpfs still had an inode to spare";
    ASSERT_EQ(spare_err, ENOSPC);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(boxes, Boxes{"Can't open destination file."});
    EXPECT_EQ(kept, "the old file\n");
}

// A block device can be read from any offset: it serves as the archive.
TEST_F(DriveFaults, ABlockDeviceIsAnArchive) {
    const std::string data = qt::random_bytes(3000, 4);
    qt::write_file(dir.path + "/image", qt::tar_member("on/the/device.bin", data) + qt::tar_end());
    const tt::Proc attach = tt::run({"losetup", "--find", "--show", "--read-only", dir.path + "/image"});
    if (attach.status != 0 || attach.out.empty()) GTEST_SKIP() << "no loop device to be had here: " << attach.err;
    const std::string device = attach.out.substr(0, attach.out.find('\n'));
    host.keys = {pckey::F4};
    const int status = headless_run(host, {device});
    tt::run({"losetup", "--detach", device});
    ASSERT_EQ(status, 0);
    ASSERT_EQ(files, 1);
    EXPECT_EQ(boxes, Boxes{});
    EXPECT_TRUE(qt::read_file("ON/THE/DEVICE.BIN") == data);
}

}  // namespace
