// Extraction over a directory that already holds things: what stands at a
// member's name (files, links, a FIFO, directories), the archive itself as
// a destination, names in another case, names with control bytes, a copy
// that fails or is cut short, short and oversized members, and archives
// that are not files.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/state.h"
#include "dos/dos.h"
#include "pc/bios_keys.h"
#include "support/headless_work.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

// The tests put chosen obstacles in a work directory, write a tar archive made in memory, run the
// program with scripted keys, and then compare the message boxes, the names left on disk and the
// bytes in them. A refused member shows kCantOpen and must not stop the run, so several archives
// carry a further member whose arrival is checked as well. Loops call fresh_work() first because
// each case leaves its files behind. Where a run may hang or be killed by a signal it happens in a
// forked child, with a bounded wait.
const char* const kCantOpen = "Can't open destination file.";
using qt::Boxes;

class SafeExtract : public qt::HeadlessWork {};

// ---- What stands at the name ----

enum class Before {
    Nothing,
    LongerFile,
    ShorterFile,
    // The existing name is dest.txt while the member converts to DEST.TXT; the old spelling stays
    // and no second entry appears.
    OtherCase,
    LinkToOutside,
    // Creating a file through this link would make its target outside work/, which the check on
    // `missing` would show.
    DanglingLink,
    // Writing into this name in place would change the outside file too, since both names share
    // one inode. Only replacing the name leaves the other intact.
    HardLinkOutside,
    Fifo,
    Directory,
    ReadOnlyFile,
    // Here sub is the link, so even a harmless-looking sub/dest.txt would land in another
    // directory.
    LinkedDirectoryOnThePath,
};

struct StandCase {
    const char* what;
    Before before;
    const char* message;  // the one message box, or nullptr for none
    // What work/ holds afterwards; the member's bytes are at `lands`
    // (nullptr when it was refused).
    std::set<std::string> after;
    const char* lands;
};

// GreyPlus selects both members, as both names hold a dot, and F4 extracts them. The first meets
// the obstacle, the second shows that the run went on.
TEST_F(SafeExtract, WhatStandsAtTheName) {
    // 3000 bytes lie between the 5 of the shorter file and the 9000 of the longer one, so leftover
    // old bytes or a missed extension would show. They also end inside a 512-byte tar block (5 *
    // 512 + 440), so padding written by mistake would show too.
    const std::string data = qt::random_bytes(3000, 1), next = "the member after\n";
    const std::string outside_bytes = "outside, not to be touched\n";
    const std::string outside = dir.path + "/outside.txt", missing = dir.path + "/missing.txt",
                      outdir = dir.path + "/outdir";
    const std::string tar = qt::tar_member("sub/dest.txt", data) + qt::tar_member("next.txt", next) + qt::tar_end();
    // Names created by the extraction are in upper case; sub keeps its lower case because it was
    // there before.
    const std::set<std::string> usual = {"sub", "sub/DEST.TXT", "NEXT.TXT"};
    const StandCase cases[] = {
        {"nothing", Before::Nothing, nullptr, usual, "sub/DEST.TXT"},
        {"a longer file", Before::LongerFile, nullptr, usual, "sub/DEST.TXT"},
        {"a shorter file", Before::ShorterFile, nullptr, usual, "sub/DEST.TXT"},
        {"a file in another case", Before::OtherCase, nullptr, {"sub", "sub/dest.txt", "NEXT.TXT"}, "sub/dest.txt"},
        {"a link to a file outside", Before::LinkToOutside, nullptr, usual, "sub/DEST.TXT"},
        {"a dangling link to outside", Before::DanglingLink, nullptr, usual, "sub/DEST.TXT"},
        {"a hard link to a file outside", Before::HardLinkOutside, nullptr, usual, "sub/DEST.TXT"},
        {"a FIFO", Before::Fifo, nullptr, usual, "sub/DEST.TXT"},
        {"a directory", Before::Directory, kCantOpen, usual, nullptr},
        {"a read-only file", Before::ReadOnlyFile, kCantOpen, usual, nullptr},
        {"a linked directory on the path", Before::LinkedDirectoryOnThePath, kCantOpen, {"sub", "NEXT.TXT"}, nullptr},
    };
    for (const StandCase& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_work();
        fs::remove_all(outdir);
        fs::create_directory(outdir);
        // Recreating the file gives each case an outside name with a link count of 1, whatever the
        // case before did to it.
        fs::remove(outside);
        qt::write_file(outside, outside_bytes);
        qt::write_file(archive, tar);
        const std::string dest = work + "/sub/DEST.TXT";
        // The linked case needs the name sub free for its symlink; the others need the directory
        // before anything can be put in it.
        if (c.before != Before::LinkedDirectoryOnThePath) fs::create_directory(work + "/sub");
        std::string immutable;
        int fifo_reader = -1;
        switch (c.before) {
            case Before::Nothing: break;
            case Before::LongerFile: qt::write_file(dest, qt::random_bytes(9000, 2)); break;
            case Before::ShorterFile: qt::write_file(dest, "short"); break;
            case Before::OtherCase: qt::write_file(work + "/sub/dest.txt", "lower case"); break;
            case Before::LinkToOutside: fs::create_symlink(outside, dest); break;
            case Before::DanglingLink: fs::create_symlink(missing, dest); break;
            case Before::HardLinkOutside: fs::create_hard_link(outside, dest); break;
            case Before::Fifo:
                // With a reader an open for writing would not wait: a fault
                // shows as bytes in the FIFO, not as a hang.
                ASSERT_EQ(mkfifo(dest.c_str(), 0644), 0);
                // O_NONBLOCK lets the open return although there is no writer yet; a blocking one
                // would stop the test here.
                fifo_reader = ::open(dest.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(fifo_reader, 0);
                break;
            case Before::Directory: fs::create_directory(dest); break;
            case Before::ReadOnlyFile:
                qt::write_file(dest, "read only");
                // Root ignores permission bits, so taking away the write permission refuses
                // nothing to it. The immutable flag does hold for root, but it needs support from
                // the file system.
                if (geteuid() != 0) {
                    fs::permissions(dest, fs::perms::owner_read);
                } else if (qt::set_immutable(dest, true)) {
                    immutable = dest;
                } else {
                    ADD_FAILURE() << "root cannot set the immutable flag here: no read-only file to test";
                    // This leaves the switch and goes on to the next case of the loop.
                    continue;
                }
                break;
            case Before::LinkedDirectoryOnThePath: fs::create_directory_symlink(outdir, work + "/sub"); break;
        }
        const std::set<std::string> outside_before = qt::tree(dir.path + "/outdir");

        const int status = run({pckey::GreyPlus, pckey::F4});
        // The flag comes off before any assertion can leave the test, because an immutable file
        // cannot be deleted by the next cleanup.
        if (!immutable.empty()) qt::set_immutable(immutable, false);
        if (fifo_reader >= 0) {
            char b;
            // With the FIFO empty, read gives 0 when no writer is left or -1 when one is still
            // open; 1 means a byte of the member arrived.
            EXPECT_LE(::read(fifo_reader, &b, 1), 0) << "the FIFO was written";
            ::close(fifo_reader);
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(boxes, c.message ? Boxes{c.message} : Boxes{});
        EXPECT_EQ(qt::tree(work), c.after);
        if (c.lands) {
            // symlink_status looks at the entry itself, so a link that merely leads to a regular
            // file fails here.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(work + "/" + c.lands)));
            EXPECT_TRUE(file(c.lands) == data);
            // A count of 1 shows that the extracted file shares its inode with no other name,
            // least of all the outside one.
            EXPECT_EQ(fs::hard_link_count(work + "/" + c.lands), 1u);
        }
        switch (c.before) {
            case Before::Directory: EXPECT_TRUE(fs::is_empty(dest)); break;
            case Before::ReadOnlyFile: EXPECT_EQ(qt::read_file(dest), "read only"); break;
            case Before::LinkedDirectoryOnThePath: EXPECT_TRUE(fs::is_symlink(work + "/sub")); break;
            default: break;
        }
        EXPECT_EQ(qt::read_file(outside), outside_bytes);
        // In the hard link case the count was 2 before the run. It drops to 1 when the name in
        // work/ is replaced by a new file, and would stay 2 if the old inode were reused.
        EXPECT_EQ(fs::hard_link_count(outside), 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
        EXPECT_EQ(qt::tree(outdir), outside_before);
        EXPECT_EQ(file("NEXT.TXT"), next);
    }
}

// ---- Names in another case ----

struct CaseCase {
    const char* what;
    // The content tells the files apart afterwards: one that still holds its own name was not
    // written.
    std::vector<std::string> files;  // made before, each holding its own name
    std::vector<std::string> dirs;
    const char* member;
    const char* message;  // nullptr for none
    const char* lands;    // where the member's bytes go, nullptr when refused
};

TEST_F(SafeExtract, NamesMatchTheExistingEntriesWithoutRegardToCase) {
    // The order of preference is the exact converted name, then the lowest match in byte order.
    // README.txt converts to README.TXT, which is absent in the third case; Readme.txt wins over
    // rEADME.TXT because 'R' (0x52) sorts before 'r' (0x72). It is not the first one created, so
    // creation order cannot give the same answer by chance.
    const CaseCase cases[] = {
        {"one file in lower case", {"readme.txt"}, {}, "readme.txt", nullptr, "readme.txt"},
        {"the exact name wins", {"README.TXT", "readme.txt", "Readme.txt"}, {}, "readme.txt", nullptr, "README.TXT"},
        {"else the first in byte order", {"readme.TXT", "Readme.txt", "rEADME.TXT"}, {}, "README.txt", nullptr,
         "Readme.txt"},
        {"an existing directory", {}, {"docs"}, "Docs/Guide.txt", nullptr, "docs/GUIDE.TXT"},
        {"directories at two levels", {"a/b/c.txt"}, {"a", "a/b"}, "A/B/C.TXT", nullptr, "a/b/c.txt"},
        {"a file where a directory is wanted", {"docs"}, {}, "DOCS/x.txt", kCantOpen, nullptr},
        {"a directory where the file goes", {}, {"notes.txt"}, "NOTES.TXT", kCantOpen, nullptr},
        {"no match: the name as converted", {"other.txt"}, {}, "new.txt", nullptr, "NEW.TXT"},
        {"every letter folds, z too", {"quiz.txt"}, {"azm"}, "AZM/QUIZ.TXT", nullptr, "azm/QUIZ.TXT"},
        {"and z over an existing file", {"zz.txt"}, {}, "ZZ.TXT", nullptr, "zz.txt"},
        {"a blank is not a control byte", {}, {}, "my file.txt", nullptr, "MY FILE.TXT"},
    };
    const std::string data = "the member's bytes\n";
    for (const CaseCase& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_work();
        // create_directory makes one level only, so a parent must stand before its child in the
        // list, and the directories come before the files inside them.
        for (const auto& d : c.dirs) fs::create_directory(d);
        for (const auto& f : c.files) qt::write_file(f, f);
        qt::write_file(archive, qt::tar_member(c.member, data) + qt::tar_end());
        // F4 with nothing selected extracts the entry under the bar, here the only member.
        ASSERT_EQ(run({pckey::F4}), 0);
        EXPECT_EQ(boxes, c.message ? Boxes{c.message} : Boxes{});
        // The set drops duplicates: a member landing on an existing file adds no name, and a
        // refused one leaves exactly what was set up.
        std::set<std::string> expected(c.dirs.begin(), c.dirs.end());
        expected.insert(c.files.begin(), c.files.end());
        if (c.lands) expected.insert(c.lands);
        EXPECT_EQ(qt::tree(work), expected);
        for (const auto& f : c.files) {
            // The file that received the member is left out, since its content is checked against
            // the member's bytes below.
            if (!c.lands || f != c.lands) {
                EXPECT_EQ(file(f), f) << f;
            }
        }
        if (c.lands) {
            EXPECT_EQ(file(c.lands), data);
        }
    }
}

// ---- The archive itself ----

struct SelfCase {
    const char* archive;  // its name in work/
    const char* link;     // another name of it, or nullptr
    const char* member;   // the member whose DOS name is one of those
};

// The middle member would overwrite the archive while it is being read. It must be refused, and
// the third must still come out whole, which needs the archive's later bytes intact.
TEST_F(SafeExtract, TheArchiveIsNeverADestination) {
    // In the last case the archive is opened as x.tar and the member matches its hard link
    // self.tar, so comparing names alone would miss that they are one file.
    const SelfCase cases[] = {
        {"SELF.TAR", nullptr, "self.tar"},
        {"self.tar", nullptr, "SELF.TAR"},
        {"x.tar", "self.tar", "Self.Tar"},
    };
    const std::string first = "first\n", own = qt::random_bytes(5000, 3), after = qt::random_bytes(2000, 4);
    for (const SelfCase& c : cases) {
        SCOPED_TRACE(c.member);
        fresh_work();
        const std::string tar = qt::tar_member("first.txt", first) + qt::tar_member(c.member, own) +
                                qt::tar_member("after.txt", after) + qt::tar_end();
        qt::write_file(c.archive, tar);
        if (c.link) fs::create_hard_link(c.archive, c.link);
        ASSERT_EQ(run({pckey::GreyPlus, pckey::F4}, c.archive), 0);
        EXPECT_EQ(boxes, Boxes{kCantOpen});
        EXPECT_TRUE(file(c.archive) == tar);
        EXPECT_EQ(file("FIRST.TXT"), first);
        EXPECT_TRUE(file("AFTER.TXT") == after);
    }
}

// ---- A copy that fails ----

// Mounts of this process's own, seen by nobody else.
bool private_mounts() {
    // The static runs this once and keeps the answer for later calls. Making the mounts private,
    // recursively, keeps a later tmpfs from spreading to the namespace the process came from.
    static const bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return ok;
}

// The 1 MiB member cannot fit in 64 KiB, while the old file of 10000 bytes can. The failed copy
// must leave the old bytes in place and no partial file beside them.
TEST_F(SafeExtract, AFullDiskKeepsTheOldFile) {
    const std::string old = qt::random_bytes(10000, 5), next = "next\n";
    for (const bool tmpfs : {false, true}) {
        SCOPED_TRACE(tmpfs ? "a tmpfs of 64 KiB" : "a file size limit of 64 KiB");
        fresh_work();
        // The directory has the converted name of full/ and has to exist before the tmpfs can be
        // mounted on it.
        fs::create_directory("FULL");
        if (tmpfs && (!private_mounts() || mount("tmpfs", "FULL", "tmpfs", 0, "size=64k") != 0)) {
            std::printf("no tmpfs of our own here (needs the right to mount): only the size limit\n");
            continue;
        }
        qt::write_file("FULL/BIG.BIN", old);
        // The archive is larger than the limit, so it is written before the limit is lowered, and
        // outside the small tmpfs.
        qt::write_file(archive, qt::tar_member("full/big.bin", qt::random_bytes(1024 * 1024, 6)) +
                                    qt::tar_member("next.txt", next) + qt::tar_end());
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Passing the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets the
        // write fail with an error the program can report.
        void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
        if (!tmpfs) {
            rlimit lim = saved;
            // Only the soft limit goes down; the hard one stays, so the old value can be restored
            // without privileges.
            lim.rlim_cur = 64 * 1024;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
        }
        const int status = run({pckey::GreyPlus, pckey::F4});
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, handler);
        // The names and bytes are read before the unmount, which takes the content of the tmpfs
        // away. The assertions wait until limit, handler and mount are restored.
        const std::set<std::string> left = qt::tree(work + "/FULL");
        const std::string kept = file("FULL/BIG.BIN");
        if (tmpfs) umount2((work + "/FULL").c_str(), MNT_DETACH);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(boxes, Boxes{"Disk write error."});
        EXPECT_TRUE(kept == old);
        EXPECT_EQ(left, std::set<std::string>{"BIG.BIN"});
        // next.txt goes to work/ itself and is 5 bytes long, so neither the full tmpfs nor the
        // size limit stands in its way.
        EXPECT_EQ(file("NEXT.TXT"), next);
    }
}

// quendle-headless ended in the middle of a copy by any signal that ends
// a process (here SIGTERM and SIGUSR1, on a slow disk), or held to a
// file-size limit below the member's size (a write error, the run goes
// on): nothing of the copy is left, whether a file stood at the name or
// not.
TEST_F(SafeExtract, SignalOrSizeLimitMidCopyLeavesNothing) {
#ifndef QUENDLE_HEADLESS_BIN
    GTEST_SKIP() << "the path of quendle-headless is not known";
#else
    const std::string old = "the file that was there\n";
    // 4 MiB make the 32 slowed writes take at least 1.6 s, long enough for the signal to arrive in
    // mid-copy, and exceed the 1 MiB limit of the last case fourfold.
    const std::string tar = qt::tar_member("big.bin", qt::random_bytes(4 * 1024 * 1024, 7)) + qt::tar_end();
    qt::write_file(archive, tar);
    const struct {
        const char* name;
        int sig;  // sent once the copy has begun; 0: a file-size limit of 1 MiB
    } ends[] = {{"SIGTERM", SIGTERM}, {"SIGUSR1", SIGUSR1}, {"a file-size limit", 0}};
    for (const auto& end : ends) {
        for (const bool stood : {true, false}) {
            SCOPED_TRACE(std::string(end.name) + (stood ? " over a file" : " where nothing stood"));
            fresh_work();
            if (stood) qt::write_file("BIG.BIN", old);
            const std::set<std::string> before = qt::tree(work);
            // The program runs as a process of its own, because the signal would otherwise end the
            // test program.
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (end.sig) {
                    // 32 writes of 128 KiB, each held back 50 ms.
                    setenv("LD_PRELOAD", QUENDLE_SLOW_DISK, 1);
                    setenv("QUENDLE_SLOW_WRITE_US", "50000", 1);
                    const char* asan = getenv("ASAN_OPTIONS");
                    // AddressSanitizer objects when a preloaded library comes before its runtime;
                    // this turns that check off and keeps the options already set.
                    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
                } else {
                    const rlimit lim{1 << 20, 1 << 20};
                    setrlimit(RLIMIT_FSIZE, &lim);
                    // The default action would kill the process at the limit, yet exit status 0 is
                    // expected below, so the program has to deal with this signal itself.
                    signal(SIGXFSZ, SIG_DFL);  // as a shell leaves it
                }
                const int null = ::open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execl(QUENDLE_HEADLESS_BIN, QUENDLE_HEADLESS_BIN, "--keys", "F4", archive.c_str(), nullptr);
                // Reached only when the exec fails. _exit skips the test program's cleanup in the
                // child, and status 127 fails both checks below.
                _exit(127);
            }
            if (end.sig) {
                // The copy has begun once a new entry stands in work/.
                bool begun = false;
                // Polling up to 1000 times at 10 ms ties the signal to the copy's real start
                // instead of to a guessed delay.
                for (int i = 0; i < 1000 && !begun; ++i) {
                    begun = qt::tree(work) != before;
                    if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_TRUE(begun) << "waited 10 s for the copy to begin";
                // The signal is sent even when no copy was seen, so the child does not run on.
                kill(pid, end.sig);
            }
            int status = 0;
            if (!qt::wait_child(pid, &status)) FAIL() << "waited 10 s for quendle-headless to end";
            if (end.sig)
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == end.sig) << status;
            else
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            // The names must be the same as before, so a partial or temporary file counts as a
            // failure in both variants.
            EXPECT_EQ(qt::tree(work), before);
            if (stood) {
                EXPECT_EQ(file("BIG.BIN"), old);
            }
        }
    }
#endif
}

// ---- Names a DOS drive refuses ----

TEST_F(SafeExtract, NoControlByteReachesTheDisk) {
    // One byte below 0x20 anywhere in the path is enough, in a directory part as well as in the
    // file name. In a/b\x7f\x1f/c.txt it is the 0x1f that counts, as 0x7f alone is accepted.
    const std::vector<std::string> refused = {
        "esc\x1b[2J.txt", "bel\x07.txt",     "cr\r.txt",   "lf\n.txt",        "tab\tx.txt",
        "\x01start.txt",  "dir\x1b/in.txt",  "a/b\x7f\x1f/c.txt", "/etc/\x0epasswd.x", "../\x1b]0;t\x07.x",
    };
    const std::vector<std::string> kept = {"ok.txt", "del\x7f.txt", "high\xe9.txt", "a/b/c.d.e"};
    std::string tar;
    for (const auto& n : refused) tar += qt::tar_member(n, "payload");
    for (const auto& n : kept) tar += qt::tar_member(n, "kept");
    tar += qt::tar_end();
    qt::write_file(archive, tar);
    // The snapshot covers the parent of work/, so a file that escaped through the ../ name would
    // show up.
    const std::set<std::string> before = qt::tree(dir.path);
    std::vector<uint16_t> keys = {pckey::GreyPlus, pckey::F4};
    // Each refusal box takes one scripted key, so the ten refused names need ten Enters.
    for (size_t i = 0; i < refused.size(); ++i) keys.push_back(pckey::Enter);
    ASSERT_EQ(run(keys), 0);
    // Refused names are still listed; the refusal comes only when they are extracted.
    EXPECT_EQ(files, static_cast<int16_t>(refused.size() + kept.size()));
    EXPECT_EQ(boxes, Boxes(refused.size(), kCantOpen));
    const std::set<std::string> after = qt::tree(dir.path);
    for (const std::string& p : after) {
        // The cast matters for bytes such as 0xE9, which are negative where char is signed and
        // would wrongly count as below 0x20.
        for (const char ch : p) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a control byte in " << p;
        if (!before.count(p)) {
            // rfind with position 0 tests whether the path starts with work/.
            EXPECT_EQ(p.rfind("work/", 0), 0u) << p;
        }
    }
    EXPECT_EQ(file("OK.TXT"), "kept");
    EXPECT_EQ(file("DEL\x7f.TXT"), "kept");
    EXPECT_EQ(file("HIGH\xe9.TXT"), "kept");
    // Only the first dot survives the conversion: c.d.e becomes C.DE.
    EXPECT_EQ(file("A/B/C.DE"), "kept");
}

// ---- Members whose data is not all there ----

TEST_F(SafeExtract, AShortArchiveCannotFillTheDisk) {
    struct Case {
        // Both sizes used exceed the signed 32-bit range but fit in an unsigned one.
        uint64_t claimed;
        size_t present;
    };
    // The data breaks off at once, inside the second block (1000 = 512 + 488), and after eight
    // whole blocks.
    for (const Case c : {Case{4000000000u, 0}, Case{4000000000u, 1000}, Case{3000000000u, 4096}}) {
        SCOPED_TRACE(std::to_string(c.claimed) + " claimed, " + std::to_string(c.present) + " there");
        fresh_work();
        const std::string data = qt::random_bytes(c.present, 8);
        // The file ends right behind these bytes, with no padding and no end blocks.
        qt::write_file(archive, qt::tar_header("huge.bin", c.claimed) + data);
        // The reads of the archive that come short from the F4 on: the
        // copy stops at the first.
        int64_t at_f4 = -1, at_close = -1;
        static int64_t* g_at_close = nullptr;
        // The watch is a plain function pointer and cannot capture, so it reaches this case's
        // local variable through a static pointer, set again on every pass.
        g_at_close = &at_close;
        at_wait = [&] {
            // Only the first wait counts, which comes before F4 is handled; the wait of the
            // message box must not overwrite it.
            if (at_f4 < 0) at_f4 = dos_short_reads(f);
        };
        host.on_start = [] { dos_set_write_watch(+[] { *g_at_close = dos_short_reads(f); }); };
        const int status = run({pckey::F4});
        // The callback refers to locals of this pass, so it is dropped before they go out of
        // scope.
        at_wait = nullptr;
        ASSERT_EQ(status, 0);
        // A copy that kept reading towards the claimed size would add a short read for each
        // further attempt.
        EXPECT_EQ(at_close - at_f4, 1);
        ASSERT_EQ(files, 1);
        EXPECT_EQ(finfo[0].size, c.claimed);
        EXPECT_EQ(boxes, Boxes{"Broken archive."});
        EXPECT_TRUE(fs::is_regular_file("HUGE.BIN"));
        // Unlike after a write error, the part that could be read is kept: 0, 1000 or 4096 bytes.
        EXPECT_TRUE(file("HUGE.BIN") == data);
    }
}

// A size of 8 GiB or more, which tar writes in base-256: the reading stops
// there, and the members before it are listed.
TEST_F(SafeExtract, Base256SizeEndsTheReading) {
    std::string big(12, '\0'), negative(12, '\xff');
    // The top bit of the first byte marks the field as base-256, high byte first. Byte 7 has four
    // bytes after it, so the 2 stands for 2 * 256^4. The other field, all 0xFF, reads as a
    // negative number.
    big[0] = '\x80';
    big[7] = '\x02';  // 2^33 bytes
    const std::string fields[] = {big, negative};
    for (const std::string& field : fields) {
        SCOPED_TRACE(static_cast<unsigned>(static_cast<unsigned char>(field[0])));
        std::string h = qt::tar_header("huge.bin", 0);
        // The size field of a tar header is 12 bytes long and starts at offset 124.
        std::memcpy(&h[124], field.data(), 12);
        qt::write_file(archive, qt::tar_member("a.txt", "a") + qt::tar_member("b.txt", "bb") + h +
                                    qt::tar_member("c.txt", "ccc") + qt::tar_end());
        ASSERT_EQ(run({}), 0);
        EXPECT_EQ(boxes, Boxes{"Archive too large."});
        // c.txt behind the oversized header is not listed, while the two members before it stay
        // usable and the run ends with status 0.
        ASSERT_EQ(files, 2);
        EXPECT_STREQ(reinterpret_cast<const char*>(finfo[0].name), "a.txt");
        EXPECT_STREQ(reinterpret_cast<const char*>(finfo[1].name), "b.txt");
        EXPECT_EQ(finfo[1].size, 2u);
    }
}

// ---- The archive argument ----

// Runs the program on `name` in a child, which must end within 10 s; the
// child reports the message box it saw and its status through a pipe.
std::string run_bounded(const std::string& name, int* status) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        HeadlessHost host;
        std::string seen;
        host.on_wait = [&] {
            // Only the first message box is kept; later waits leave it alone.
            if (seen.empty() && qt::message_box_shown()) seen = qt::message_text();
        };
        const int s = headless_run(host, {name});
        // The report is the status, a blank and the text, for example "1 Can't open archive."
        const std::string out = std::to_string(s) + " " + seen;
        (void)!write(fds[1], out.data(), out.size());
        // _exit keeps the child from running the rest of the tests or removing the directory that
        // the parent still uses.
        _exit(0);
    }
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    int wstatus = 0;
    // Waiting before reading works because the report is short enough for the pipe to hold, so the
    // child's write does not block.
    if (!qt::wait_child(pid, &wstatus)) {
        close(fds[0]);
        return "waited 10 s: the open blocked";
    }
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    const size_t sp = got.find(' ');
    *status = std::atoi(got.c_str());
    // The split is at the first blank, so the blanks within the message stay.
    return sp == std::string::npos ? got : got.substr(sp + 1);
}

TEST_F(SafeExtract, ArchivesThatCannotBeReadFromAnyOffset) {
    // With no writer, a plain open for reading would wait for ever on this FIFO.
    ASSERT_EQ(mkfifo("fifo.tar", 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (work + "/socket.tar").c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(sock, 1), 0);
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process. The other
    // side can be opened only after grantpt and unlockpt.
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    const std::string terminal = ptsname(pty);
    for (const std::string& name : {std::string("fifo.tar"), std::string("socket.tar"), terminal,
                                    std::string("/dev/zero")}) {
        SCOPED_TRACE(name);
        // Stays -1 when the child gives no report in time, so the status check fails as well.
        int status = -1;
        EXPECT_EQ(run_bounded(name, &status), "Can't open archive.");
        EXPECT_EQ(status, 1);
    }
    // The master side stays open through the loop, because the terminal's name is gone once it
    // closes.
    close(pty);
    close(sock);
}

TEST_F(SafeExtract, TheArchiveArgumentIsAHostPathAsItStands) {
    const std::string tar = qt::tar_member("inside.txt", "in\n") + qt::tar_end();
    fs::create_directory("sub");
    // The name holds one backslash, an ordinary character in a host file name.
    qt::write_file("a\\b.tar", tar);
    qt::write_file("sub/both.tar", tar + tar);  // what "sub\both.tar" would mean on DOS
    ASSERT_EQ(run({}, "a\\b.tar"), 0);
    EXPECT_EQ(boxes, Boxes{});
    EXPECT_EQ(files, 1);
    // sub/both.tar does exist, so the failure shows that the backslash is not turned into a
    // directory separator.
    EXPECT_EQ(run({}, "sub\\both.tar"), 1);
    EXPECT_EQ(boxes, Boxes{"Can't open archive."});
}

}  // namespace
