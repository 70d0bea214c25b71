// Where the indexes of compressed archives are kept, and how they are
// read and written there.
//
// The cache is the directory quendle/ under $XDG_CACHE_HOME (an absolute
// path), else under ~/.cache. It is used only when it is a directory of
// the user's own that nobody else may write, reached without a link at
// its last step; it holds the secret every index's keyed hash is made
// with (32 random bytes, made once, 0600) and one file per archive, named
// by the archive's content key. Files are written under a temporary name
// and renamed, never through a link; they are opened without following a
// link and without blocking, and used only when they are regular files of
// the user's own. The least recently used go first when the cache would
// pass its bound. Anything wrong only means no index: nothing here
// reports an error to the user.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zio/content_key.h"

namespace zio {

struct IndexSettings {
    bool enabled = true;                        // off: no index read or written
    uint64_t threshold = uint64_t{64} << 20;    // decoded bytes a pass must reach to be saved
    uint64_t cache_limit = uint64_t{256} << 20; // bytes of all indexes together
    // How long before a pass an archive's last change must lie for its
    // stamp to show any change during the pass: file times are kept at a
    // coarse grain (a change in the same tick as the one before leaves
    // them as they were), and a page of a shared mapping written before
    // stays writable without a new time until it is written back (within
    // 30 s by default). A more recent change: its chunks hashed again.
    int64_t settle_ns = int64_t{60} * 1'000'000'000;
};

// The settings in force: the defaults, with QUENDLE_INDEX=off (or 0, no,
// false) in the environment turning the index off; or what a test set.
IndexSettings index_settings();
void set_index_settings(const IndexSettings& s);
void reset_index_settings();
// Whether a value of QUENDLE_INDEX leaves the index on (unset: on).
bool index_wanted(const char* value);

class IndexCache {
public:
    // The cache of this user, made if it is missing; nullptr when the index
    // is off or the cache can't be used safely.
    static std::unique_ptr<IndexCache> open();
    ~IndexCache();
    IndexCache(const IndexCache&) = delete;
    IndexCache& operator=(const IndexCache&) = delete;

    const Secret& secret() const { return secret_; }
    // The file an archive's index is kept in, inside the cache directory:
    // the key's hash, then the archive's size.
    static std::string file_name(const ContentKey& key);
    // Whether an index of an archive of this size is kept: only then can
    // an open find one, and waits for the archive's hash to look.
    bool holds_size(uint64_t size) const;
    // The stored bytes of key's index (at most the cache's bound); false
    // when there is none that may be read. A file read counts as used.
    bool read(const ContentKey& key, std::vector<uint8_t>* out) const;
    // Stores key's index in place of any file at its name, then evicts
    // others down to the bound; false when it could not be stored.
    bool write(const ContentKey& key, const std::vector<uint8_t>& bytes) const;
    // The same, of the file's pieces in order.
    bool write(const ContentKey& key, std::span<const std::span<const uint8_t>> pieces) const;
    void remove(const ContentKey& key) const;
    // Removes the least recently used indexes, never `keep`, until those
    // left take at most limit bytes; and temporaries left by a process
    // that ended while writing.
    void evict(uint64_t limit, const std::string& keep) const;
    // The cache directory's own descriptor (for tests).
    int dir_fd() const { return dir_; }

private:
    explicit IndexCache(int dir) : dir_(dir) {}
    bool load_secret();
    static std::string size_suffix(uint64_t size);
    // Calls f with the name of each entry of the cache directory.
    template <class F>
    void each_entry(F f) const;
    int dir_;
    Secret secret_{};
};

}  // namespace zio
