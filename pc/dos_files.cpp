// Byte streams and directories on DOS file names, over the host's files.
//
// A stream keeps one buffer. Reading refills it with pread at the logical
// position; after a jump the first refill is small and sequential refills
// double up to the full size, so both a header walk with seeks and a long
// sequential copy cost few system calls. Writing collects bytes and hands
// them to the host in large writes. A file opened for reading whose first
// bytes are a compressed stream is read as the bytes it decodes to
// (decompress.h).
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
#include <time.h>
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

#include "base/signals.h"
#include "pc/decompress.h"
#include "pc/dos.h"
#include "pc/host.h"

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

// Between steps of decoding a compressed archive: the screen stays drawn,
// and an Esc typed while the program polls the keyboard (its reading of
// the catalogue) stops the decoding, as it would stop that reading
// between two reads.
bool decoding_step(void*) { return pc_busy_until_esc(); }

}  // namespace

namespace {
struct Listing;
}  // namespace

// A directory of the DOS drive, open: its descriptor and its host path
// below the current directory (each component followed by '/'), which is
// the key of what it was seen to hold. That is found once per generation
// of the drive's memory (see Drive), not hashed again for every name.
struct DriveDir {
    int fd;
    std::string key;
    Listing* seen = nullptr;
    unsigned generation = 0;
    DriveDir(int d, std::string k) : fd(d), key(std::move(k)) {}
    ~DriveDir() { ::close(fd); }
    DriveDir(const DriveDir&) = delete;
    DriveDir& operator=(const DriveDir&) = delete;
};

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
    // place) and the discard slot.
    std::shared_ptr<DriveDir> dir;
    std::string target, temp;
    int slot = -1;
    // A compressed archive, read as the bytes it decodes to.
    ZStream* z = nullptr;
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
    timespec mtime{};       // the directory's time when it was last looked at
    int64_t checked = 0;    // when that was (monotonic nanoseconds)
    std::unordered_map<std::string, std::vector<std::string>> by_fold;
};

// A directory is read once; what the drive creates is added. Its time is
// looked at again at most once a second, and a change since then (by
// someone else, or by the drive itself) has it read anew, so that the
// cost of a directory stays linear in what it holds however many members
// go into it.
constexpr int64_t kRecheck = 1000000000;
// Directories kept open, by DOS path as written ("" for the current
// directory, each component followed by '\'), so that the members of one
// directory cost no walk from the top.
constexpr size_t kOpenDirs = 64;

// Looks a string_view up without making a std::string of it.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The drive is the current directory as it was at the first name resolved
// after the last dos_forget_directories(). A listing stays where it is in
// memory until the drive forgets; forgetting starts a new generation, so a
// DriveDir still held by an open stream looks its listing up anew.
struct Drive {
    std::unordered_map<std::string, Listing> dirs;  // by DriveDir::key
    std::unordered_map<std::string, std::shared_ptr<DriveDir>, NameHash, std::equal_to<>> open;
    unsigned generation = 1;

    void forget() {
        dirs.clear();
        open.clear();
        ++generation;
    }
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

int64_t monotonic_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What a directory holds, read when it is new or has changed.
Listing& listing(DriveDir& d) {
    if (!d.seen || d.generation != g_drive.generation) {
        d.seen = &g_drive.dirs[d.key];
        d.generation = g_drive.generation;
    }
    Listing& l = *d.seen;
    const int64_t now = monotonic_ns();
    if (l.loaded && now - l.checked < kRecheck) return l;
    struct stat st;
    const bool seen = ::fstat(d.fd, &st) == 0;
    if (!l.loaded || !seen || !same_time(st.st_mtim, l.mtime)) read_listing(d.fd, &l);
    if (seen) l.mtime = st.st_mtim;
    l.checked = now;
    return l;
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

// Where a DOS name leads: the directory that holds its last component,
// and that component as written.
struct Place {
    std::shared_ptr<DriveDir> dir;
    std::string name;
};

void keep_open(const std::string& dos_path, const std::shared_ptr<DriveDir>& d) {
    if (g_drive.open.size() >= kOpenDirs) g_drive.open.clear();
    g_drive.open[dos_path] = d;
}

// Resolves every component but the last below the current directory, each
// matched without regard to case and entered without following a link.
// A name with a control byte, an absolute name, a "." or ".." component
// and an empty last component are refused. False with errno set.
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
    // The usual case: the name's directory, as written, is open already.
    if (last == 0 || dosname[last - 1] == '\\') {
        auto it = g_drive.open.find(std::string_view(dosname, last));
        if (it != g_drive.open.end()) {
            p->dir = it->second;
            return true;
        }
    }
    // The directories on the way ("A\\B" is "A\B").
    std::vector<std::string> parts;
    for (size_t i = 0, from = 0; i <= last; ++i) {
        if (i == last || dosname[i] == '\\' || dosname[i] == '/') {
            if (i > from) parts.emplace_back(dosname + from, i - from);
            from = i + 1;
        }
    }
    parts.push_back(p->name);
    // The DOS paths of the directories on the way: prefix[i] holds the
    // first i components.
    const size_t dirs = parts.size() - 1;
    std::vector<std::string> prefix(dirs + 1);
    for (size_t i = 0; i < dirs; ++i) prefix[i + 1] = prefix[i] + parts[i] + '\\';
    // From the deepest directory already open.
    size_t at = dirs + 1;
    std::shared_ptr<DriveDir> d;
    while (at > 0) {
        auto it = g_drive.open.find(prefix[--at]);
        if (it != g_drive.open.end()) {
            d = it->second;
            break;
        }
    }
    if (!d) {
        const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        d = std::make_shared<DriveDir>(fd, "");
        keep_open("", d);
        at = 0;
    }
    for (; at < dirs; ++at) {
        std::string host = match(listing(*d), parts[at]);
        if (host.empty()) host = parts[at];
        const int next = ::openat(d->fd, host.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        d = std::make_shared<DriveDir>(next, d->key + host + '/');
        keep_open(prefix[at + 1], d);
    }
    p->dir = std::move(d);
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

// Opens a DOS name for writing. Everything the open decides on DOS is
// decided here: a directory at the name, a directory that can't be
// written, a file that may not be written, the archive being read.
DOSFILE* open_for_writing(const char* name) {
    Place p;
    if (!resolve(name, &p)) return nullptr;
    const int dirfd = p.dir->fd;
    auto fail = [](int err) -> DOSFILE* {
        errno = err;
        return nullptr;
    };
    Listing& l = listing(*p.dir);
    std::string target = match(l, p.name);
    int fd = -1;
    std::string temp;
    struct stat st;
    if (!target.empty() && ::fstatat(dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fail(errno);
        remove_entry(&l, target);  // gone since the directory was read
        target = match(l, p.name);
        if (!target.empty() && ::fstatat(dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    }
    const SignalsHeld held;
    if (target.empty()) {
        // Nothing stands at the name: the file is made in place.
        target = p.name;
        fd = ::openat(dirfd, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || ::fstatat(dirfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0))
            return fail(errno);
        add_entry(&l, target);
    }
    if (fd < 0) {
        if (S_ISDIR(st.st_mode)) return fail(EISDIR);
        if (S_ISREG(st.st_mode)) {
            if (open_for_reading(st.st_dev, st.st_ino)) return fail(EBUSY);
            // The open the old file would get, without emptying it.
            const int probe = ::openat(dirfd, target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (probe < 0) return fail(errno);
            ::close(probe);
        }
        fd = create_temporary(dirfd, &temp);
        if (fd < 0) return fail(errno);
        // The new file keeps the permissions of the one it replaces.
        if (S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 0777);
    }
    auto* f = new DOSFILE;
    f->fd = fd;
    f->writing = true;
    f->cap = kWriteBuffer;
    f->dir = std::move(p.dir);
    f->target = std::move(target);
    f->temp = std::move(temp);
    f->slot = take_slot(dirfd, f->temp.empty() ? f->target : f->temp);
    if (f->slot < 0) {
        ::close(fd);
        ::unlinkat(dirfd, f->temp.empty() ? f->target.c_str() : f->temp.c_str(), 0);
        if (f->temp.empty()) remove_entry(&l, f->target);
        delete f;
        return fail(EMFILE);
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
    ZStream* z = nullptr;
    uint8_t head[512];
    const ssize_t n = read_at(fd, head, sizeof head, 0);
    const ZFormat format = n > 0 ? zsniff(head, static_cast<size_t>(n)) : ZFormat::none;
    if (format != ZFormat::none && !(z = zopen(fd, format, ZHook{decoding_step, nullptr}))) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    auto* f = new DOSFILE;
    f->fd = fd;
    f->z = z;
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
    if (f->z) {
        pc_idle();
        return zread(f->z, dst, size * n) / size;
    }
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
    if (f->z) return zseek(f->z, offset, whence);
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

int64_t dos_ftell(DOSFILE* f) { return f->z ? ztell(f->z) : f->pos; }
int dos_ferror(DOSFILE* f) { return (f->z ? zerror(f->z) : f->error) ? 1 : 0; }
int dos_feof(DOSFILE* f) { return (f->z ? zeof(f->z) : f->eof) ? 1 : 0; }
uint64_t dos_decoded(const DOSFILE* f) { return f->z ? zstats(f->z).decoded : 0; }

int dos_fclose(DOSFILE* f) {
    if (!f) return -1;
    if (!f->writing) {
        g_readers.erase(std::remove(g_readers.begin(), g_readers.end(), f), g_readers.end());
        if (f->z) zclose(f->z);
        const bool ok = ::close(f->fd) == 0;
        delete f;
        return ok ? 0 : -1;
    }
    write_watch();
    bool ok = !f->error;
    if (f->buf_len && !flush_writes(f)) ok = false;
    // A signal from here on finds the file either kept whole or removed.
    const SignalsHeld held;
    if (::close(f->fd) != 0) ok = false;
    // Discarded meanwhile (the program was ending): nothing to keep.
    if (f->slot >= 0 && !g_slots[f->slot].used) ok = false;
    const int dirfd = f->dir->fd;
    if (ok && !f->temp.empty() && ::renameat(dirfd, f->temp.c_str(), dirfd, f->target.c_str()) != 0) ok = false;
    if (!ok) {
        // A copy that failed leaves nothing of its own: the temporary goes,
        // and so does a file made in place, where nothing stood before.
        ::unlinkat(dirfd, f->temp.empty() ? f->target.c_str() : f->temp.c_str(), 0);
        auto it = g_drive.dirs.find(f->dir->key);
        if (f->temp.empty() && it != g_drive.dirs.end()) remove_entry(&it->second, f->target);
    }
    release_slot(f->slot);
    delete f;
    return ok ? 0 : -1;
}

int dos_mkdir(const char* name) {
    write_watch();
    Place p;
    if (!resolve(name, &p)) return -1;
    Listing& l = listing(*p.dir);
    // Whatever stands there, in whatever case, unless it has gone since the
    // directory was read.
    for (std::string there; !(there = match(l, p.name)).empty();) {
        struct stat st;
        if (::fstatat(p.dir->fd, there.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            errno = EEXIST;
            return -1;
        }
        remove_entry(&l, there);
    }
    if (::mkdirat(p.dir->fd, p.name.c_str(), 0777) != 0) return -1;
    add_entry(&l, p.name);
    // Known to be empty: it need not be read now. (Its time is not known;
    // when it is next looked at, it is read.)
    Listing& made = g_drive.dirs[p.dir->key + p.name + '/'];
    made.by_fold.clear();
    made.loaded = made.complete = true;
    made.mtime = {};
    made.checked = monotonic_ns();
    return 0;
}

void dos_discard_temporaries() {
    for (DiscardSlot& s : g_slots) {
        if (!s.used) continue;
        ::unlinkat(s.dirfd, s.name, 0);
        s.used = 0;
    }
}

void dos_forget_directories() { g_drive.forget(); }

void dos_set_write_watch(void (*watch)()) { g_write_watch = watch; }
