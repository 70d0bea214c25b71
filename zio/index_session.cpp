#include "zio/index_session.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace zio {

namespace {

// The records an index can hold within its body limit.
constexpr size_t kMaxRecords = kIndexBodyLimit / (kIndexRecord + 8) / 2;

const HeaderRecord* find(const std::vector<HeaderRecord>& records, int64_t at) {
    auto it = std::lower_bound(records.begin(), records.end(), at,
                               [](const HeaderRecord& r, int64_t a) { return r.at < a; });
    return it != records.end() && it->at == at ? &*it : nullptr;
}

}  // namespace

void IndexRecorder::read_record(int64_t at, const uint8_t* bytes) {
    last_ = Last::record;
    end_at_ = at;
    // A record read again (the reader went back) is kept once.
    if (!records_.empty() && at <= records_.back().at) return;
    if (records_.size() >= kMaxRecords) {
        overflow_ = true;
        return;
    }
    HeaderRecord r;
    r.at = at;
    std::memcpy(r.bytes.data(), bytes, kIndexRecord);
    records_.push_back(r);
}

void IndexRecorder::data_ended(bool broken, int64_t at) {
    last_ = Last::ended;
    end_ = broken ? IndexEnd::damage : IndexEnd::data_end;
    end_at_ = at;
}

std::optional<Index> IndexRecorder::take(IndexFormat format, int64_t decoded) {
    if (stopped_ || overflow_ || records_.empty()) return std::nullopt;
    if (last_ != Last::record && last_ != Last::ended) return std::nullopt;
    Index ix;
    ix.format = format;
    ix.end = last_ == Last::record ? IndexEnd::record : end_;
    ix.end_at = end_at_;
    // The records lie inside what was decoded, and so does a clean or
    // broken end, which is where the decoded data stops.
    ix.decoded = ix.end == IndexEnd::record ? std::max(decoded, records_.back().at + int64_t{kIndexRecord}) : end_at_;
    if (ix.end == IndexEnd::record && ix.end_at != records_.back().at) return std::nullopt;
    ix.records = std::move(records_);
    records_.clear();
    while (!ix.records.empty() && ix.records.back().at + int64_t{kIndexRecord} > ix.decoded) ix.records.pop_back();
    if (ix.records.empty()) return std::nullopt;
    return ix;
}

Served IndexReading::record_at(int64_t at, uint8_t* rec, int64_t* limit) const {
    if (const HeaderRecord* r = find(ix_.records, at)) {
        std::memcpy(rec, r->bytes.data(), kIndexRecord);
        return Served::record;
    }
    if (ix_.end != IndexEnd::record && at >= ix_.end_at) {
        *limit = ix_.end_at;
        return ix_.end == IndexEnd::data_end ? Served::end : Served::broken;
    }
    return Served::unknown;
}

const HeaderRecord* IndexReading::header_before(int64_t data_at) const {
    return find(ix_.records, data_at - int64_t{kIndexRecord});
}

Lookup find_index(int fd, IndexFormat format, IndexCache& cache, const std::function<bool()>& poll,
                  ChunkHashes* hashes, std::optional<Index>* out) {
    out->reset();
    KeyStatus s = hash_chunks(fd, poll, hashes);
    if (s == KeyStatus::stopped) return Lookup::stopped;
    if (s != KeyStatus::ok) return Lookup::none;
    const ContentKey key = content_key(*hashes, cache.secret());
    std::vector<uint8_t> file;
    if (!cache.read(key, &file)) return Lookup::none;
    *out = decode_index(file, key, format, cache.secret());
    if (!*out) {
        // Damaged, of another version, or made by someone else: the next
        // complete pass writes a new one.
        cache.remove(key);
        return Lookup::none;
    }
    return Lookup::found;
}

std::optional<FileStamp> stamp_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto ns = [](const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    FileStamp s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<int64_t>(st.st_size);
    s.mtime_ns = ns(st.st_mtim);
    s.ctime_ns = ns(st.st_ctim);
    // The change time moves with every write and every change of the
    // modification time, and can't be set back by the file's owner.
    struct statfs fs;
    s.settled = fstatfs(fd, &fs) == 0 && keeps_change_times(static_cast<int64_t>(fs.f_type)) &&
                change_settled(s.ctime_ns, ns(now), index_settings().settle_ns);
    return s;
}

bool keeps_change_times(int64_t fs_type) {
    // Local file systems, whose kernel code moves the change time on every
    // write; a network or user-space file system may keep it as its server
    // says, so its files are always hashed again.
    switch (fs_type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
        return true;
    default:
        return false;
    }
}

bool change_settled(int64_t changed_ns, int64_t now_ns, int64_t settle_ns) {
    return settle_ns >= 0 && changed_ns <= now_ns - settle_ns;
}

bool save_index(int fd, Index index, const ChunkHashes& hashes, const FileStamp& stamp, IndexCache& cache) {
    if (static_cast<uint64_t>(index.decoded) < index_settings().threshold) return false;
    const std::optional<FileStamp> now = stamp_file(fd);
    if (!now || !now->same(stamp) || hashes.size != static_cast<uint64_t>(now->size)) return false;
    // A recent change may hide another in the same tick of the file's
    // times: then the bytes themselves are hashed again.
    if (!stamp.settled) {
        ChunkHashes after;
        if (hash_chunks(fd, {}, &after) != KeyStatus::ok || !(after == hashes)) return false;
    }
    const ContentKey key = content_key(hashes, cache.secret());
    index.key = key;
    const IndexPieces file = encode_index_pieces(index, cache.secret());
    return !file.pieces.empty() && cache.write(key, file.pieces);
}

}  // namespace zio
