// What a decoded stream does with its archive's index, in one object: at
// open it hashes the archive (the reading box shown, an Esc dropping the
// index for this run) and looks the index up; with one found, it serves
// the reading's records and confirms each member's header against the
// archive's own decoded bytes before that member's data is used; without
// one, it records the reading and, once the reading is complete, saves
// the index with the decoder's access points.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zio/index_session.h"

namespace zio {

class IndexTracker {
public:
    // For the archive fd, which stays open while the tracker lives; nullptr
    // when the index is off or the cache can't be used.
    static std::unique_ptr<IndexTracker> open(int fd, IndexFormat format);

    // Hashes the archive and looks for its index; poll is asked between
    // pieces of the hashing (true: no index for this run). Where no index
    // of an archive of its size is kept (a first open), nothing is found:
    // the hashing goes on beside the reading, done when the reading is.
    Lookup start(const std::function<bool()>& poll);
    // At a first open, for the decoder's pass to hash what it reads; else
    // nullptr.
    std::shared_ptr<KeyFeed> key_feed() const { return background_ ? background_->feed() : nullptr; }
    // The decoder has started its pass (and claimed the feed or not): the
    // hashing beside it starts unless the pass hashes.
    void pass_begun() {
        if (background_) background_->start();
    }
    bool serving() const { return reading_.has_value(); }
    const Index* index() const { return reading_ ? &reading_->index() : nullptr; }

    // Served: the record at `at`; unknown when not serving.
    Served record_at(int64_t at, uint8_t* rec, int64_t* limit) const;
    // The saved header before a member's data at data_at, or nullptr.
    const HeaderRecord* header_before(int64_t data_at) const;
    // Whether the archive's decoded header before the data at data_at is
    // the one served. A mismatch removes the index and stops serving.
    bool confirm(int64_t data_at, const uint8_t* decoded);
    // Removes the index from the cache (the archive refused its access
    // points); its records still serve this run, each header confirmed.
    void forget();

    // The reading as it goes, when not serving.
    IndexRecorder& recorder() { return recorder_; }
    // After a reading that was not served: saves its index when complete,
    // with the access points that add_points puts in; true when written.
    bool finish(int64_t decoded, const std::function<void(Index&)>& add_points);

private:
    IndexTracker(int fd, IndexFormat format, std::unique_ptr<IndexCache> cache)
        : fd_(fd), format_(format), cache_(std::move(cache)) {}
    int fd_;
    IndexFormat format_;
    std::unique_ptr<IndexCache> cache_;
    ChunkHashes hashes_;
    std::optional<FileStamp> stamp_;
    bool hashed_ = false;
    std::unique_ptr<BackgroundHash> background_;  // at a first open, beside the pass
    std::optional<IndexReading> reading_;
    IndexRecorder recorder_;
};

}  // namespace zio
