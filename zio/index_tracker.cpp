#include "zio/index_tracker.h"

#include <cstring>

namespace zio {

std::unique_ptr<IndexTracker> IndexTracker::open(int fd, IndexFormat format) {
    std::unique_ptr<IndexCache> cache = IndexCache::open();
    if (!cache) return nullptr;
    return std::unique_ptr<IndexTracker>(new IndexTracker(fd, format, std::move(cache)));
}

Lookup IndexTracker::start(const std::function<bool()>& poll) {
    // Taken before anything is read, for the save after the pass.
    stamp_ = stamp_file(fd_);
    if (stamp_ && !cache_->holds_size(static_cast<uint64_t>(stamp_->size))) {
        // No index can be found: the key is hashed beside the pass, for
        // the save after it.
        background_ = std::make_unique<BackgroundHash>(fd_, false);
        return Lookup::none;
    }
    std::optional<Index> found;
    Lookup l = find_index(fd_, format_, *cache_, poll, &hashes_, &found);
    hashed_ = l != Lookup::stopped && hashes_.size > 0;
    if (l == Lookup::found) reading_.emplace(std::move(*found));
    // Stopped: nothing served, nothing saved in this run.
    if (l == Lookup::stopped) recorder_.stopped();
    return l;
}

Served IndexTracker::record_at(int64_t at, uint8_t* rec, int64_t* limit) const {
    return reading_ ? reading_->record_at(at, rec, limit) : Served::unknown;
}

const HeaderRecord* IndexTracker::header_before(int64_t data_at) const {
    return reading_ ? reading_->header_before(data_at) : nullptr;
}

bool IndexTracker::confirm(int64_t data_at, const uint8_t* decoded) {
    const HeaderRecord* h = header_before(data_at);
    if (!h) return true;
    if (std::memcmp(h->bytes.data(), decoded, kIndexRecord) == 0) return true;
    // The archive does not hold what the index says: the index goes, and
    // the next open makes a new one.
    cache_->remove(reading_->index().key);
    reading_.reset();
    recorder_.stopped();
    return false;
}

void IndexTracker::forget() {
    if (reading_) cache_->remove(reading_->index().key);
}

bool IndexTracker::finish(int64_t decoded, const std::function<void(Index&)>& add_points) {
    if (background_) {
        hashed_ = background_->result(&hashes_) == KeyStatus::ok;
        background_.reset();
    }
    if (reading_ || !hashed_ || !stamp_) return false;
    std::optional<Index> ix = recorder_.take(format_, decoded);
    if (!ix) return false;
    if (add_points) add_points(*ix);
    return save_index(fd_, std::move(*ix), hashes_, *stamp_, *cache_);
}

}  // namespace zio
