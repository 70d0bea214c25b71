// Byte streams on DOS file names, over the host's files, in three kinds
// behind one interface (DOSFILE in dos/internal.h).
//
// A file read as it stands is read through one buffer (file_reader.h);
// when it is a large tar archive, workers also read its header records
// ahead of the header walk (header_ahead.h). A file opened for reading
// whose first bytes are a compressed stream is read as the bytes it
// decodes to (zio/zstream.h). A file being written collects bytes and hands
// them to the host in large writes. Names opened for writing are the DOS
// drive's (drive.cpp); how a written file takes its name is replace.cpp's.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "dos/dos.h"
#include "dos/file_reader.h"
#include "dos/header_ahead.h"
#include "dos/internal.h"
#include "pc/host.h"
#include "pc/reset.h"
#include "zio/tar_record.h"
#include "zio/zstream.h"

namespace {

void (*g_write_watch)() = nullptr;

// Between steps of decoding a compressed archive: the screen stays drawn,
// and an Esc typed while the program polls the keyboard (its reading of
// the catalogue) stops the decoding, as it would stop that reading
// between two reads.
bool decoding_step(void*) { return pc_refresh_and_check_esc(); }

// What both kinds of read stream share: the archive's descriptor and its
// identity (a file among the read streams open now is never a
// destination), and the count of short reads.
class ReadStream : public DOSFILE {
public:
    ReadStream(int fd, const struct stat& st);
    ~ReadStream() override;
    size_t read(void* dst, size_t size, size_t n) final {
        pc_refresh_if_due_cheap();
        const size_t got = read_bytes(dst, size * n) / size;
        if (got < n) ++short_reads_;
        return got;
    }
    size_t write(const void*, size_t, size_t) final { return 0; }
    int64_t short_reads() const final { return short_reads_; }
    bool close() final {
        release();
        const bool ok = ::close(fd_) == 0;
        fd_ = -1;
        delete this;
        return ok;
    }
    bool is(dev_t dev, ino_t ino) const { return dev_ == dev && ino_ == ino; }
    // The program ran out of memory while this stream was open.
    virtual void allocation_failed() const {}

protected:
    virtual size_t read_bytes(void* dst, size_t n) = 0;
    // Lets go of what reads the descriptor (a decoder's threads), before
    // it is closed.
    virtual void release() {}
    int fd_;

private:
    dev_t dev_;
    ino_t ino_;
    int64_t short_reads_ = 0;
};

// Read streams open now.
std::vector<const ReadStream*> g_readers;

ReadStream::ReadStream(int fd, const struct stat& st) : fd_(fd), dev_(st.st_dev), ino_(st.st_ino) {
    g_readers.push_back(this);
}

ReadStream::~ReadStream() {
    g_readers.erase(std::remove(g_readers.begin(), g_readers.end(), this), g_readers.end());
    if (fd_ >= 0) ::close(fd_);
}

// The position a seek from base by offset gives; false (errno EINVAL) when
// it would be negative or past the largest offset.
bool seek_target(int64_t base, int64_t offset, int64_t* to) {
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        errno = EINVAL;
        return false;
    }
    *to = base + offset;
    return true;
}

// A file read as it stands.
class FileStream final : public ReadStream {
public:
    // A large file whose first record is a tar header gets workers that
    // read the walk's header records ahead of it.
    FileStream(int fd, const struct stat& st, bool tar_head) : ReadStream(fd, st) {
        if (tar_head && S_ISREG(st.st_mode)) ahead_ = dosfs::HeaderAhead::start(fd, st.st_size);
    }
    int seek(int64_t offset, int whence) override {
        int64_t base = 0;
        if (whence == SEEK_CUR) {
            base = pos_;
        } else if (whence == SEEK_END) {
            struct stat st;
            if (fstat(fd_, &st) != 0) return -1;
            base = st.st_size;
        }
        if (!seek_target(base, offset, &pos_)) return -1;
        eof_ = false;
        return 0;
    }
    int64_t tell() const override { return pos_; }
    bool error() const override { return error_; }
    bool eof() const override { return eof_; }

private:
    size_t read_bytes(void* dst, size_t want) override;
    void release() override { ahead_.reset(); }

    bool error_ = false, eof_ = false;
    int64_t pos_ = 0;  // logical position
    dosfs::BufferedReader reader_{fd_};
    // Header records read ahead by workers, while the header walk lasts.
    std::unique_ptr<dosfs::HeaderAhead> ahead_;
};

size_t FileStream::read_bytes(void* dst, size_t want) {
    if (ahead_ && !reader_.holds(pos_)) {
        if (want > dosfs::HeaderAhead::kRecord) {
            ahead_.reset();  // not the header walk: the records ahead are of no more use
        } else {
            const auto took = ahead_->take(pos_, dst, want);
            if (took == dosfs::HeaderAhead::Take::hit) {
                pos_ += static_cast<int64_t>(want);
                return want;
            }
            if (took == dosfs::HeaderAhead::Take::over) ahead_.reset();
        }
    }
    dosfs::BufferedReader::End end;
    const size_t got = reader_.read(pos_, dst, want, &end);
    pos_ += static_cast<int64_t>(got);
    if (end == dosfs::BufferedReader::End::error) error_ = true;
    if (end == dosfs::BufferedReader::End::eof) eof_ = true;
    return got;
}

// A compressed archive, read as the bytes it decodes to.
class DecodedStream final : public ReadStream {
public:
    DecodedStream(int fd, const struct stat& st, ZStream* z) : ReadStream(fd, st), z_(z) {}
    ~DecodedStream() override { release(); }
    int seek(int64_t offset, int whence) override { return zseek(z_, offset, whence); }
    int64_t tell() const override { return ztell(z_); }
    bool error() const override { return zerror(z_); }
    bool eof() const override { return zeof(z_); }
    uint64_t decoded() const override { return zstats(z_).decoded; }
    void allocation_failed() const override {
        if (z_) zincomplete(z_);
    }

private:
    size_t read_bytes(void* dst, size_t n) override {
        const size_t got = zread(z_, dst, n);
        if (zrefused(z_)) ++dosfs::g_refused_reads;
        return got;
    }
    void release() override {
        if (z_) zclose(z_);
        z_ = nullptr;
    }
    ZStream* z_;
};

}  // namespace

uint64_t dosfs::g_refused_reads = 0;

void dosfs::allocation_failed() {
    for (const ReadStream* r : g_readers) r->allocation_failed();
}

void dosfs::write_watch() {
    if (g_write_watch) g_write_watch();
}

bool dosfs::being_read(dev_t dev, ino_t ino) {
    for (const ReadStream* r : g_readers)
        if (r->is(dev, ino)) return true;
    return false;
}

namespace {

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
    uint8_t head[512];
    const ssize_t n = base::pread_retrying(fd, head, sizeof head, 0);
    const ZFormat format = n > 0 ? zsniff(head, static_cast<size_t>(n)) : ZFormat::none;
    if (format == ZFormat::none) return new FileStream(fd, st, n > 0 && zio::tar_mark(head, static_cast<size_t>(n)));
    ZStream* z = zopen(fd, format, ZHook{decoding_step, nullptr});
    if (!z) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    return new DecodedStream(fd, st, z);
}

}  // namespace

// Writes go through write() at the descriptor's offset, as a C stream's
// do, so a pipe or a device works as a destination too; only after a seek
// is the offset moved first.
bool dosfs::WriteStream::flush() {
    if (fd_pos != buf_pos) {
        if (::lseek(fd, buf_pos, SEEK_SET) < 0) {
            failed = true;
            buf_len = 0;
            return false;
        }
        fd_pos = buf_pos;
    }
    const size_t done = base::write_all(fd, buf.get(), buf_len);
    fd_pos += static_cast<int64_t>(done);
    const bool complete = done == buf_len;
    if (!complete) failed = true;
    buf_len = 0;
    return complete;
}

namespace {
// The buffer of the last file closed, kept for the next one: an extraction
// of many small members then allocates no buffer per member.
std::unique_ptr<uint8_t[]> g_spare_buffer;
size_t g_spare_cap = 0;
}  // namespace

void dosfs::WriteStream::take_buffer() {
    if (g_spare_buffer && g_spare_cap == cap)
        buf = std::move(g_spare_buffer);
    else
        buf.reset(new uint8_t[cap]);
}

dosfs::WriteStream::~WriteStream() {
    if (buf) {
        g_spare_buffer = std::move(buf);
        g_spare_cap = cap;
    }
}

size_t dosfs::WriteStream::write(const void* src, size_t size, size_t n) {
    if (failed) return 0;
    // Written in place: the old bytes go once the first new ones are here.
    if (empty_pending) {
        empty_pending = false;
        if (::ftruncate(fd, 0) != 0) {
            failed = true;
            return 0;
        }
    }
    size_t want = size * n, put = 0;
    auto* in = static_cast<const uint8_t*>(src);
    pc_refresh_if_due_cheap();
    if (!buf) take_buffer();
    while (put < want) {
        if (buf_len == 0) buf_pos = pos;
        size_t room = cap - buf_len;
        size_t k = want - put < room ? want - put : room;
        std::memcpy(buf.get() + buf_len, in + put, k);
        buf_len += k;
        put += k;
        pos += static_cast<int64_t>(k);
        if (buf_len == cap && !flush()) return 0;
    }
    return put / size;
}

int dosfs::WriteStream::seek(int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = pos;
    } else if (whence == SEEK_END) {
        if (buf_len && !flush()) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0) return -1;
        base = st.st_size;
    }
    int64_t to;
    if (!seek_target(base, offset, &to)) return -1;
    if (buf_len && !flush()) return -1;
    pos = to;
    return 0;
}

bool dosfs::WriteStream::close() {
    write_watch();
    bool ok = !failed;
    if (buf_len && !flush()) ok = false;
    return close_writing(this, ok);
}

DOSFILE* dos_fopen(const char* name, const char* mode) {
    return mode[0] == 'w' ? dosfs::open_for_writing(name) : open_for_reading(name);
}

size_t dos_fread(void* dst, size_t size, size_t n, DOSFILE* f) {
    if (size == 0 || n == 0) return 0;
    if (n > SIZE_MAX / size) n = SIZE_MAX / size;
    return f->read(dst, size, n);
}

size_t dos_fwrite(const void* src, size_t size, size_t n, DOSFILE* f) {
    dosfs::write_watch();
    if (size == 0 || n == 0) return 0;
    if (n > SIZE_MAX / size) n = SIZE_MAX / size;
    return f->write(src, size, n);
}

int dos_fseek(DOSFILE* f, int64_t offset, int whence) { return f->seek(offset, whence); }
int64_t dos_ftell(DOSFILE* f) { return f->tell(); }
int dos_ferror(DOSFILE* f) { return f->error() ? 1 : 0; }
int dos_feof(DOSFILE* f) { return f->eof() ? 1 : 0; }
uint64_t dos_decoded(const DOSFILE* f) { return f->decoded(); }
int dos_fclose(DOSFILE* f) { return f && f->close() ? 0 : -1; }
int64_t dos_short_reads(const DOSFILE* f) { return f->short_reads(); }

void dos_set_write_watch(void (*watch)()) { g_write_watch = watch; }
// A machine reset drops the watch.
[[maybe_unused]] static const bool g_watch_on_reset = (pc_on_reset([] { g_write_watch = nullptr; }), true);
