#include "dos/header_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "base/io.h"
#include "base/signals.h"
#include "dos/file_reader.h"
#include "zio/parallel.h"
#include "zio/tar_record.h"

namespace dosfs {
namespace {

constexpr int64_t kMinFile = int64_t{32} << 20;  // smaller walks are over before workers would help
constexpr int64_t kMinSegment = int64_t{1} << 20;
constexpr int64_t kMaxSegment = int64_t{4} << 20;
constexpr int64_t kScan = 64 * 1024;  // bytes a worker looks through for its segment's first header
constexpr size_t kMaxKept = size_t{8} << 20;
// The header walk reads no header past 4 GiB (the catalogue's offsets are
// 32-bit), so neither do the workers.
constexpr int64_t kMaxWalk = int64_t{1} << 32;

std::atomic<uint64_t> g_served{0};

uint64_t octal(const uint8_t* field, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        if (field[i] >= '0' && field[i] <= '9') value = value * 8 + (field[i] - '0');
    return value;
}

// A record found by a scan is taken for a header when it carries the tar
// mark and its checksum (the bytes' sum, the checksum field counted as
// spaces) is right.
bool looks_like_header(const uint8_t* r) {
    if (!zio::tar_mark(r, HeaderAhead::kRecord)) return false;
    uint64_t sum = 0;
    for (size_t i = 0; i < HeaderAhead::kRecord; ++i) sum += (i >= 148 && i < 156) ? ' ' : r[i];
    return r[148] != '\0' && sum == octal(r + 148, 8);
}

// Where the header after the one at pos starts, as the catalogue walks;
// -1 where the catalogue would read no further header: the end mark, an
// unaccepted magic, a size in base-256.
int64_t next_header(const uint8_t* r, int64_t pos) {
    const bool mark = r[257] == '\0' || zio::tar_mark(r, HeaderAhead::kRecord);
    if (r[0] == '\0' || !mark || r[124] == 0x80 || r[124] == 0xFF) return -1;
    const uint64_t data = octal(r + 124, 12);  // below 2^36
    return pos + static_cast<int64_t>(HeaderAhead::kRecord + ((data + 511) & ~uint64_t{511}));
}

// Of n CPUs, those that no runnable thread holds now (the fourth field of
// /proc/loadavg counts the runnable threads, the caller among them): on a
// busy machine workers would only take the reader's CPU time. All n when
// the count can't be read.
unsigned idle_cpus(unsigned n) {
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return n;
    char text[128];
    const ssize_t got = base::pread_retrying(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (got <= 0) return n;
    text[got] = '\0';
    unsigned long running = 0;
    if (std::sscanf(text, "%*s %*s %*s %lu/", &running) != 1 || running == 0) return n;
    return running - 1 >= n ? 0 : n - static_cast<unsigned>(running - 1);
}

}  // namespace

std::unique_ptr<HeaderAhead> HeaderAhead::start(int fd, int64_t size) {
    zio::Parallel p = zio::parallel_settings();
    // A test that sets the segment size gets the workers it sets; otherwise
    // one idle CPU is the reader's, and a single worker would only walk
    // beside it.
    if (p.chunk == 0 && (p.workers = idle_cpus(p.workers)) < 2) return nullptr;
    if (p.workers == 0) return nullptr;
    size = std::min(size, kMaxWalk);
    int64_t segment;
    if (p.chunk != 0) {
        segment = static_cast<int64_t>(std::max<size_t>(kRecord, p.chunk / kRecord * kRecord));
        if (size <= segment) return nullptr;
    } else {
        if (size < kMinFile) return nullptr;
        segment = std::clamp<int64_t>(size / (static_cast<int64_t>(p.workers) * 32), kMinSegment, kMaxSegment);
        segment = segment / static_cast<int64_t>(kRecord) * static_cast<int64_t>(kRecord);
    }
    const auto nseg = static_cast<size_t>((size + segment - 1) / segment);
    const size_t budget = std::max(sizeof(Record), std::min(p.budget, kMaxKept));
    std::unique_ptr<HeaderAhead> a(new HeaderAhead(fd, size, segment, nseg, budget));
    const unsigned workers = static_cast<unsigned>(std::min<size_t>(p.workers, nseg));
    try {
        for (unsigned i = 0; i < workers; ++i) a->threads_.push_back(base::start_thread([w = a.get()] { w->work(); }));
    } catch (const std::system_error&) {
    }
    if (a->threads_.empty()) return nullptr;
    return a;
}

HeaderAhead::HeaderAhead(int fd, int64_t size, int64_t segment, size_t nseg, size_t budget)
    : fd_(fd), size_(size), segment_(segment), nseg_(nseg), seg_(new Segment[nseg]) {
    // Allocated here, touched only where used: no worker allocates.
    const size_t per = static_cast<size_t>(segment) / kRecord / kBlock + 1;
    block_numbers_.reset(new uint32_t[nseg * per]);
    for (size_t j = 0; j < nseg; ++j) seg_[j].blocks = block_numbers_.get() + j * per;
    const size_t blocks = std::max<size_t>(1, budget / (kBlock * sizeof(Record)));
    pool_.reset(new Record[blocks * kBlock]);
    free_.reserve(blocks);
    for (size_t b = blocks; b-- > 0;) free_.push_back(static_cast<uint32_t>(b));
}

HeaderAhead::~HeaderAhead() {
    stop();
    for (std::thread& t : threads_) t.join();
}

uint64_t HeaderAhead::served() { return g_served.load(); }

void HeaderAhead::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
    changed_.notify_all();
}

HeaderAhead::Take HeaderAhead::take(int64_t pos, void* dst, size_t n) {
    if (over_) return Take::over;
    if (pos < last_) {
        over_ = true;
        stop();
        return Take::over;
    }
    last_ = pos;
    const auto k = static_cast<size_t>(pos / segment_);
    if (k >= nseg_ || n > kRecord) return Take::miss;
    if (k > reader_seg_.load(std::memory_order_relaxed)) let_go_before(k);
    Segment& s = seg_[k];
    std::lock_guard<std::mutex> hold(s.lock);
    while (s.cursor < s.count && record(s, s.cursor).at + static_cast<int64_t>(kRecord) <= pos) ++s.cursor;
    if (s.cursor == s.count) return Take::miss;
    const Record& r = record(s, s.cursor);
    if (r.at > pos || pos + static_cast<int64_t>(n) > r.at + static_cast<int64_t>(kRecord)) return Take::miss;
    std::memcpy(dst, r.bytes + (pos - r.at), n);
    g_served.fetch_add(1, std::memory_order_relaxed);
    return Take::hit;
}

// The reader has gone on to segment k: what was kept before it is of no
// more use, and the budget it held goes to the workers.
void HeaderAhead::let_go_before(size_t k) {
    std::lock_guard<std::mutex> hold(lock_);
    const size_t from = reader_seg_.load();
    reader_seg_ = k;  // first, so that no record is kept behind it from now on
    for (size_t j = from; j < k; ++j) {
        Segment& s = seg_[j];
        std::lock_guard<std::mutex> hold_seg(s.lock);
        free_.insert(free_.end(), s.blocks, s.blocks + s.nblocks);
        s.nblocks = s.count = 0;
        s.released = true;
    }
    changed_.notify_all();
}

void HeaderAhead::work() {
    BufferedReader reader(fd_);
    for (;;) {
        size_t j;
        {
            std::lock_guard<std::mutex> hold(lock_);
            claim_ = std::max(claim_, reader_seg_.load());
            while (claim_ < nseg_ && seg_[claim_].state != State::open) ++claim_;
            if (stop_ || claim_ == nseg_) return;
            j = claim_++;
            seg_[j].state = State::scanning;
        }
            const int64_t first = scan(reader, j);
        {
            std::lock_guard<std::mutex> hold(lock_);
            seg_[j].state = first < 0 ? State::empty : State::taken;
            changed_.notify_all();
        }
        if (first >= 0) walk(reader, j, first);
    }
}

// The first record of segment j, within the scan's reach, that looks like
// a header; -1 when there is none.
int64_t HeaderAhead::scan(BufferedReader& reader, size_t j) {
    const int64_t from = static_cast<int64_t>(j) * segment_;
    const int64_t to = std::min({from + kScan, from + segment_, size_});
    uint8_t r[kRecord];
    for (int64_t p = from; p < to && !stop_; p += static_cast<int64_t>(kRecord)) {
        BufferedReader::End end;
        if (reader.read(p, r, kRecord, &end) < kRecord) return -1;
        if (looks_like_header(r)) return p;
    }
    return -1;
}

// From the header at pos in segment j, as the catalogue walks, keeping
// each record, into the segments no other walk took.
void HeaderAhead::walk(BufferedReader& reader, size_t j, int64_t pos) {
    Record r;
    while (!stop_) {
        BufferedReader::End end;
        r.at = pos;
        if (reader.read(pos, r.bytes, kRecord, &end) < kRecord) return;
        if (!keep(j, r)) return;
        const int64_t next = next_header(r.bytes, pos);
        if (next < 0) return;
        const auto k = static_cast<size_t>(next / segment_);
        if (k != j) {
            std::unique_lock<std::mutex> hold(lock_);
            // The segments in between lie inside a member's data.
            for (size_t m = j + 1; m < k && m < nseg_; ++m)
                if (seg_[m].state == State::open) seg_[m].state = State::empty;
            if (k >= nseg_) return;
            changed_.wait(hold, [&] { return stop_ || seg_[k].state != State::scanning; });
            if (stop_ || seg_[k].state == State::taken) return;
            seg_[k].state = State::taken;
            j = k;
        }
        pos = next;
    }
}

// Keeps r in segment j, once the pool has room; false when the workers
// are to stop.
bool HeaderAhead::keep(size_t j, const Record& r) {
    Segment& s = seg_[j];
    uint32_t fresh = UINT32_MAX;  // a block taken from the pool for s
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (!s.released && (s.count < s.nblocks * kBlock || fresh != UINT32_MAX)) {
                if (s.count == s.nblocks * kBlock) s.blocks[s.nblocks++] = fresh;
                record(s, s.count++) = r;
                return true;
            }
        }
        std::unique_lock<std::mutex> hold(lock_);
        if (fresh != UINT32_MAX) {  // s was let go meanwhile
            free_.push_back(fresh);
            changed_.notify_all();
            return true;
        }
        changed_.wait(hold, [&] { return stop_ || s.released || !free_.empty(); });
        if (stop_) return false;
        if (s.released) return true;
        fresh = free_.back();
        free_.pop_back();
    }
}

}  // namespace dosfs
