// Byte streams and directories on DOS file names, over the host's files.
//
// A stream keeps one buffer. Reading refills it with pread at the logical
// position; after a jump the first refill is small and sequential refills
// double up to the full size, so both a header walk with seeks and a long
// sequential copy cost few system calls. Writing collects bytes and hands
// them to the host in large writes.
//
// Names opened for writing and directories made are DOS names on a small
// DOS drive mapped onto the current directory: they resolve below it one
// component at a time without following symbolic links, match existing
// entries without regard to case, and refuse control bytes. A file opened
// for writing where something already stands is written under a temporary
// name beside it and renamed over it when it is closed, so that a link is
// replaced rather than written through and a failed copy leaves the old
// file as it was.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dos.h"
#include "host.h"

namespace {

constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kFirstFill = 4096;
// A forward jump of at most this many bytes past the buffer keeps the
// refills growing as in a straight read, so a walk over small members
// costs few system calls; a longer jump starts small again.
constexpr int64_t kNearGap = 16 * 1024;
// Larger writes were slower, not faster, once the host's free memory was
// fragmented (its page cache then spends time assembling large pages).
constexpr size_t kWriteBuffer = 128 * 1024;

void (*g_write_watch)() = nullptr;

void write_watch() {
    if (g_write_watch) g_write_watch();
}

}  // namespace

struct DOSFILE {
    int fd = -1;
    bool writing = false;
    bool error = false;
    bool eof = false;
    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;
    int64_t pos = 0;      // logical position
    int64_t buf_pos = 0;  // file position of buf[0]
    size_t buf_len = 0;   // valid bytes in buf (read) or pending bytes (write)
    size_t fill = kFirstFill;
    int64_t fd_pos = 0;   // the descriptor's own offset (write streams)
    // Read streams: the file's identity, so it is never opened for writing.
    dev_t dev = 0;
    ino_t ino = 0;
    // Write streams: the directory that holds the file, the name it gets,
    // the temporary it is written under (empty when it was created in
    // place), the cache key of the directory and the discard slot.
    int dirfd = -1;
    std::string target, temp, dir_key;
    int slot = -1;
};

namespace {

// Writes go through write() at the descriptor's offset, as a C stream's
// do, so a pipe or a device works as a destination too; only after a seek
// is the offset moved first.
bool flush_writes(DOSFILE* f) {
    if (f->fd_pos != f->buf_pos) {
        if (::lseek(f->fd, f->buf_pos, SEEK_SET) < 0) {
            f->error = true;
            f->buf_len = 0;
            return false;
        }
        f->fd_pos = f->buf_pos;
    }
    size_t done = 0;
    while (done < f->buf_len) {
        ssize_t w = ::write(f->fd, f->buf.get() + done, f->buf_len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            f->error = true;
            f->buf_len = 0;
            return false;
        }
        done += static_cast<size_t>(w);
        f->fd_pos += w;
    }
    f->buf_len = 0;
    return true;
}

// pread that retries interrupted calls; -1 on error.
ssize_t read_at(int fd, void* dst, size_t n, int64_t at) {
    for (;;) {
        ssize_t r = ::pread(fd, dst, n, at);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

}  // namespace

namespace {

// ---- The DOS drive ----

// What one directory holds, by name with the letters a to z folded to
// upper case (the only letters DOS folds in a name).
struct Listing {
    bool loaded = false;    // read at least once
    bool complete = false;  // every entry is known (the directory was readable)
    timespec mtime{};       // the directory's time when it was last seen
    std::unordered_map<std::string, std::vector<std::string>> by_fold;
};

// The directories seen on the drive, by their host path below the current
// directory ("" for it, each component followed by '/'). A directory is
// read once; what the drive creates is added, and the directory is read
// again only when its time shows a change made by someone else. Forgotten
// when the current directory changes.
struct Drive {
    dev_t dev = 0;
    ino_t ino = 0;
    std::unordered_map<std::string, Listing> dirs;
};
Drive g_drive;

// Read streams open now: a file among them is never a destination.
std::vector<const DOSFILE*> g_readers;

// Files that exist only while a write stream is open (temporaries, and
// files created in place whose copy is not done): what the signal path
// needs to unlink them, kept where no allocation is needed.
struct DiscardSlot {
    volatile sig_atomic_t used;
    int dirfd;
    char name[256];
};
DiscardSlot g_slots[16];

std::string fold(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void read_listing(int dirfd, Listing* l) {
    l->by_fold.clear();
    l->loaded = true;
    l->complete = false;
    const int rfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0) return;
    DIR* d = ::fdopendir(rfd);
    if (!d) {
        ::close(rfd);
        return;
    }
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") l->by_fold[fold(n)].emplace_back(n);
    }
    l->complete = errno == 0;
    ::closedir(d);
}

// The listing of the directory open as dirfd, read when it is new or has
// changed since it was last seen.
Listing& listing(int dirfd, const std::string& key) {
    Listing& l = g_drive.dirs[key];
    struct stat st;
    const bool seen = ::fstat(dirfd, &st) == 0;
    if (!l.loaded || !seen || !same_time(st.st_mtim, l.mtime)) {
        read_listing(dirfd, &l);
        if (seen) l.mtime = st.st_mtim;
    }
    return l;
}

// After the drive changed the directory itself: its new time is its own.
void note_own_change(int dirfd, Listing* l) {
    struct stat st;
    if (::fstat(dirfd, &st) == 0) l->mtime = st.st_mtim;
}

void add_entry(Listing* l, const std::string& name) {
    auto& names = l->by_fold[fold(name)];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void remove_entry(Listing* l, const std::string& name) {
    auto it = l->by_fold.find(fold(name));
    if (it == l->by_fold.end()) return;
    auto& names = it->second;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (names.empty()) l->by_fold.erase(it);
}

// The existing entry that a component names: the exact name when it is
// there, else the first in byte order of those that differ only in case;
// empty when nothing stands at the name.
std::string match(const Listing& l, const std::string& name) {
    auto it = l.by_fold.find(fold(name));
    if (it == l.by_fold.end() || it->second.empty()) return {};
    const auto& names = it->second;
    if (std::find(names.begin(), names.end(), name) != names.end()) return name;
    return *std::min_element(names.begin(), names.end());
}

// Where a DOS name leads: the directory that holds its last component
// (open, owned by the caller), that directory's cache key and the last
// component as written.
struct Place {
    int dirfd = -1;
    std::string key, name;
};

// Resolves every component but the last below the current directory, each
// matched without regard to case and entered without following a link.
// A name with a control byte, an absolute name, a "." or ".." component
// and an empty last component are refused. False with errno set.
bool resolve(const char* dosname, Place* p) {
    std::vector<std::string> parts;
    std::string part;
    const size_t n = std::strlen(dosname);
    if (n == 0 || dosname[0] == '\\' || dosname[0] == '/') {
        errno = n == 0 ? ENOENT : EACCES;
        return false;
    }
    for (size_t i = 0; i <= n; ++i) {
        const auto c = static_cast<unsigned char>(dosname[i]);
        if (c == '\\' || c == '/' || c == '\0') {
            if (part == "." || part == "..") {
                errno = EACCES;
                return false;
            }
            if (!part.empty() || c == '\0') parts.push_back(part);  // "A\\B" is "A\B"
            part.clear();
        } else if (c < 0x20) {
            errno = EINVAL;
            return false;
        } else {
            part += static_cast<char>(c);
        }
    }
    if (parts.back().empty()) {
        errno = EISDIR;
        return false;
    }
    int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    if (st.st_dev != g_drive.dev || st.st_ino != g_drive.ino) {
        g_drive.dirs.clear();
        g_drive.dev = st.st_dev;
        g_drive.ino = st.st_ino;
    }
    std::string key;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string host = match(listing(fd, key), parts[i]);
        if (host.empty()) host = parts[i];
        const int next = ::openat(fd, host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        ::close(fd);
        if (next < 0) {
            errno = saved;
            return false;
        }
        fd = next;
        key += host;
        key += '/';
    }
    p->dirfd = fd;
    p->key = std::move(key);
    p->name = std::move(parts.back());
    return true;
}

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

bool open_for_reading(dev_t dev, ino_t ino) {
    for (const DOSFILE* r : g_readers)
        if (r->dev == dev && r->ino == ino) return true;
    return false;
}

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

// Opens a DOS name for writing. Everything the open decides on DOS is
// decided here: a directory at the name, a directory that can't be
// written, a file that may not be written, the archive being read.
DOSFILE* open_for_writing(const char* name) {
    Place p;
    if (!resolve(name, &p)) return nullptr;
    auto fail = [&](int err) -> DOSFILE* {
        ::close(p.dirfd);
        errno = err;
        return nullptr;
    };
    Listing& l = listing(p.dirfd, p.key);
    std::string target = match(l, p.name);
    int fd = -1;
    std::string temp;
    if (target.empty()) {
        // Nothing stands at the name: the file is made in place.
        target = p.name;
        fd = ::openat(p.dirfd, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return fail(errno);
        if (fd >= 0) {
            add_entry(&l, target);
            note_own_change(p.dirfd, &l);
        }
    }
    if (fd < 0) {
        struct stat st;
        if (::fstatat(p.dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        if (S_ISREG(st.st_mode)) {
            if (open_for_reading(st.st_dev, st.st_ino)) return fail(EBUSY);
            // The open the old file would get, without emptying it.
            const int probe = ::openat(p.dirfd, target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (probe < 0) return fail(errno);
            ::close(probe);
        }
        fd = create_temporary(p.dirfd, &temp);
        if (fd < 0) return fail(errno);
        // The new file keeps the permissions of the one it replaces.
        if (S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 0777);
    }
    auto* f = new DOSFILE;
    f->fd = fd;
    f->writing = true;
    f->cap = kWriteBuffer;
    f->dirfd = p.dirfd;
    f->target = std::move(target);
    f->temp = std::move(temp);
    f->dir_key = std::move(p.key);
    f->slot = take_slot(p.dirfd, f->temp.empty() ? f->target : f->temp);
    if (f->slot < 0) {
        ::close(fd);
        ::unlinkat(p.dirfd, f->temp.empty() ? f->target.c_str() : f->temp.c_str(), 0);
        ::close(p.dirfd);
        delete f;
        errno = EMFILE;
        return nullptr;
    }
    return f;
}

// The archive: a host path as it stands. It must be read from any offset,
// so only a regular file or a block device will do; the open does not wait
// for a FIFO's writer.
DOSFILE* open_for_reading(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) ||
        ::fcntl(fd, F_SETFL, 0) != 0) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    auto* f = new DOSFILE;
    f->fd = fd;
    f->cap = kReadBuffer;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    g_readers.push_back(f);
    return f;
}

}  // namespace

DOSFILE* dos_fopen(const char* name, const char* mode) {
    return mode[0] == 'w' ? open_for_writing(name) : open_for_reading(name);
}

size_t dos_fread(void* dst, size_t size, size_t n, DOSFILE* f) {
    if (size == 0 || n == 0 || f->writing) return 0;
    if (n > SIZE_MAX / size) n = SIZE_MAX / size;
    size_t want = size * n, got = 0;
    auto* out = static_cast<uint8_t*>(dst);
    pc_idle();
    if (!f->buf) f->buf.reset(new uint8_t[f->cap]);
    while (got < want) {
        int64_t end = f->buf_pos + static_cast<int64_t>(f->buf_len);
        if (f->pos >= f->buf_pos && f->pos < end) {
            size_t avail = static_cast<size_t>(end - f->pos);
            size_t k = want - got < avail ? want - got : avail;
            std::memcpy(out + got, f->buf.get() + (f->pos - f->buf_pos), k);
            got += k;
            f->pos += static_cast<int64_t>(k);
            continue;
        }
        if (want - got >= f->cap) {  // large request: straight into the caller's memory
            ssize_t r = read_at(f->fd, out + got, want - got, f->pos);
            if (r < 0) { f->error = true; break; }
            if (r == 0) { f->eof = true; break; }
            got += static_cast<size_t>(r);
            f->pos += r;
            continue;
        }
        bool sequential = f->buf_len > 0 && f->pos >= end && f->pos - end <= kNearGap;
        f->fill = sequential ? (f->fill * 2 > f->cap ? f->cap : f->fill * 2) : kFirstFill;
        size_t fill = f->fill < want - got ? f->cap : f->fill;
        ssize_t r = read_at(f->fd, f->buf.get(), fill, f->pos);
        if (r < 0) { f->error = true; f->buf_len = 0; break; }
        f->buf_pos = f->pos;
        f->buf_len = static_cast<size_t>(r);
        if (r == 0) { f->eof = true; break; }
    }
    return got / size;
}

size_t dos_fwrite(const void* src, size_t size, size_t n, DOSFILE* f) {
    write_watch();
    if (size == 0 || n == 0 || !f->writing || f->error) return 0;
    if (n > SIZE_MAX / size) n = SIZE_MAX / size;
    size_t want = size * n, put = 0;
    auto* in = static_cast<const uint8_t*>(src);
    pc_idle();
    if (!f->buf) f->buf.reset(new uint8_t[f->cap]);
    while (put < want) {
        if (f->buf_len == 0) f->buf_pos = f->pos;
        size_t room = f->cap - f->buf_len;
        size_t k = want - put < room ? want - put : room;
        std::memcpy(f->buf.get() + f->buf_len, in + put, k);
        f->buf_len += k;
        put += k;
        f->pos += static_cast<int64_t>(k);
        if (f->buf_len == f->cap && !flush_writes(f)) return 0;
    }
    return put / size;
}

int dos_fseek(DOSFILE* f, int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->pos;
    } else if (whence == SEEK_END) {
        if (f->writing && f->buf_len && !flush_writes(f)) return -1;
        struct stat st;
        if (fstat(f->fd, &st) != 0) return -1;
        base = st.st_size;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (f->writing && f->buf_len && !flush_writes(f)) return -1;
    f->pos = base + offset;
    f->eof = false;
    return 0;
}

int64_t dos_ftell(DOSFILE* f) { return f->pos; }
int dos_ferror(DOSFILE* f) { return f->error ? 1 : 0; }
int dos_feof(DOSFILE* f) { return f->eof ? 1 : 0; }

int dos_fclose(DOSFILE* f) {
    if (!f) return -1;
    if (!f->writing) {
        g_readers.erase(std::remove(g_readers.begin(), g_readers.end(), f), g_readers.end());
        const bool ok = ::close(f->fd) == 0;
        delete f;
        return ok ? 0 : -1;
    }
    write_watch();
    bool ok = !f->error;
    if (f->buf_len && !flush_writes(f)) ok = false;
    if (::close(f->fd) != 0) ok = false;
    // Discarded meanwhile (the program was ending): nothing to keep.
    if (f->slot >= 0 && !g_slots[f->slot].used) ok = false;
    auto it = g_drive.dirs.find(f->dir_key);
    Listing* l = it == g_drive.dirs.end() ? nullptr : &it->second;
    if (ok && !f->temp.empty() &&
        ::renameat(f->dirfd, f->temp.c_str(), f->dirfd, f->target.c_str()) != 0)
        ok = false;
    if (!ok) {
        // A copy that failed leaves nothing of its own: the temporary goes,
        // and so does a file made in place, where nothing stood before.
        ::unlinkat(f->dirfd, f->temp.empty() ? f->target.c_str() : f->temp.c_str(), 0);
        if (l && f->temp.empty()) remove_entry(l, f->target);
    }
    release_slot(f->slot);
    if (l) note_own_change(f->dirfd, l);
    ::close(f->dirfd);
    delete f;
    return ok ? 0 : -1;
}

int dos_mkdir(const char* name) {
    write_watch();
    Place p;
    if (!resolve(name, &p)) return -1;
    Listing& l = listing(p.dirfd, p.key);
    int r = -1;
    if (!match(l, p.name).empty()) {
        errno = EEXIST;  // whatever stands there, in whatever case
    } else {
        r = ::mkdirat(p.dirfd, p.name.c_str(), 0777);
        if (r == 0) {
            add_entry(&l, p.name);
            note_own_change(p.dirfd, &l);
        }
    }
    const int saved = errno;
    ::close(p.dirfd);
    errno = saved;
    return r;
}

void dos_discard_temporaries() {
    for (DiscardSlot& s : g_slots) {
        if (!s.used) continue;
        ::unlinkat(s.dirfd, s.name, 0);
        s.used = 0;
    }
}

void dos_forget_directories() { g_drive.dirs.clear(); }

void dos_set_write_watch(void (*watch)()) { g_write_watch = watch; }
