// Faults of the data around the program, without a terminal: an archive
// cut short or removed while the program runs, and destinations that are
// read-only or full.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/state.h"
#include "dos/dos.h"
#include "pc/bios_keys.h"
#include "support/headless_work.h"
#include "support/support.h"
#include "support/zlib_support.h"

namespace fs = std::filesystem;

namespace {

// Mounts of this process's own: a private mount namespace, so that what a
// test mounts is seen by nobody else and goes away with the process.
bool private_mounts() {
    static const bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
}

using qt::Boxes;

class DataFaults : public qt::HeadlessWork {
protected:
    std::vector<std::string> mounted;
    std::string immutable, unwritable;  // to be given back

    void TearDown() override {
        HeadlessWork::TearDown();
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        if (!immutable.empty()) qt::set_immutable(immutable, false);
        if (!unwritable.empty()) fs::permissions(unwritable, fs::perms::owner_all);
    }
    // A tmpfs of `options` at work/NAME; false when this machine does not
    // let the test mount.
    bool mount_tmpfs(const std::string& name, unsigned long flags, const char* options) {
        const std::string path = work + "/" + name;
        fs::create_directory(path);
        if (!private_mounts() || mount("tmpfs", path.c_str(), "tmpfs", flags, options) != 0) return false;
        mounted.push_back(path);
        return true;
    }
};

TEST_F(DataFaults, ArchiveCutShortWhileTheListIsShown) {
    const std::string first = "first member\n", big = qt::random_bytes(2 * 1024 * 1024 + 100, 1);
    const std::string tar = qt::tar_member("first.txt", first) + qt::tar_member("big.bin", big) + qt::tar_end();
    const size_t big_data = 1024 + 512;  // where big.bin's data begins
    // Plain, and as gzip (whose stored blocks of random bytes lie a little
    // later in the file than in the tar).
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "plain");
        qt::fresh_work(dir, work);
        qt::write_file(archive, gzip ? qt::gzip_member(tar) : tar);
        // Once the list is shown, the archive loses all but 1000 bytes of it.
        at_wait = [&] {
            if (waits == 1) fs::resize_file(archive, big_data + 1000);
        };
        // End, F4: big.bin; then the first member, which is still whole.
        ASSERT_EQ(run({pckey::End, pckey::F4, pckey::Enter, pckey::Home, pckey::F4}), 0);
        EXPECT_EQ(boxes, Boxes{"Broken archive."});
        // The file holds the bytes that were there, and no more.
        const std::string got = file("BIG.BIN");
        if (gzip) {
            EXPECT_GT(got.size(), 0u);
            EXPECT_TRUE(got == big.substr(0, got.size())) << got.size() << " bytes";
        } else {
            EXPECT_TRUE(got == big.substr(0, 1000));
        }
        EXPECT_EQ(file("FIRST.TXT"), first);
        EXPECT_EQ(waits, 6);  // every key was read: the program went on
    }
}

TEST_F(DataFaults, ArchiveRemovedWhileTheListIsShown) {
    const std::string a = qt::random_bytes(70000, 2), b = "bee\n";
    qt::write_file(archive, qt::tar_member("dir/a.bin", a) + qt::tar_member("b.txt", b) + qt::tar_end());
    at_wait = [&] {
        if (waits == 1) fs::remove(archive);
    };
    // The open archive still holds the data.
    ASSERT_EQ(run({pckey::GreyPlus, pckey::F4}), 0);
    EXPECT_EQ(boxes, Boxes{});
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(file("DIR/A.BIN") == a);
    EXPECT_EQ(file("B.TXT"), b);
}

TEST_F(DataFaults, ReadOnlyDestination) {
    // Root passes permission bits by; a read-only mount or the immutable
    // flag stops it too.
    const std::string ro = work + "/RO";
    std::string how;
    fs::create_directory(ro);
    if (geteuid() != 0) {
        fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
        unwritable = ro;
        how = "mode 0500";
    } else if (mount_tmpfs("RO", MS_RDONLY, "size=64k")) {
        how = "read-only tmpfs";
    } else if (qt::set_immutable(ro, true)) {
        immutable = ro;
        how = "immutable directory";
    } else {
        GTEST_SKIP() << "cannot make a read-only directory here: running as root without the right to mount "
                        "or to set the immutable flag";
    }
    SCOPED_TRACE(how);
    const std::string ok = "still written\n";
    qt::write_file(archive, qt::tar_member("ro/x.txt", "x") + qt::tar_member("ro/sub/y.txt", "y") +
                                qt::tar_member("ok.txt", ok) + qt::tar_end());
    // Both boxes, then End and F4 once more: the program goes on.
    ASSERT_EQ(run({pckey::GreyPlus, pckey::F4, pckey::Enter, pckey::Enter, pckey::End, pckey::F4}), 0);
    EXPECT_EQ(boxes, (Boxes{"Can't open destination file.", "Can't open destination file."}));
    EXPECT_EQ(file("OK.TXT"), ok);
    EXPECT_TRUE(fs::is_empty(work + "/RO"));
    EXPECT_EQ(waits, 7);
}

TEST_F(DataFaults, FullDestination) {
    if (!mount_tmpfs("FULL", 0, "size=64k"))
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root with the right to mount)";
    // 100 KiB fails when the stream is flushed at its close, 1 MiB in the
    // middle of the copy; either way the next member is extracted.
    for (const size_t size : {size_t{100 * 1024}, size_t{1024 * 1024}}) {
        SCOPED_TRACE(size);
        for (const auto& e : fs::directory_iterator(work + "/FULL")) fs::remove_all(e.path());
        const std::string next = qt::random_bytes(3000, 4);
        qt::write_file(archive, qt::tar_member("full/big.bin", qt::random_bytes(size, 3)) +
                                    qt::tar_member("next.dat", next) + qt::tar_end());
        ASSERT_EQ(run({pckey::GreyPlus, pckey::F4}), 0);
        EXPECT_EQ(boxes, Boxes{"Disk write error."});
        EXPECT_TRUE(file("NEXT.DAT") == next);
        // Nothing stood at the name: a copy that failed leaves nothing there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(work + "/FULL/BIG.BIN")));
        EXPECT_TRUE(fs::is_empty(work + "/FULL"));
        fs::remove(work + "/NEXT.DAT");
    }
}

}  // namespace
