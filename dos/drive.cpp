// The DOS drive's names: a small drive mapped onto the current directory.
//
// Names resolve below it one component at a time without following
// symbolic links, match existing entries without regard to case, and
// refuse control bytes. The drive remembers the directories it went
// through (held open, by DOS path) and what each holds, but never trusts
// that memory: before a name is resolved through a remembered directory,
// every directory on its way is checked to stand still at its name, and
// one that doesn't is looked up again; what a directory holds is kept
// current by a watch on it (inotify), whose events are taken in before
// each name is resolved. The watches also report every directory that
// moves or goes, so a way whose directories are all watched is checked
// on disk only after such a report. A directory that can't be watched is
// read afresh at each look, and a way through it is checked every time.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dos/dos.h"
#include "dos/internal.h"
#include "pc/reset.h"

namespace dosfs {

DriveDir::DriveDir(int d, std::shared_ptr<DriveDir> up, std::string n)
    : fd(d), parent(std::move(up)), name(std::move(n)) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        dev = st.st_dev;
        ino = st.st_ino;
    }
}

// What one directory holds, by name with the letters a to z folded to
// upper case (the only letters DOS folds in a name).
struct Listing {
    bool loaded = false;    // read since the drive last lost track of it
    bool complete = false;  // every entry is known (the directory was readable)
    int wd = -1;            // its watch, or -1: then it is read at every look
    std::unordered_map<std::string, std::vector<std::string>> by_fold;
};

namespace {

// Directories kept open, by DOS path as written ("" for the top, each
// component followed by '\'), so that the members of one directory cost
// no walk from the top, only a check of the directories on the way.
constexpr size_t kOpenDirs = 64;
// Events the watches take: the names that come and go. A watch also
// reports its own end (IN_IGNORED: the directory was removed), and a full
// queue (IN_Q_OVERFLOW) says that events were lost.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF |
                                 IN_ONLYDIR | IN_EXCL_UNLINK;
// Events after which a remembered way may no longer stand: a directory
// moved or gone, a directory entry renamed or removed, events lost.
constexpr uint32_t kMoved = IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT;
constexpr uint32_t kEntryGone = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Looks a string_view up without making a std::string of it.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};
struct IdentityHash {
    size_t operator()(const Identity& i) const { return std::hash<uint64_t>{}(i.ino * 31 + i.dev); }
};

// The drive is the current directory as it was at the first name resolved
// after the last dos_forget_directories(). A listing stays where it is in
// memory until the drive forgets; forgetting starts a new generation, so a
// DriveDir still held by an open stream looks its listing up anew.
struct Drive {
    std::unordered_map<Identity, Listing, IdentityHash> dirs;
    std::unordered_map<std::string, std::shared_ptr<DriveDir>, NameHash, std::equal_to<>> open;
    std::unordered_map<int, Listing*> by_watch;
    std::unordered_map<dev_t, bool> remote;  // by file system: see remote()
    uint64_t moves = 0;     // directory moves the watches reported
    int inotify = -1;       // -1 until the first watch is asked for
    bool can_watch = true;  // false once inotify itself can't be had
    bool watching = true;   // tests turn watches off
    unsigned generation = 1;

    void forget() {
        dirs.clear();
        open.clear();
        by_watch.clear();
        remote.clear();
        ++moves;
        if (inotify >= 0) ::close(inotify);  // its watches go with it
        inotify = -1;
        can_watch = true;
        ++generation;
    }
};
Drive g_drive;

std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

void add_entry(Listing* l, std::string_view name) {
    auto& names = l->by_fold[fold(name)];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

void remove_entry(Listing* l, std::string_view name) {
    auto it = l->by_fold.find(fold(name));
    if (it == l->by_fold.end()) return;
    auto& names = it->second;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (names.empty()) l->by_fold.erase(it);
}

void read_listing(int dirfd, Listing* l) {
    l->by_fold.clear();
    l->loaded = true;
    l->complete = false;
    const int rfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0) return;
    alignas(8) char buf[32 * 1024];
    ssize_t n;
    while ((n = ::getdents64(rfd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") add_entry(l, name);
        }
    }
    l->complete = n == 0;
    ::close(rfd);
}

// File systems whose watches see only this machine's changes: another
// client's would go unseen, so their directories are read at each look.
bool remote_type(int fd) {
    struct statfs sf;
    if (::fstatfs(fd, &sf) != 0) return true;
    switch (static_cast<unsigned long>(sf.f_type)) {
    case NFS_SUPER_MAGIC: case SMB_SUPER_MAGIC: case 0xFF534D42ul /* cifs */: case 0xFE534D42ul /* smb2 */:
    case FUSE_SUPER_MAGIC: case CODA_SUPER_MAGIC: case AFS_SUPER_MAGIC: case V9FS_MAGIC: case CEPH_SUPER_MAGIC:
    case 0x6B414653ul /* kafs */: case 0x47504653ul /* gpfs */:
        return true;
    default:
        return false;
    }
}

bool remote(const DriveDir& d) {
    auto it = g_drive.remote.find(d.dev);
    if (it == g_drive.remote.end()) it = g_drive.remote.emplace(d.dev, remote_type(d.fd)).first;
    return it->second;
}

// A watch on d, or -1 where none can be had (inotify's limits, a file
// system that would not report other machines' changes, tests).
int add_watch(const DriveDir& d) {
    if (!g_drive.watching || !g_drive.can_watch || remote(d)) return -1;
    if (g_drive.inotify < 0) {
        g_drive.inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (g_drive.inotify < 0) {
            g_drive.can_watch = false;
            return -1;
        }
    }
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", d.fd);
    return ::inotify_add_watch(g_drive.inotify, path, kWatchMask);
}

// Takes in what the watches saw since the last look: each name made or
// removed, by this program or another, is entered in its listing; a
// directory whose watch ended is read anew when next looked at, and so is
// every directory when events were lost.
void take_events() {
    if (g_drive.inotify < 0) return;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(g_drive.inotify, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Room left for another event: the queue was empty.
        const bool drained = static_cast<size_t>(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & kMoved) || ((e->mask & IN_ISDIR) && (e->mask & kEntryGone))) ++g_drive.moves;
            if (e->mask & IN_Q_OVERFLOW) {
                for (auto& [id, l] : g_drive.dirs) l.loaded = false;
                continue;
            }
            auto it = g_drive.by_watch.find(e->wd);
            if (it == g_drive.by_watch.end()) continue;
            Listing* l = it->second;
            if (e->mask & IN_IGNORED) {
                l->loaded = false;
                l->wd = -1;
                g_drive.by_watch.erase(it);
                continue;
            }
            if (!l->loaded || e->len == 0) continue;
            const std::string_view name(e->name);
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) add_entry(l, name);
            else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) remove_entry(l, name);
        }
        if (drained) return;
    }
}

// What a directory holds now (the events taken in first). The watch is
// set before the directory is read, so that no change falls between the
// two.
Listing& listing(DriveDir& d) {
    if (!d.seen || d.generation != g_drive.generation) {
        d.seen = &g_drive.dirs[Identity{d.dev, d.ino}];
        d.generation = g_drive.generation;
    }
    Listing& l = *d.seen;
    if (l.loaded && l.wd >= 0) return l;
    if (l.wd < 0 && (l.wd = add_watch(d)) >= 0) g_drive.by_watch[l.wd] = &l;
    read_listing(d.fd, &l);
    return l;
}

// Whether d, and every directory above it, still stands at the name it
// was reached by.
bool stands(const DriveDir& d) {
    for (const DriveDir* x = &d; x->parent; x = x->parent.get()) {
        struct stat st;
        if (::fstatat(x->parent->fd, x->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != x->dev ||
            st.st_ino != x->ino)
            return false;
    }
    return true;
}

void keep_open(const std::string& dos_path, const std::shared_ptr<DriveDir>& d) {
    if (g_drive.open.size() >= kOpenDirs) g_drive.open.clear();
    g_drive.open[dos_path] = d;
}

// Whether every directory on d's way is watched: then no directory there
// can move or go without a report.
bool watched(const DriveDir& d) {
    for (const DriveDir* x = &d; x; x = x->parent.get())
        if (!x->seen || x->generation != g_drive.generation || x->seen->wd < 0 || !x->seen->loaded) return false;
    return true;
}

// The remembered directory at a DOS path, if it still stands; one that
// doesn't is forgotten.
std::shared_ptr<DriveDir> remembered(std::string_view dos_path) {
    auto it = g_drive.open.find(dos_path);
    if (it == g_drive.open.end()) return nullptr;
    DriveDir& d = *it->second;
    if (d.stood == g_drive.moves && watched(d)) return it->second;
    if (!stands(d)) {
        g_drive.open.erase(it);
        return nullptr;
    }
    d.stood = g_drive.moves;
    return it->second;
}

}  // namespace

std::string match(DriveDir& d, const std::string& name) {
    const Listing& l = listing(d);
    auto it = l.by_fold.find(fold(name));
    if (it == l.by_fold.end() || it->second.empty()) return {};
    const auto& names = it->second;
    if (std::find(names.begin(), names.end(), name) != names.end()) return name;
    return *std::min_element(names.begin(), names.end());
}

// Entered in what was last seen, without a look at the disk: a directory
// that is read at every look needs no entry.
void added(DriveDir& d, const std::string& name) {
    if (d.seen && d.generation == g_drive.generation && d.seen->loaded) add_entry(d.seen, name);
}
void removed(DriveDir& d, const std::string& name) {
    if (d.seen && d.generation == g_drive.generation && d.seen->loaded) remove_entry(d.seen, name);
}

// A name with a control byte, an absolute name, a "." or ".." component
// and an empty last component are refused.
bool resolve(const char* dosname, Place* p) {
    const size_t n = std::strlen(dosname);
    if (n == 0 || dosname[0] == '\\' || dosname[0] == '/') {
        errno = n == 0 ? ENOENT : EACCES;
        return false;
    }
    // One pass over the name, refusing what it must refuse in the order the
    // bytes come; last is where the last component begins.
    size_t start = 0, last = 0;
    for (size_t i = 0; i <= n; ++i) {
        const auto c = static_cast<unsigned char>(dosname[i]);
        if (c == '\\' || c == '/' || c == '\0') {
            const size_t len = i - start;
            if ((len == 1 || len == 2) && dosname[start] == '.' && dosname[i - 1] == '.') {
                errno = EACCES;
                return false;
            }
            last = start;
            start = i + 1;
        } else if (c < 0x20) {
            errno = EINVAL;
            return false;
        }
    }
    if (last == n) {
        errno = EISDIR;
        return false;
    }
    p->name.assign(dosname + last, n - last);
    take_events();
    // The usual case: the name's directory, as written, is open already.
    if (last == 0 || dosname[last - 1] == '\\') {
        if ((p->dir = remembered(std::string_view(dosname, last)))) return true;
    }
    // The directories on the way ("A\\B" is "A\B").
    std::vector<std::string> parts;
    for (size_t i = 0, from = 0; i <= last; ++i) {
        if (i == last || dosname[i] == '\\' || dosname[i] == '/') {
            if (i > from) parts.emplace_back(dosname + from, i - from);
            from = i + 1;
        }
    }
    // The DOS paths of the directories on the way: prefix[i] holds the
    // first i components.
    const size_t dirs = parts.size();
    std::vector<std::string> prefix(dirs + 1);
    for (size_t i = 0; i < dirs; ++i) prefix[i + 1] = prefix[i] + parts[i] + '\\';
    // From the deepest remembered directory that still stands.
    size_t at = dirs + 1;
    std::shared_ptr<DriveDir> d;
    while (at > 0 && !(d = remembered(prefix[--at]))) {
    }
    if (!d) {
        const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        d = std::make_shared<DriveDir>(fd, nullptr, "");
        keep_open("", d);
        at = 0;
    }
    for (; at < dirs; ++at) {
        std::string host = match(*d, parts[at]);
        if (host.empty()) host = parts[at];
        const int next = ::openat(d->fd, host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        d = std::make_shared<DriveDir>(next, d, host);
        keep_open(prefix[at + 1], d);
    }
    p->dir = std::move(d);
    return true;
}

}  // namespace dosfs

using namespace dosfs;

void dos_forget_directories() { g_drive.forget(); }
void dos_watch_directories(bool on) {
    g_drive.forget();
    g_drive.watching = on;
}
// A machine reset forgets them too, and watches directories again.
[[maybe_unused]] static const bool g_forget_on_reset = (pc_on_reset([] { dos_watch_directories(true); }), true);
