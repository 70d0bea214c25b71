// What the DOS drive's directories hold, by name folded to upper case.
//
// A directory's listing is kept current by a watch on it (inotify), whose
// events are taken in before each name is resolved; the watches also
// count every directory that moves or goes, so that the name resolution
// checks a way on disk only after such a report. A directory that can't
// be watched is read afresh at each look.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "dos/drive_listings.h"
#include "dos/internal.h"

namespace dosfs {

namespace {
union Kept {
    Drive drive;
    Kept() : drive() {}
    ~Kept() {}
} g_kept;
}  // namespace
Drive& g_drive = g_kept.drive;

namespace {

// Events the watches take: the names that come and go. A watch also
// reports its own end (IN_IGNORED: the directory was removed), and a full
// queue (IN_Q_OVERFLOW) says that events were lost.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF |
                                 IN_ONLYDIR | IN_EXCL_UNLINK;
// Events after which a remembered way may no longer stand: a directory
// moved or gone, a directory entry renamed or removed, events lost.
constexpr uint32_t kMoved = IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED | IN_Q_OVERFLOW | IN_UNMOUNT;
constexpr uint32_t kEntryGone = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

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

// A directory opened for reading serves for its listing as well, read
// from its start again at each later listing; one that could only be
// opened as a path is opened for each listing.
void read_listing(DriveDir& d, Listing* l) {
    l->by_fold.clear();
    l->loaded = true;
    l->complete = false;
    int rfd = d.fd;
    if (!d.readable) rfd = ::openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else if (d.listed && ::lseek(rfd, 0, SEEK_SET) != 0) rfd = -1;
    d.listed = true;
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
    if (rfd != d.fd) ::close(rfd);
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

}  // namespace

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
    read_listing(d, &l);
    return l;
}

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


}  // namespace dosfs
