// Making and replacing the files that write streams write.
//
// A file opened where nothing stands is made in place; where something
// stands it is written under a temporary name beside it and renamed over
// it at the close, so that a link is replaced rather than written through
// and a failed copy leaves the old file as it was. Where no temporary can
// replace the old file (a directory that can't be written, or one that
// takes new names but lets none be renamed or removed), a regular file
// with one link that may be written is written in place instead: emptied
// at the first write, so a failed copy leaves it short. What exists only
// while a stream is open (a temporary, a file made in place) is entered
// in a table that the signal path can empty without allocating.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/signals.h"
#include "dos/dos.h"
#include "dos/internal.h"

namespace dosfs {
namespace {

constexpr size_t kWriteBuffer = 128 * 1024;

struct DiscardSlot {
    volatile sig_atomic_t used;
    int dirfd;
    char name[256];
};
DiscardSlot g_slots[16];

int take_slot(int dirfd, const std::string& name) {
    if (name.size() >= sizeof g_slots[0].name) return -1;
    for (int i = 0; i < static_cast<int>(std::size(g_slots)); ++i) {
        DiscardSlot& s = g_slots[i];
        if (s.used) continue;
        s.dirfd = dirfd;
        std::memcpy(s.name, name.c_str(), name.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        s.used = 1;
        return i;
    }
    return -1;
}

void release_slot(int slot) {
    if (slot >= 0) g_slots[slot].used = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Holds back the asynchronous signals while a file is made and entered in
// the table of files to discard: a signal that ends the program in between
// would otherwise leave the file behind. Faults are never held back.
using SignalsHeld = base::AsyncSignalsHeld;

// A new file beside the one it replaces, under a name of its own.
int create_temporary(int dirfd, std::string* name) {
    static unsigned counter = 0;
    char buf[64];
    for (int tries = 0; tries < 100; ++tries) {
        std::snprintf(buf, sizeof buf, ".quendle-%ld-%u.tmp", static_cast<long>(::getpid()), ++counter);
        const int fd = ::openat(dirfd, buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            *name = buf;
            return fd;
        }
    }
    return -1;
}

// A directory that takes new names but lets none be renamed or removed.
bool append_only(int dirfd) {
    struct statx sx;
    return ::statx(dirfd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_APPEND) &&
           (sx.stx_attributes & STATX_ATTR_APPEND);
}

// The old file as the stream that writes in place may have it: a regular
// file with one link, not the archive, checked on the descriptor that
// will write it. -1 with errno set otherwise.
int take_in_place(int fd) {
    struct stat st;
    int err = EACCES;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        if (!being_read(st.st_dev, st.st_ino)) return fd;
        err = EBUSY;
    }
    ::close(fd);
    errno = err;
    return -1;
}

}  // namespace

// Everything the open decides on DOS is decided here: a directory at the
// name, a directory that can't be written, a file that may not be
// written, the archive being read.
DOSFILE* open_for_writing(const char* name) {
    Place p;
    if (!resolve(name, &p)) return nullptr;
    DriveDir& d = *p.dir;
    auto fail = [](int err) -> DOSFILE* {
        errno = err;
        return nullptr;
    };
    std::string target = match(d, p.name);
    struct stat st;
    if (!target.empty() && ::fstatat(d.fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(errno);
        removed(d, target);  // gone since the directory was last seen
        target = match(d, p.name);
        if (!target.empty() && ::fstatat(d.fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    }
    int fd = -1;
    Kind kind = Kind::created;
    std::string temp;
    const SignalsHeld held;
    if (target.empty()) {
        // Nothing stands at the name: the file is made in place.
        target = p.name;
        fd = ::openat(d.fd, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || ::fstatat(d.fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0))
            return fail(errno);
        added(d, target);
    }
    if (fd < 0) {
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        int old = -1;
        if (S_ISREG(st.st_mode)) {
            if (being_read(st.st_dev, st.st_ino)) return fail(EBUSY);
            // The open the old file would get, without emptying it or
            // waiting; it writes the file where no temporary can be made.
            old = ::openat(d.fd, target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (old < 0) return fail(errno);
        }
        if (append_only(d.fd)) {
            errno = EPERM;  // a temporary could be made, never renamed or removed
        } else {
            fd = create_temporary(d.fd, &temp);
            kind = Kind::temporary;
        }
        if (fd >= 0) {
            if (old >= 0) ::close(old);
            // The new file keeps the permissions of the one it replaces.
            if (S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 0777);
        } else if (old >= 0 && (errno == EACCES || errno == EPERM)) {
            if ((fd = take_in_place(old)) < 0) return fail(errno);
            kind = Kind::in_place;
        } else {
            const int err = errno;
            if (old >= 0) ::close(old);
            return fail(err);
        }
    }
    auto* f = new WriteStream;
    f->fd = fd;
    f->cap = kWriteBuffer;
    f->dir = std::move(p.dir);
    f->target = std::move(target);
    f->temp = std::move(temp);
    f->kind = kind;
    f->empty_pending = kind == Kind::in_place;
    if (kind == Kind::in_place) return f;  // the user's file: never discarded
    f->slot = take_slot(d.fd, kind == Kind::temporary ? f->temp : f->target);
    if (f->slot < 0) {
        ::close(fd);
        ::unlinkat(d.fd, kind == Kind::temporary ? f->temp.c_str() : f->target.c_str(), 0);
        if (kind == Kind::created) removed(d, f->target);
        delete f;
        return fail(EMFILE);
    }
    return f;
}

bool close_writing(WriteStream* f, bool ok) {
    // A signal from here on finds the file either kept whole or removed.
    const SignalsHeld held;
    // Written in place with nothing written: the member is empty.
    if (ok && f->empty_pending && ::ftruncate(f->fd, 0) != 0) ok = false;
    if (::close(f->fd) != 0) ok = false;
    // Discarded meanwhile (the program was ending): nothing to keep.
    if (f->slot >= 0 && !g_slots[f->slot].used) ok = false;
    const int dirfd = f->dir->fd;
    if (ok && f->kind == Kind::temporary && ::renameat(dirfd, f->temp.c_str(), dirfd, f->target.c_str()) != 0)
        ok = false;
    if (!ok && f->kind != Kind::in_place) {
        // A copy that failed leaves nothing of its own: the temporary goes,
        // and so does a file made in place, where nothing stood before.
        const bool made = f->kind == Kind::created;
        if (::unlinkat(dirfd, made ? f->target.c_str() : f->temp.c_str(), 0) == 0 && made) removed(*f->dir, f->target);
    }
    release_slot(f->slot);
    delete f;
    return ok;
}

}  // namespace dosfs

void dos_discard_temporaries() {
    for (dosfs::DiscardSlot& s : dosfs::g_slots) {
        if (!s.used) continue;
        ::unlinkat(s.dirfd, s.name, 0);
        s.used = 0;
    }
}
