// Byte streams on DOS file names, over the host's files.
//
// A stream keeps one buffer. Reading refills it with pread at the logical
// position; after a jump the first refill is small and sequential refills
// double up to the full size, so both a header walk with seeks and a long
// sequential copy cost few system calls. Writing collects bytes and hands
// them to the host in large writes. A file opened for reading whose first
// bytes are a compressed stream is read as the bytes it decodes to
// (zio/zstream.h). Names opened for writing are the DOS drive's
// (drive.cpp); how a written file takes its name is replace.cpp's.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "dos/dos.h"
#include "dos/internal.h"
#include "pc/host.h"
#include "pc/reset.h"
#include "zio/zstream.h"

namespace {

constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kFirstFill = 4096;
// A forward jump of at most this many bytes past the buffer keeps the
// refills growing as in a straight read, so a walk over small members
// costs few system calls; a longer jump starts small again.
constexpr int64_t kNearGap = 16 * 1024;

void (*g_write_watch)() = nullptr;

// Between steps of decoding a compressed archive: the screen stays drawn,
// and an Esc typed while the program polls the keyboard (its reading of
// the catalogue) stops the decoding, as it would stop that reading
// between two reads.
bool decoding_step(void*) { return pc_refresh_and_check_esc(); }

// Read streams open now: a file among them is never a destination.
std::vector<const DOSFILE*> g_readers;

}  // namespace

void dosfs::write_watch() {
    if (g_write_watch) g_write_watch();
}

bool dosfs::being_read(dev_t dev, ino_t ino) {
    for (const DOSFILE* r : g_readers)
        if (r->dev == dev && r->ino == ino) return true;
    return false;
}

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
    const size_t done = base::write_all(f->fd, f->buf.get(), f->buf_len);
    f->fd_pos += static_cast<int64_t>(done);
    const bool complete = done == f->buf_len;
    if (!complete) f->error = true;
    f->buf_len = 0;
    return complete;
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
    const ssize_t n = base::pread_retrying(fd, head, sizeof head, 0);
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
    f->fill = kFirstFill;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    g_readers.push_back(f);
    return f;
}

}  // namespace

DOSFILE* dos_fopen(const char* name, const char* mode) {
    return mode[0] == 'w' ? dosfs::open_for_writing(name) : open_for_reading(name);
}

namespace {

size_t read_stream(void* dst, size_t size, size_t n, DOSFILE* f) {
    if (f->z) {
        pc_refresh_if_due_cheap();
        return zread(f->z, dst, size * n) / size;
    }
    size_t want = size * n, got = 0;
    auto* out = static_cast<uint8_t*>(dst);
    pc_refresh_if_due_cheap();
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
            ssize_t r = base::pread_retrying(f->fd, out + got, want - got, f->pos);
            if (r < 0) { f->error = true; break; }
            if (r == 0) { f->eof = true; break; }
            got += static_cast<size_t>(r);
            f->pos += r;
            continue;
        }
        bool sequential = f->buf_len > 0 && f->pos >= end && f->pos - end <= kNearGap;
        f->fill = sequential ? (f->fill * 2 > f->cap ? f->cap : f->fill * 2) : kFirstFill;
        size_t fill = f->fill < want - got ? f->cap : f->fill;
        ssize_t r = base::pread_retrying(f->fd, f->buf.get(), fill, f->pos);
        if (r < 0) { f->error = true; f->buf_len = 0; break; }
        f->buf_pos = f->pos;
        f->buf_len = static_cast<size_t>(r);
        if (r == 0) { f->eof = true; break; }
    }
    return got / size;
}

}  // namespace

size_t dos_fread(void* dst, size_t size, size_t n, DOSFILE* f) {
    if (size == 0 || n == 0 || f->writing) return 0;
    if (n > SIZE_MAX / size) n = SIZE_MAX / size;
    const size_t got = read_stream(dst, size, n, f);
    if (got < n) ++f->short_reads;
    return got;
}

size_t dos_fwrite(const void* src, size_t size, size_t n, DOSFILE* f) {
    dosfs::write_watch();
    if (size == 0 || n == 0 || !f->writing || f->error) return 0;
    if (n > SIZE_MAX / size) n = SIZE_MAX / size;
    // Written in place: the old bytes go once the first new ones are here.
    if (f->empty_pending) {
        f->empty_pending = false;
        if (::ftruncate(f->fd, 0) != 0) {
            f->error = true;
            return 0;
        }
    }
    size_t want = size * n, put = 0;
    auto* in = static_cast<const uint8_t*>(src);
    pc_refresh_if_due_cheap();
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
    dosfs::write_watch();
    bool ok = !f->error;
    if (f->buf_len && !flush_writes(f)) ok = false;
    return dosfs::close_writing(f, ok) ? 0 : -1;
}

int64_t dos_short_reads(const DOSFILE* f) { return f->short_reads; }

void dos_set_write_watch(void (*watch)()) { g_write_watch = watch; }
// A machine reset drops the watch.
[[maybe_unused]] static const bool g_watch_on_reset = (pc_on_reset([] { g_write_watch = nullptr; }), true);
