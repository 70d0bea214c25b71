// An archive's index over one open: found by the content key at the start,
// served in place of decoding, or, after a complete first pass, recorded
// and saved.
//
// IndexRecorder watches what the reader was given during the first pass:
// the 512-byte records it read, and how the reading ended. The reading is
// complete when it ended by itself: at a record (the catalogue stops at a
// record that begins with NUL and at one it refuses, and a reading served
// from the index meets the same record), or where the data ended or broke.
// A reading that was stopped (Esc, no memory), or whose last step was a
// move of the reader, saves nothing.
//
// IndexReading answers from a valid index: the record at an offset, the
// end as it was; anything else it does not know, and the caller decodes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zio/content_key.h"
#include "zio/index_cache.h"
#include "zio/index_file.h"

namespace zio {

class IndexRecorder {
public:
    // A read of a whole record at a multiple of 512, as the reader got it.
    void read_record(int64_t at, const uint8_t* bytes);
    // Any other step of the reader: a seek, a read of another size.
    void moved() { last_ = Last::moved; }
    // A read met the end of the data, clean or broken, at `at`.
    void data_ended(bool broken, int64_t at);
    // The reading was stopped: it is not complete, whatever comes after.
    void stopped() { stopped_ = true; }
    // The index of the reading so far, without its key and access points;
    // nullopt when it is not complete or holds more records than an index
    // can.
    std::optional<Index> take(IndexFormat format, int64_t decoded);

private:
    enum class Last { nothing, record, ended, moved };
    std::vector<HeaderRecord> records_;
    Last last_ = Last::nothing;
    IndexEnd end_ = IndexEnd::data_end;
    int64_t end_at_ = 0;
    bool stopped_ = false, overflow_ = false;
};

enum class Served {
    record,   // rec holds the record at `at`
    end,      // the data ends at *limit, at or before `at`
    broken,   // the data broke at *limit, at or before `at`
    unknown,  // not in the index: decode
};

class IndexReading {
public:
    explicit IndexReading(Index index) : ix_(std::move(index)) {}
    Served record_at(int64_t at, uint8_t* rec, int64_t* limit) const;
    // The saved record just before a member's data at data_at (its header),
    // which the archive's decoded bytes must confirm before the data is
    // used; nullptr when the index holds none there.
    const HeaderRecord* header_before(int64_t data_at) const;
    const Index& index() const { return ix_; }

private:
    Index ix_;
};

// A file's identity, size and times as the kernel keeps them: any write,
// truncation or change of its times between two stamps of the same file
// makes them differ. settled: its last change lay at least settle_ns
// before the stamp was taken, on a file system that keeps change times
// (keeps_change_times), so that a change after it moves its times.
struct FileStamp {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool settled = false;
    bool same(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
};

// fd's stamp now; nullopt when it is not a regular file.
std::optional<FileStamp> stamp_file(int fd);
// Whether a change at changed_ns lies at least settle_ns before now_ns.
bool change_settled(int64_t changed_ns, int64_t now_ns, int64_t settle_ns);
// Whether files of a file system of this type (statfs's f_type) have
// their change time moved by the kernel on every change: only then can a
// settled stamp stand in for the chunks hashed again.
bool keeps_change_times(int64_t fs_type);

enum class Lookup { found, none, stopped };

// Hashes the archive fd (asking poll between pieces: true stops, and the
// reading goes on without an index) and looks for its index in the
// cache. *hashes gets the chunk hashes whenever the hashing finished, for
// the save after the pass; *out the index when found.
Lookup find_index(int fd, IndexFormat format, IndexCache& cache, const std::function<bool()>& poll,
                  ChunkHashes* hashes, std::optional<Index>* out);

// Saves the index of a complete reading of fd, when it decoded at least
// the threshold and the file did not change since `stamp` was taken
// before the reading and its hashes: nothing is written when its stamp
// differs now, and, unless the stamp was settled, when its chunks hashed
// again differ from `hashes`. True when the index was written.
bool save_index(int fd, Index index, const ChunkHashes& hashes, const FileStamp& stamp, IndexCache& cache);

}  // namespace zio
