/*
 * Opens or makes the user's cache directory once and reaches its files by name relative to that
 * descriptor. Opening checks the directory and then loads or makes the secret, so a cache object
 * is handed out only with both in hand. A write goes to a temporary, is renamed into place and
 * then triggers eviction by modification time, which a successful read tries to refresh. The
 * settings are process-wide and copied out under a lock.
 */
#include "zio/index_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/io.h"

namespace zio {

namespace {

std::mutex settings_lock;
std::optional<IndexSettings> test_settings;

constexpr const char* kSecretName = "secret";
// Eviction and the size lookup know an index by this ending, so the secret, which lacks it, is
// never counted or evicted.
constexpr std::string_view kIndexSuffix = ".idx";
constexpr std::string_view kTempPrefix = ".tmp.";
// A temporary this old was left by a process that ended while writing.
constexpr time_t kStaleTemp = 600;

// A regular file of the user's own that nobody else may read or write.
bool private_file(const struct stat& st) {
    // The mask covers every group and other bit: 0600 passes, while 0640 leaves 040 and fails.
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// A fresh name for a temporary in the cache.
std::string temp_name() {
    uint64_t r = 0;
    // The name need only be unlikely to clash, so this does not wait for the random pool; O_EXCL
    // in write_temp turns a clash into a failed write.
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = static_cast<uint64_t>(clock()) ^ static_cast<uint64_t>(time(nullptr));
    return std::string(kTempPrefix) + std::to_string(getpid()) + "." + std::to_string(r);
}

// Writes pieces, in order, to a new temporary of the directory; its name,
// or empty.
std::string write_temp(int dir, std::span<const std::span<const uint8_t>> pieces) {
    std::string name = temp_name();
    int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    bool ok = true;
    for (const auto& p : pieces) ok = ok && base::write_all(fd, p.data(), p.size()) == p.size();
    // close comes first in the expression so that the descriptor is released even after a failed
    // write; an error from it also discards the file.
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlinkat(dir, name.c_str(), 0);
        return {};
    }
    return name;
}

// Makes each missing directory of an absolute path, 0700.
int open_base(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    // For /home/u/.cache this tries /home, /home/u and then, with no slash left, the whole path.
    // Starting at 1 skips the root's slash, and EEXIST passes over the parts already there.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        if (slash == std::string::npos) break;
    }
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool index_wanted(const char* value) {
    if (!value) return true;
    std::string_view v(value);
    // The match is exact and case-sensitive, so "OFF" leaves the index on.
    return !(v == "off" || v == "0" || v == "no" || v == "false");
}

IndexSettings index_settings() {
    std::lock_guard<std::mutex> hold(settings_lock);
    if (test_settings) return *test_settings;
    IndexSettings s;
    s.enabled = index_wanted(std::getenv("QUENDLE_INDEX"));
    return s;
}

void set_index_settings(const IndexSettings& s) {
    std::lock_guard<std::mutex> hold(settings_lock);
    test_settings = s;
}

void reset_index_settings() {
    std::lock_guard<std::mutex> hold(settings_lock);
    test_settings.reset();
}

std::unique_ptr<IndexCache> IndexCache::open() {
    if (!index_settings().enabled) return nullptr;
    std::string base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CACHE_HOME is passed over, and HOME is tried instead.
    if (xdg && xdg[0] == '/') base = xdg;
    else if (home && home[0] == '/') base = std::string(home) + "/.cache";
    else return nullptr;
    int parent = open_base(base);
    if (parent < 0) return nullptr;
    if (mkdirat(parent, "quendle", 0700) != 0 && errno != EEXIST) {
        close(parent);
        return nullptr;
    }
    int dir = openat(parent, "quendle", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parent);
    if (dir < 0) return nullptr;
    // The object owns dir from here, so the early returns below close it through the destructor.
    std::unique_ptr<IndexCache> cache(new IndexCache(dir));
    struct stat st;
    // Checked on the open descriptor, since mkdirat may have met an entry that already existed.
    // Others may read the directory but not write it: 0755 passes, 0775 does not.
    if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        return nullptr;
    if (!cache->load_secret()) return nullptr;
    return cache;
}

IndexCache::~IndexCache() { close(dir_); }

bool IndexCache::load_secret() {
    // The first pass may find no secret and link one; the second reads back whichever file won, so
    // competing processes end up with the same bytes.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer.
        int fd = openat(dir_, kSecretName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            bool ok = fstat(fd, &st) == 0 && private_file(st) && st.st_size == static_cast<off_t>(secret_.size()) &&
                      base::pread_all(fd, secret_.data(), secret_.size(), 0);
            close(fd);
            return ok;
        }
        if (errno != ENOENT) return false;
        // Made complete under a temporary name, then linked: a process that
        // opens it meanwhile never reads half a secret, and of two that make
        // one at once, the second takes the first's.
        Secret fresh;
        if (getrandom(fresh.data(), fresh.size(), 0) != static_cast<ssize_t>(fresh.size())) return false;
        const std::span<const uint8_t> piece(fresh.data(), fresh.size());
        std::string temp = write_temp(dir_, {&piece, 1});
        if (temp.empty()) return false;
        // Unlike a rename, a link fails when the name exists, so a secret already in use is not
        // replaced; indexes tagged with it would no longer verify.
        int linked = linkat(dir_, temp.c_str(), dir_, kSecretName, 0);
        // Saved because unlinkat may change errno.
        int err = errno;
        unlinkat(dir_, temp.c_str(), 0);
        if (linked != 0 && err != EEXIST) return false;
    }
    return false;
}

template <class F>
void IndexCache::each_entry(F f) const {
    // closedir closes the descriptor it was given, so it gets a duplicate and dir_ stays open.
    int fd = dup(dir_);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    // The duplicate shares its offset with dir_, so an earlier listing would have left it at the
    // end.
    rewinddir(d);
    while (struct dirent* e = readdir(d)) f(e->d_name);
    closedir(d);
}

std::string IndexCache::file_name(const ContentKey& key) {
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (uint8_t b : key.hash) {
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name + size_suffix(key.size);
}

// The leading dash makes the whole number match: "-500.idx" does not end a name that closes with
// "-1500.idx".
std::string IndexCache::size_suffix(uint64_t size) { return "-" + std::to_string(size) + std::string(kIndexSuffix); }

bool IndexCache::holds_size(uint64_t size) const {
    const std::string suffix = size_suffix(size);
    bool found = false;
    each_entry([&](const char* name) { found = found || std::string_view(name).ends_with(suffix); });
    return found;
}


bool IndexCache::read(const ContentKey& key, std::vector<uint8_t>* out) const {
    int fd = openat(dir_, file_name(key).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // The size is bounded before any memory is taken for it.
    bool ok = fstat(fd, &st) == 0 && private_file(st) && static_cast<uint64_t>(st.st_size) <= index_settings().cache_limit;
    if (ok) {
        try {
            out->resize(static_cast<size_t>(st.st_size));
            ok = base::pread_all(fd, out->data(), out->size(), 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (ok) {
        // Used now: the time eviction goes by.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        // A failure here is ignored: the entry merely looks older to evict.
        futimens(fd, times);
    }
    close(fd);
    return ok;
}

bool IndexCache::write(const ContentKey& key, const std::vector<uint8_t>& bytes) const {
    const std::span<const uint8_t> piece(bytes);
    return write(key, {&piece, 1});
}

bool IndexCache::write(const ContentKey& key, std::span<const std::span<const uint8_t>> pieces) const {
    uint64_t limit = index_settings().cache_limit;
    uint64_t size = 0;
    for (const auto& p : pieces) size += p.size();
    // evict never removes the file just written, so one above the limit could not be brought under
    // it.
    if (size > limit) return false;
    std::string temp = write_temp(dir_, pieces);
    if (temp.empty()) return false;
    std::string name = file_name(key);
    // The rename replaces an older index in one step; a reader that has it open keeps reading the
    // old file.
    if (renameat(dir_, temp.c_str(), dir_, name.c_str()) != 0) {
        unlinkat(dir_, temp.c_str(), 0);
        return false;
    }
    evict(limit, name);
    return true;
}

void IndexCache::remove(const ContentKey& key) const { unlinkat(dir_, file_name(key).c_str(), 0); }

void IndexCache::evict(uint64_t limit, const std::string& keep) const {
    struct Entry {
        struct timespec used;
        uint64_t size;
        std::string name;
    };
    std::vector<Entry> entries;
    uint64_t total = 0;
    time_t now = time(nullptr);
    each_entry([&](const char* d_name) {
        std::string_view name(d_name);
        struct stat st;
        if (fstatat(dir_, d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        if (name.starts_with(kTempPrefix)) {
            // A younger temporary may still be being written, so it stays, outside the total.
            if (now - st.st_mtime > kStaleTemp) unlinkat(dir_, d_name, 0);
            return;
        }
        if (!name.ends_with(kIndexSuffix)) return;
        total += static_cast<uint64_t>(st.st_size);
        // The kept file counts towards the total but is no candidate for removal.
        if (name != keep) entries.push_back({st.st_mtim, static_cast<uint64_t>(st.st_size), std::string(name)});
    });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    // Oldest first: with a limit of 256, a kept file of 90 and others of 100 and 120, the total is
    // 310; removing the older 100 leaves 210 and the loop stops.
    for (const Entry& e : entries) {
        if (total <= limit) break;
        if (unlinkat(dir_, e.name.c_str(), 0) == 0) total -= e.size;
    }
}

}  // namespace zio
