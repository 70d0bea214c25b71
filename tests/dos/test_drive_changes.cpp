// The drive and a disk that another program changes while Quendle runs:
// directories renamed, moved out, removed or made anew, and files made or
// removed in another case, between two members of one extraction and
// between two extractions, with the drive's watches and without; and the
// directories where no temporary can replace a file (no write permission,
// append-only), where the old file is written in place.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/fs.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "app/state.h"
#include "dos/dos.h"
#include "pc/bios_keys.h"
#include "support/process_support.h"
#include "support/headless_work.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

const char* const kCantOpen = "Can't open destination file.";
using qt::Boxes;
// Each file below a directory with its bytes, directories as "name/", a
// symbolic link as "-> " and where it points.
using Tree = std::map<std::string, std::string>;

Tree contents(const std::string& root) {
    Tree t;
    if (!fs::exists(root)) return t;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (e.is_symlink()) t[rel] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) t[rel + "/"] = "";
        else t[rel] = qt::read_file(e.path().string());
    }
    return t;
}

class DriveChanges : public qt::HeadlessWork {
protected:
    std::string outside;
    std::function<void()> at_watch;
    bool watch_dirs = true;  // whether the drive of a run watches directories

    void SetUp() override {
        HeadlessWork::SetUp();
        outside = dir.path + "/outside";
        host.on_start = [this] {
            dos_set_write_watch(+[] {
                if (current && current->at_watch) current->at_watch();
            });
            dos_watch_directories(watch_dirs);
        };
        current = this;
    }
    void TearDown() override {
        current = nullptr;
        HeadlessWork::TearDown();
    }
    void fresh() {
        fresh_work();
        fs::remove_all(outside);
        fs::create_directory(outside);
    }
    static DriveChanges* current;
};
DriveChanges* DriveChanges::current = nullptr;

// What another program does to work/ (the current directory) and what
// work/ and outside/ hold afterwards. The members are d/zero.txt,
// d/one.txt, x.txt and d/two.txt, so that D is known to the drive and has
// been used twice; the change comes after D/ONE.TXT is written and before
// D/TWO.TXT is opened. ZERO.TXT lies beside ONE.TXT, not listed here.
struct ChangeCase {
    const char* what;
    std::function<void(const std::string& work, const std::string& outside)> before, change;
    Tree work, outside;  // without X.TXT, which only the single extraction writes
};

const std::string kZero = "zero\n", kOne = "one\n", kTwo = "the second member\n", kX = "x\n";

// ZERO.TXT beside each ONE.TXT.
Tree with_zero(Tree t) {
    for (const auto& [name, bytes] : Tree(t))
        if (name.size() >= 7 && name.compare(name.size() - 7, 7, "ONE.TXT") == 0)
            t[name.substr(0, name.size() - 7) + "ZERO.TXT"] = kZero;
    return t;
}

TEST_F(DriveChanges, EachMemberGoesWhereItsNameSaysAtTheMomentItIsWritten) {
    auto none = [](const std::string&, const std::string&) {};
    const ChangeCase cases[] = {
        {"the directory renamed", none,
         [](const std::string& w, const std::string&) { fs::rename(w + "/D", w + "/E"); },
         {{"D/", ""}, {"D/TWO.TXT", kTwo}, {"E/", ""}, {"E/ONE.TXT", kOne}},
         {}},
        {"the directory moved out", none,
         [](const std::string& w, const std::string& o) { fs::rename(w + "/D", o + "/D"); },
         {{"D/", ""}, {"D/TWO.TXT", kTwo}},
         {{"D/", ""}, {"D/ONE.TXT", kOne}}},
        {"the directory removed", none, [](const std::string& w, const std::string&) { fs::remove_all(w + "/D"); },
         {{"D/", ""}, {"D/TWO.TXT", kTwo}},
         {}},
        {"renamed, and another made in lower case",
         none,
         [](const std::string& w, const std::string&) {
             fs::rename(w + "/D", w + "/E");
             fs::create_directory(w + "/d");
         },
         {{"d/", ""}, {"d/TWO.TXT", kTwo}, {"E/", ""}, {"E/ONE.TXT", kOne}},
         {}},
        {"a lower-case file made just before its member", none,
         [](const std::string& w, const std::string&) { qt::write_file(w + "/D/two.txt", "made by another program"); },
         {{"D/", ""}, {"D/ONE.TXT", kOne}, {"D/two.txt", kTwo}},
         {}},
        {"a file removed just before its member",
         [](const std::string& w, const std::string&) {
             fs::create_directory(w + "/D");
             qt::write_file(w + "/D/two.txt", "removed by another program");
         },
         [](const std::string& w, const std::string&) { fs::remove(w + "/D/two.txt"); },
         {{"D/", ""}, {"D/ONE.TXT", kOne}, {"D/TWO.TXT", kTwo}},
         {}},
    };
    qt::write_file(archive, qt::tar_member("d/zero.txt", kZero) + qt::tar_member("d/one.txt", kOne) +
                                qt::tar_member("x.txt", kX) + qt::tar_member("d/two.txt", kTwo) + qt::tar_end());
    enum class When { OneExtraction, TwoExtractions };
    for (const bool watched : {true, false}) {
        for (const When when : {When::OneExtraction, When::TwoExtractions}) {
            for (const ChangeCase& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (when == When::OneExtraction ? ", within one F4" : ", between two F4s") +
                             (watched ? "" : ", no watches"));
                fresh();
                watch_dirs = watched;
                c.before(work, outside);
                bool changed = false;
                auto change_once = [&] {
                    if (changed) return;
                    changed = true;
                    c.change(work, outside);
                };
                Tree expected = with_zero(c.work);
                if (when == When::OneExtraction) {
                    // While X.TXT, the member between the two, is written.
                    at_watch = [&] {
                        if (fs::exists(work + "/X.TXT")) change_once();
                    };
                    at_wait = nullptr;
                    ASSERT_EQ(run({pckey::GreyPlus, pckey::F4}), 0);
                    expected["X.TXT"] = kX;
                } else {
                    // F4 on the first two members, selected, then on the fourth.
                    at_watch = nullptr;
                    at_wait = [&] {
                        if (fs::exists(work + "/D/ONE.TXT")) change_once();
                    };
                    ASSERT_EQ(run({pckey::Insert, pckey::Insert, pckey::F4, pckey::Down, pckey::F4}), 0);
                }
                EXPECT_TRUE(changed);
                EXPECT_EQ(boxes, Boxes{});
                EXPECT_EQ(contents(work), expected);
                EXPECT_EQ(contents(outside), with_zero(c.outside));
            }
        }
    }
}

// ---- Where no temporary can replace the old file ----

// Bytes that each member's old file holds, longer than the member.
const std::string kOld = std::string(600, 'o');

// The members over what make_stand() laid out, then `more`, then one cut
// short by the archive's end.
std::string in_place_archive(const std::string& dirname, const std::string& more = "") {
    return qt::tar_member(dirname + "/old.txt", "new bytes\n") + qt::tar_member(dirname + "/empty.txt", "") +
           qt::tar_member(dirname + "/linked.txt", "not written through a second link\n") +
           qt::tar_member(dirname + "/link.txt", "not written through a symbolic link\n") +
           qt::tar_member(dirname + "/new.txt", "a name of its own\n") + more +
           qt::tar_header(dirname + "/cut.txt", 5000) + std::string(100, 'c');
}

void make_stand(const std::string& d, const std::string& elsewhere) {
    fs::create_directory(d);
    for (const char* n : {"OLD.TXT", "EMPTY.TXT", "LINKED.TXT", "CUT.TXT"}) qt::write_file(d + "/" + n, kOld);
    fs::create_hard_link(d + "/LINKED.TXT", elsewhere + "/linked");
    qt::write_file(elsewhere + "/elsewhere.txt", "elsewhere\n");
    fs::create_symlink("../outside/elsewhere.txt", d + "/LINK.TXT");
}

// In a directory that takes new names but lets none be renamed or removed
// (chattr +a), no temporary is made: an existing file is written in place,
// a new member gets its name, a link is refused, a copy cut short leaves
// the file short, and nothing else is left.
TEST_F(DriveChanges, AppendOnlyDirectoryWritesInPlace) {
    fresh();
    make_stand(work + "/AO", outside);
    auto set_append = [&](bool on) {
        const int fd = ::open((work + "/AO").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool ok = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
    };
    if (!set_append(true)) GTEST_SKIP() << "this file system or user can't make a directory append-only (chattr +a)";
    qt::write_file(archive, in_place_archive("ao"));
    const int status = run({pckey::GreyPlus, pckey::F4});
    const Tree after = contents(work + "/AO");
    ASSERT_TRUE(set_append(false));
    ASSERT_EQ(status, 0);
    EXPECT_EQ(boxes, (Boxes{kCantOpen, kCantOpen, "Broken archive."}));
    const Tree expected = {{"OLD.TXT", "new bytes\n"},        {"EMPTY.TXT", ""},
                           {"LINKED.TXT", kOld},              {"LINK.TXT", "-> ../outside/elsewhere.txt"},
                           {"NEW.TXT", "a name of its own\n"}, {"CUT.TXT", std::string(100, 'c')}};
    EXPECT_EQ(after, expected);
    EXPECT_EQ(qt::read_file(outside + "/linked"), kOld);
}

// In a directory its user can't write (0555), as a user who is not root:
// an existing file that may be written is written in place; nothing can
// be made there.
TEST_F(DriveChanges, DirectoryThatCantBeWrittenWritesInPlace) {
    fresh();
    make_stand(work + "/RO", outside);
    qt::write_file(work + "/RO/READONLY.TXT", kOld);
    fs::permissions(work + "/RO/READONLY.TXT", fs::perms(0444));
    qt::write_file(archive, in_place_archive("ro", qt::tar_member("ro/readonly.txt", "refused\n")));
    std::vector<std::string> argv = {QUENDLE_HEADLESS_BIN, "--keys", "KPPLUS F4", archive};
    if (geteuid() == 0) {
        // As nobody: everything it must reach is its own or open to all.
        if (tt::run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "true"}).status != 0)
            GTEST_SKIP() << "setpriv can't run a program as nobody here";
        for (const std::string& p : {dir.path, work, outside}) fs::permissions(p, fs::perms(0755));
        for (auto& e : fs::recursive_directory_iterator(work + "/RO"))
            ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((work + "/RO").c_str(), 65534, 65534), 0);
        argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    fs::permissions(work + "/RO", fs::perms(0555));
    const tt::Proc p = tt::run(argv, work);
    fs::permissions(work + "/RO", fs::perms(0755));
    ASSERT_EQ(p.status, 0) << p.err;
    Tree expected = {{"OLD.TXT", "new bytes\n"}, {"EMPTY.TXT", ""},         {"LINKED.TXT", kOld},
                     {"LINK.TXT", "-> ../outside/elsewhere.txt"}, {"CUT.TXT", std::string(100, 'c')}, {"READONLY.TXT", kOld}};
    EXPECT_EQ(contents(work + "/RO"), expected);
    EXPECT_EQ(qt::read_file(outside + "/linked"), kOld);
}

}  // namespace

namespace {

// More changes between two members than the watches' queue holds: the
// drive, told that events were lost, reads what it remembers anew, and
// finds the lower-case file made last.
TEST_F(DriveChanges, LostEventsHaveEveryDirectoryReadAnew) {
    const long queue = std::stol(qt::read_file("/proc/sys/fs/inotify/max_queued_events"));
    if (queue > 100000) GTEST_SKIP() << "the watches' queue holds " << queue << " events: too many to fill here";
    fresh();
    qt::write_file(archive, qt::tar_member("d/one.txt", kOne) + qt::tar_member("x.txt", kX) +
                                qt::tar_member("d/two.txt", kTwo) + qt::tar_end());
    bool changed = false;
    at_watch = [&] {
        if (changed || !fs::exists(work + "/X.TXT")) return;
        changed = true;
        for (long i = 0; i <= queue; ++i) qt::write_file(work + "/D/f" + std::to_string(i), "");
        qt::write_file(work + "/D/two.txt", "made by another program");
    };
    ASSERT_EQ(run({pckey::GreyPlus, pckey::F4}), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(boxes, Boxes{});
    EXPECT_EQ(qt::read_file(work + "/D/two.txt"), kTwo);
    EXPECT_FALSE(fs::exists(work + "/D/TWO.TXT"));
}

}  // namespace
