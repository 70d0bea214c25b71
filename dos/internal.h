// What the file layer's parts share: the stream, the directories of the
// DOS drive that it holds open, and the calls between the streams
// (streams.cpp), the drive's names (drive.cpp, drive_listings.cpp), directory creation
// (mkdir.cpp) and the making and replacing of files (replace.cpp). Not for
// use outside dos/.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dosfs {

struct Listing;

// A directory of the DOS drive, open (for reading, or as a path): the directory that holds it
// and the host name it stood at there (none for the drive's top), and its
// identity, so that the drive can tell whether it still stands at that
// name before a write goes through it.
struct DriveDir {
    int fd;
    std::shared_ptr<DriveDir> parent;
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    Listing* seen = nullptr;  // what it holds, found once per generation
    unsigned generation = 0;
    // The drive's count of directory moves when it was last seen to stand
    // at its name, with every directory on its way watched.
    uint64_t stood = ~uint64_t{0};
    bool readable = false;  // opened for reading, not as a path only
    bool listed = false;    // its fd has been read to list it
    DriveDir(int d, std::shared_ptr<DriveDir> up, std::string n);
    ~DriveDir() { ::close(fd); }
    DriveDir(const DriveDir&) = delete;
    DriveDir& operator=(const DriveDir&) = delete;
};

// Where a DOS name leads: the directory that holds its last component,
// and that component as written.
struct Place {
    std::shared_ptr<DriveDir> dir;
    std::string name;
};

// Resolves every component but the last, as it stands on the disk now.
// False with errno set.
bool resolve(const char* dosname, Place* p);
// The entry that a component names in d now: the exact name when it is
// there, else the first in byte order of those that differ only in case;
// empty when nothing stands at the name.
std::string match(DriveDir& d, const std::string& name);
// Names the drive itself made or removed in d.
void added(DriveDir& d, const std::string& name);
void removed(DriveDir& d, const std::string& name);

// How a write stream stands towards the name it gets.
enum class Kind {
    created,    // made where nothing stood: removed if the copy fails
    temporary,  // written beside the old file, renamed over it at the close
    in_place,   // the old file itself, emptied at the first write
};

}  // namespace dosfs

// A stream, as the dos_f* calls see it. Three kinds (streams.cpp): a file
// read as it stands, a compressed file read as the bytes it decodes to,
// and a file being written (WriteStream).
struct DOSFILE {
    virtual ~DOSFILE() = default;
    // Up to n items of size bytes (size * n fits); the items moved. A
    // stream of the other direction moves none.
    virtual size_t read(void* dst, size_t size, size_t n) = 0;
    virtual size_t write(const void* src, size_t size, size_t n) = 0;
    virtual int seek(int64_t offset, int whence) = 0;
    virtual int64_t tell() const = 0;
    virtual bool error() const = 0;
    virtual bool eof() const = 0;
    // Bytes the decoding has produced since the open; 0 but for a decoded file.
    virtual uint64_t decoded() const { return 0; }
    // Reads that brought fewer items than asked.
    virtual int64_t short_reads() const { return 0; }
    // Ends the stream and frees it; false when a write or the close failed.
    virtual bool close() = 0;
};

namespace dosfs {

// A file being written: bytes are collected and handed to the host in
// large writes.
struct WriteStream final : DOSFILE {
    size_t read(void*, size_t, size_t) override { return 0; }
    size_t write(const void* src, size_t size, size_t n) override;
    int seek(int64_t offset, int whence) override;
    int64_t tell() const override { return pos; }
    bool error() const override { return failed; }
    bool eof() const override { return false; }
    bool close() override;
    ~WriteStream() override;

    // Hands the pending bytes to the host; false (failed then) when not all went.
    bool flush();
    // The write buffer, the spare one when its size fits.
    void take_buffer();

    int fd = -1;
    bool failed = false;
    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0;
    int64_t pos = 0;      // logical position
    int64_t buf_pos = 0;  // file position of buf[0]
    size_t buf_len = 0;   // pending bytes in buf
    int64_t fd_pos = 0;   // the descriptor's own offset
    // The directory that holds the file, the name it gets, the temporary it
    // is written under (Kind::temporary), the discard slot, and whether the
    // old file is still to be emptied.
    std::shared_ptr<DriveDir> dir;
    std::string target, temp;
    Kind kind = Kind::created;
    bool empty_pending = false;
    int slot = -1;
    uint64_t refusals_at_open = 0;  // g_refused_reads when it was opened
};

}  // namespace dosfs

namespace dosfs {

void write_watch();
// Whether a read stream open now is that file.
bool being_read(dev_t dev, ino_t ino);
// Reads of a decoded archive that its index's header check refused: a file
// being written since one is not kept (the member is not the archive's).
extern uint64_t g_refused_reads;
// An allocation failed: the readings of the archives open now are not
// complete ("Not enough memory." ends them), and no index is saved of them.
void allocation_failed();
// Opens a DOS name for writing (dos_fopen "wb"); nullptr with errno set.
DOSFILE* open_for_writing(const char* name);
// Ends a write stream whose bytes are all handed to the host (ok when
// every write succeeded): keeps or discards what it wrote, frees it.
bool close_writing(WriteStream* f, bool ok);

}  // namespace dosfs
