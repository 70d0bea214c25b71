// The DOS drive's names: a small drive mapped onto the current directory.
//
// Names resolve below it one component at a time without following
// symbolic links, match existing entries without regard to case, and
// refuse control bytes. The drive remembers the directories it went
// through (held open, by DOS path) and what each holds
// (drive_listings.cpp), but never trusts that memory: before a name is
// resolved through a remembered directory, every directory on its way is
// checked to stand still at its name, and one that doesn't is looked up
// again. A way whose directories are all watched is checked on disk only
// after the watches reported a directory that moved or went; a way
// through a directory that can't be watched is checked every time.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/drive_listings.h"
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

namespace {

// Directories kept open, by DOS path as written ("" for the top, each
// component followed by '\'), so that the members of one directory cost
// no walk from the top, only a check of the directories on the way.
constexpr size_t kOpenDirs = 64;

// A directory below dirfd, opened for reading where it can be (its fd then
// lists it too), else as a path: a directory may be passed through
// without being readable. The drive's own listings leave the access time
// as it was where the user owns the directory (O_NOATIME), which also
// spares a new directory an inode update at its first listing.
int open_dir(int dirfd, const char* name, bool* readable) {
    constexpr int kFlags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOATIME | kFlags);
    if (fd < 0 && errno == EPERM) fd = ::openat(dirfd, name, O_RDONLY | kFlags);
    *readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::openat(dirfd, name, O_PATH | kFlags);
    return fd;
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
    bool readable;
    if (!d) {
        const int fd = open_dir(AT_FDCWD, ".", &readable);
        if (fd < 0) return false;
        d = std::make_shared<DriveDir>(fd, nullptr, "");
        d->readable = readable;
        d->stood = g_drive.moves;  // the top stands by definition
        keep_open("", d);
        at = 0;
    }
    for (; at < dirs; ++at) {
        std::string host = match(*d, parts[at]);
        if (host.empty()) {
            // Nothing at the name in a whole listing as current as this
            // look: the open would only fail.
            if (d->seen && d->seen->complete) {
                errno = ENOENT;
                return false;
            }
            host = parts[at];
        }
        const int next = open_dir(d->fd, host.c_str(), &readable);
        if (next < 0) return false;
        // Opened by its name from a directory that stands (d was checked
        // or vouched for at this count of moves): it stands too, and a
        // move of either from now on is counted by d's watch or above.
        const uint64_t stood = d->stood;
        d = std::make_shared<DriveDir>(next, d, host);
        d->readable = readable;
        d->stood = stood;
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
