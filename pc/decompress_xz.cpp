// xz: several streams, and stream padding, are one stream, as xz itself
// reads them. The access points are the blocks listed in the file's own
// index, read at open: a seek starts the block decoder at the block that
// holds the position, and decoding goes on block by block from there. A
// file whose index can't be read (cut short, damaged, or too large for the
// memory bound) has none, and a seek back decodes from the start.
//
// The pass from the start of a file of several blocks is a header scan
// (see HeaderScan below): worker threads decode the blocks ahead, in order,
// and keep only the records a tar reader asks for. Any other file is read
// from the start with liblzma's multi-threaded decoder, within the same
// memory budget.
#include <lzma.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/signals.h"
#include "pc/decompress_codec.h"

namespace zcodec {
namespace {

constexpr size_t kIoBuffer = 256 * 1024;

// What the decoders of one file may hold at once beyond the program's own
// memory: mostly their dictionaries.
constexpr uint64_t kDecoderBudget = uint64_t{22} << 20;
constexpr unsigned kMaxWorkers = 8;
// A worker's buffers, decoder state and stack, roughly.
constexpr uint64_t kWorkerBuffers = 256 * 1024;

lzma_index* read_index(Input& in) {
    struct stat st;
    if (fstat(in.fd(), &st) != 0 || st.st_size <= 0) return nullptr;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* idx = nullptr;
    if (lzma_file_info_decoder(&strm, &idx, kPointMemoryLimit, static_cast<uint64_t>(st.st_size)) != LZMA_OK)
        return nullptr;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kIoBuffer]);
    int64_t at = 0;
    lzma_ret r = LZMA_OK;
    for (int rounds = 0; rounds < 1 << 20; ++rounds) {
        if (strm.avail_in == 0) {
            const int64_t left = st.st_size - at;
            const size_t n = static_cast<size_t>(std::min<int64_t>(left, kIoBuffer));
            if (n == 0 || !in.read_at(at, buf.get(), n)) break;
            strm.next_in = buf.get();
            strm.avail_in = n;
            at += static_cast<int64_t>(n);
        }
        r = lzma_code(&strm, LZMA_RUN);
        if (r == LZMA_SEEK_NEEDED) {
            strm.avail_in = 0;
            at = static_cast<int64_t>(strm.seek_pos);
            continue;
        }
        if (r != LZMA_OK) break;
    }
    lzma_end(&strm);
    if (r != LZMA_STREAM_END) {
        if (idx) lzma_index_end(idx, nullptr);
        return nullptr;
    }
    return idx;
}

// A block of the index, by its place in the file and in the output.
struct BlockInfo {
    int64_t in;    // file offset of the block header
    int64_t out;   // output position of its first byte
    int64_t size;  // bytes it decodes to
    lzma_vli unpadded;
    lzma_check check;
};

// One step of a decoder that reads from in: gives it the input there is
// (none once the file has ended, so that it finishes) and consumes what it
// took. kInputFailed when the file can't be read (liblzma never returns
// that code for a set-up decoder; either way it is an error).
constexpr lzma_ret kInputFailed = LZMA_PROG_ERROR;
lzma_ret feed(lzma_stream* strm, Input& in, bool* finishing) {
    if (!*finishing && !in.fill()) {
        if (in.failed()) return kInputFailed;
        *finishing = true;
    }
    strm->next_in = *finishing ? nullptr : in.data();
    strm->avail_in = *finishing ? 0 : in.avail();
    const lzma_ret r = lzma_code(strm, *finishing ? LZMA_FINISH : LZMA_RUN);
    if (!*finishing) in.consume(in.avail() - strm->avail_in);
    return r;
}

// Sets up strm to decode the block, with block and filters (which the
// decoder keeps pointers to) owned by the caller; the sizes the index gives
// are checked while decoding. On success *filters_set is true and the block
// data starts at in + block->header_size. LZMA_DATA_ERROR for a damaged
// header.
lzma_ret open_block(const Input& in, const BlockInfo& b, lzma_stream* strm, lzma_block* block,
                    lzma_filter* filters, bool* filters_set) {
    *filters_set = false;
    uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
    if (!in.read_at(b.in, header, 1) || header[0] == 0) return LZMA_DATA_ERROR;
    *block = lzma_block{};
    block->version = 1;
    block->check = b.check;
    block->filters = filters;
    block->header_size = lzma_block_header_size_decode(header[0]);
    if (!in.read_at(b.in + 1, header + 1, block->header_size - 1)) return LZMA_DATA_ERROR;
    lzma_ret r = lzma_block_header_decode(block, strm->allocator, header);
    if (r != LZMA_OK) return r == LZMA_MEM_ERROR ? r : LZMA_DATA_ERROR;
    *filters_set = true;
    if (block->uncompressed_size == LZMA_VLI_UNKNOWN) block->uncompressed_size = static_cast<lzma_vli>(b.size);
    if (block->uncompressed_size != static_cast<lzma_vli>(b.size) ||
        lzma_block_compressed_size(block, b.unpadded) != LZMA_OK)
        return LZMA_DATA_ERROR;
    r = lzma_block_decoder(strm, block);
    return r == LZMA_OK || r == LZMA_MEM_ERROR ? r : LZMA_DATA_ERROR;
}

// The dictionary the block's filters decode with.
uint64_t dictionary_size(const lzma_filter* filters) {
    for (int i = 0; i < LZMA_FILTERS_MAX && filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        if ((filters[i].id == LZMA_FILTER_LZMA2 || filters[i].id == LZMA_FILTER_LZMA1) && filters[i].options)
            return static_cast<const lzma_options_lzma*>(filters[i].options)->dict_size;
    return 0;
}

// Large allocations (the dictionary) mapped on their own, so that a
// finished block gives its pages back and the next one touches only what
// it decodes into.
constexpr size_t kMapHeader = 64;
constexpr size_t kMapFrom = 256 * 1024;

void* map_alloc(void*, size_t nmemb, size_t size) {
    if (size != 0 && nmemb > (SIZE_MAX - kMapHeader) / size) return nullptr;
    const size_t n = nmemb * size + kMapHeader;
    void* p;
    if (n >= kMapFrom) {
        p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
    } else {
        p = std::malloc(n);
        if (!p) return nullptr;
    }
    *static_cast<size_t*>(p) = n;
    return static_cast<uint8_t*>(p) + kMapHeader;
}

void map_free(void*, void* ptr) {
    if (!ptr) return;
    void* p = static_cast<uint8_t*>(ptr) - kMapHeader;
    const size_t n = *static_cast<size_t*>(p);
    if (n >= kMapFrom) munmap(p, n);
    else std::free(p);
}

const lzma_allocator kMapAllocator = {map_alloc, map_free, nullptr};

// The header scan. Workers take the blocks in order, each decoding with its
// own block decoder into a small buffer, and keep per block: every 512-byte
// record aligned on the output that carries a tar mark, the bytes before
// the block's first record boundary and after its last (a record that
// crosses into the next block is put together from them), and how the block
// ended. They stay at most a few blocks ahead of the reader; what the
// reader has passed is freed.
//
// Memory: a decoder touches its dictionary as it decodes, up to the
// dictionary size. The oldest block being decoded always goes on (the
// reader waits for it); any other grows only while its dictionary touched,
// with the whole of those before it and the parts touched of those after,
// stays within kDecoderBudget.
class HeaderScan {
public:
    HeaderScan(int fd, std::vector<BlockInfo> blocks, unsigned workers)
        : fd_(fd), blocks_(std::move(blocks)), ahead_(workers + 1) {
        // The workers take no asynchronous signals: the host handles them
        // on its thread. Faults stay unblocked, on each worker's own stack.
        try {
            for (unsigned i = 0; i < workers; ++i) threads_.push_back(base::start_thread([this] { work(); }));
        } catch (...) {
            stop();
            throw;
        }
    }
    ~HeaderScan() { stop(); }

    uint64_t decoded() const { return decoded_.load(std::memory_order_relaxed); }

    Codec::Scan record_at(int64_t at, uint8_t* rec, int64_t* limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (failed_all_) return Codec::Scan::fallback;
        // The blocks the reader passes over must have decoded whole.
        while (low_ < blocks_.size() && blocks_[low_].out + blocks_[low_].size <= at) {
            Summary* s = summary(low_);
            if (!s || s->state == State::running) return wait(lock);
            if (s->state == State::bad) {
                *limit = blocks_[low_].out + s->done;
                return Codec::Scan::broken;
            }
            if (s->state == State::failed) return Codec::Scan::fallback;
            summaries_.erase(low_);
            ++low_;
            changed_.notify_all();
        }
        if (low_ == blocks_.size()) {
            *limit = blocks_.empty() ? 0 : blocks_.back().out + blocks_.back().size;
            return Codec::Scan::end;
        }
        if (at % 512 != 0) return Codec::Scan::fallback;
        const BlockInfo& b = blocks_[low_];
        Summary* s = summary(low_);
        if (!s) return wait(lock);
        const int64_t need = at - b.out + 512;
        if (need <= b.size) {
            if (s->done < need) return s->state == State::running ? wait(lock) : Codec::Scan::fallback;
            auto it = std::lower_bound(s->records.begin(), s->records.end(), at,
                                       [](const Record& r, int64_t a) { return r.at < a; });
            if (it == s->records.end() || it->at != at) return Codec::Scan::fallback;
            std::memcpy(rec, it->bytes, 512);
            return Codec::Scan::record;
        }
        // The record crosses into the next block.
        if (s->state == State::running) return wait(lock);
        if (s->state != State::ok || low_ + 1 == blocks_.size() || s->tail_at != at) return Codec::Scan::fallback;
        const BlockInfo& nb = blocks_[low_ + 1];
        const int64_t need2 = at + 512 - nb.out;
        Summary* s2 = summary(low_ + 1);
        if (!s2) return wait(lock);
        if (need2 > nb.size) return Codec::Scan::fallback;
        if (s2->done < need2) return s2->state == State::running ? wait(lock) : Codec::Scan::fallback;
        if (need2 > static_cast<int64_t>(s2->head_len)) return Codec::Scan::fallback;
        std::memcpy(rec, s->tail, s->tail_len);
        std::memcpy(rec + s->tail_len, s2->head, static_cast<size_t>(need2));
        return tar_mark(rec, 512) ? Codec::Scan::record : Codec::Scan::fallback;
    }

private:
    enum class State { running, ok, bad, failed };
    struct Record {
        int64_t at;
        uint8_t bytes[512];
    };
    // What the reader may learn of a block. The worker publishes under the
    // mutex after each buffer of output.
    struct Summary {
        State state = State::running;
        int64_t done = 0;  // output decoded (for bad: up to the damage)
        std::vector<Record> records;  // in output order
        uint8_t head[512], tail[512];  // before the first record boundary, after the last
        size_t head_len = 0, tail_len = 0;
        int64_t tail_at = -1;  // output position of tail[0], once the block is ok
        uint64_t dictionary = 0;  // what its decoder's dictionary comes to
        uint64_t touched = 0;     // of it, the part decoded into so far
    };
    // Records kept per block at most (a block of empty members); past it
    // the reader decodes the ordinary way.
    static constexpr size_t kMaxRecords = 2048;
    static constexpr size_t kOut = 64 * 1024;

    Summary* summary(size_t k) {
        auto it = summaries_.find(k);
        return it == summaries_.end() ? nullptr : it->second.get();
    }

    // The reader waits a little at a time, so that its caller can keep the
    // screen drawn and keys read.
    Codec::Scan wait(std::unique_lock<std::mutex>& lock) {
        changed_.wait_for(lock, std::chrono::milliseconds(30));
        return Codec::Scan::wait;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Whether block k may touch grow more bytes of its dictionary: the
    // blocks before it count with their whole dictionaries (they go first),
    // those after it with what they have touched.
    bool may_grow(size_t k, uint64_t grow) const {
        uint64_t held = 0;
        bool oldest = true;
        for (const auto& [j, s] : summaries_) {
            if (s->state != State::running) continue;
            if (oldest && j == k) return true;
            held += j < k ? s->dictionary : s->touched;
            oldest = false;
        }
        return held + grow <= kDecoderBudget;
    }

    void work() {
        Input in(fd_, kOut);
        std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kOut]);
        for (;;) {
            size_t k;
            Summary* s;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || (next_ < blocks_.size() && next_ < low_ + ahead_); });
                if (stop_) return;
                k = next_++;
                try {
                    s = (summaries_[k] = std::make_unique<Summary>()).get();
                } catch (const std::bad_alloc&) {
                    stop_ = true;  // the reader, finding no summary, waits: make it give up
                    failed_all_ = true;
                    changed_.notify_all();
                    return;
                }
            }
            State end = out ? decode(k, s, in, out.get()) : State::failed;
            std::lock_guard<std::mutex> lock(mutex_);
            s->state = end;
            s->touched = 0;
            changed_.notify_all();
        }
    }

    // Decodes block k into s; returns how it ended.
    State decode(size_t k, Summary* s, Input& in, uint8_t* out) {
        const BlockInfo& b = blocks_[k];
        lzma_stream strm = LZMA_STREAM_INIT;
        strm.allocator = &kMapAllocator;
        lzma_block block{};
        lzma_filter filters[LZMA_FILTERS_MAX + 1] = {};
        bool filters_set = false;
        const lzma_ret r = open_block(in, b, &strm, &block, filters, &filters_set);
        const uint64_t dictionary =
            filters_set ? std::min<uint64_t>(dictionary_size(filters), static_cast<uint64_t>(b.size)) : 0;
        State end = r == LZMA_OK ? State::running : r == LZMA_MEM_ERROR ? State::failed : State::bad;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s->dictionary = dictionary;
        }
        in.seek(b.in + block.header_size);
        // Output positions relative to the block.
        const int64_t first = std::min<int64_t>(((b.out + 511) & ~int64_t{511}) - b.out, b.size);
        int64_t done = 0;
        uint8_t rec[512];
        size_t rec_len = 0;
        uint8_t head[512];
        size_t head_len = 0;
        std::vector<Record> found;
        bool finishing = false;
        int stalls = 0;
        while (end == State::running) {
            const uint64_t grow = std::min<uint64_t>(kOut, dictionary - std::min<uint64_t>(dictionary, done));
            if (grow > 0) {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || may_grow(k, grow); });
                if (stop_) break;
                s->touched += grow;
            } else if (stop_flag()) {
                break;
            }
            strm.next_out = out;
            strm.avail_out = kOut;
            while (strm.avail_out > 0 && end == State::running) {
                const size_t before = strm.avail_out;
                const lzma_ret c = feed(&strm, in, &finishing);
                if (c == kInputFailed) {
                    end = State::bad;
                    break;
                }
                if (c == LZMA_STREAM_END) end = State::ok;
                else if (c == LZMA_MEM_ERROR) end = State::failed;
                else if (c != LZMA_OK) end = State::bad;
                else if (finishing && strm.avail_out == before && ++stalls > 2) end = State::bad;
            }
            // The records in this buffer.
            const uint8_t* p = out;
            size_t n = kOut - strm.avail_out;
            decoded_.fetch_add(n, std::memory_order_relaxed);
            while (n > 0) {
                size_t m;
                if (done < first) {
                    m = std::min<size_t>(n, static_cast<size_t>(first - done));
                    std::memcpy(head + head_len, p, m);
                    head_len += m;
                } else if (rec_len == 0 && n >= 512) {
                    // A whole record in the buffer: looked at where it is.
                    m = 512;
                    if (tar_mark(p, 512) && s->records.size() + found.size() < kMaxRecords) {
                        found.push_back(Record{b.out + done, {}});
                        std::memcpy(found.back().bytes, p, 512);
                    }
                } else {
                    m = std::min(n, 512 - rec_len);
                    std::memcpy(rec + rec_len, p, m);
                    rec_len += m;
                    if (rec_len == 512) {
                        rec_len = 0;
                        if (tar_mark(rec, 512) && s->records.size() + found.size() < kMaxRecords) {
                            found.push_back(Record{b.out + done + static_cast<int64_t>(m) - 512, {}});
                            std::memcpy(found.back().bytes, rec, 512);
                        }
                    }
                }
                p += m;
                n -= m;
                done += static_cast<int64_t>(m);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                s->records.insert(s->records.end(), found.begin(), found.end());
            } catch (const std::bad_alloc&) {
                end = State::failed;
            }
            found.clear();
            std::memcpy(s->head, head, head_len);
            s->head_len = head_len;
            s->done = done;
            if (end == State::ok) {
                if (done != b.size) {
                    end = State::bad;  // cannot happen with the sizes checked; be safe
                } else if (first == b.size) {
                    std::memcpy(s->tail, head, head_len);
                    s->tail_len = head_len;
                    s->tail_at = b.out;
                } else {
                    std::memcpy(s->tail, rec, rec_len);
                    s->tail_len = rec_len;
                    s->tail_at = b.out + done - static_cast<int64_t>(rec_len);
                }
            }
            changed_.notify_all();
        }
        lzma_end(&strm);
        if (filters_set) lzma_filters_free(filters, strm.allocator);
        return end == State::running ? State::failed : end;
    }

    bool stop_flag() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    int fd_;
    const std::vector<BlockInfo> blocks_;
    const size_t ahead_;  // blocks the workers may be ahead of the reader's
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<size_t, std::unique_ptr<Summary>> summaries_;
    size_t low_ = 0;   // the block the reader is in
    size_t next_ = 0;  // the next block a worker takes
    bool stop_ = false;
    bool failed_all_ = false;
    std::atomic<uint64_t> decoded_{0};
    std::vector<std::thread> threads_;
};

class Xz final : public Codec {
public:
    explicit Xz(int fd) : in_(fd) { idx_ = read_index(in_); }
    ~Xz() override {
        scan_.reset();
        lzma_end(&strm_);
        free_filters();
        if (idx_) lzma_index_end(idx_, nullptr);
    }

    int64_t point_before(int64_t target) const override {
        lzma_index_iter it;
        return locate(target, &it) ? static_cast<int64_t>(it.block.uncompressed_file_offset) : 0;
    }

    int64_t restart(int64_t target) override {
        scan_stop();
        lzma_end(&strm_);
        strm_ = LZMA_STREAM_INIT;
        finishing_ = false;
        if (locate(target, &iter_) && iter_.block.uncompressed_file_offset > 0) {
            blocks_ = true;
            dead_ = !start_block();  // a damaged block header: nothing from here decodes
            return static_cast<int64_t>(iter_.block.uncompressed_file_offset);
        }
        blocks_ = false;
        dead_ = false;
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        // Each thread holds a block's input and output, and its dictionary:
        // more threads only while they fit in the budget (liblzma drops
        // threads to stay below it, down to one).
        mt.memlimit_threading = kDecoderBudget;
        mt.memlimit_stop = UINT64_MAX;
        if (lzma_stream_decoder_mt(&strm_, &mt) != LZMA_OK) return -1;
        in_.seek(0);
        return 0;
    }

    Status decode(uint8_t* dst, size_t n, size_t* produced) override {
        *produced = 0;
        if (dead_) return Status::error;
        strm_.next_out = dst;
        strm_.avail_out = n;
        Status s = Status::ok;
        int stalls = 0;
        while (strm_.avail_out > 0) {
            const size_t before = strm_.avail_out;
            const lzma_ret r = feed(&strm_, in_, &finishing_);
            if (r == kInputFailed) {
                s = Status::error;
                break;
            }
            if (r == LZMA_STREAM_END) {
                if (!blocks_) {
                    s = Status::end;
                    break;
                }
                // The next block of the index, or the end.
                uint8_t* const next_out = strm_.next_out;
                const size_t avail_out = strm_.avail_out;
                lzma_end(&strm_);
                strm_ = LZMA_STREAM_INIT;
                strm_.next_out = next_out;
                strm_.avail_out = avail_out;
                if (lzma_index_iter_next(&iter_, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
                    s = Status::end;
                    break;
                }
                if (!start_block()) {
                    dead_ = true;
                    s = Status::error;
                    break;
                }
                continue;
            }
            if (r != LZMA_OK) {
                s = Status::error;
                break;
            }
            // With the input ended, liblzma reports a cut stream as a buffer
            // error; a decoder that stops making progress is taken as one too.
            if (finishing_ && strm_.avail_out == before && ++stalls > 2) {
                s = Status::error;
                break;
            }
        }
        *produced = n - strm_.avail_out;
        return s;
    }

    // Going on with several threads beats a restart at a block ahead,
    // which decodes with one.
    int64_t restart_gain() const override { return blocks_ ? Codec::restart_gain() : INT64_MAX / 4; }

    bool scan_start() override {
        if (!idx_ || lzma_index_block_count(idx_) < 2) return false;
        try {
            std::vector<BlockInfo> blocks;
            lzma_index_iter it;
            lzma_index_iter_init(&it, idx_);
            while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) blocks.push_back(info(it));
            if (blocks.size() < 2) return false;
            // As many workers as fit with whole dictionaries, and one more
            // to decode with what is left (the first block tells the size).
            const uint64_t cost = worker_cost(blocks[0]);
            const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
            const auto workers = static_cast<unsigned>(
                std::min<uint64_t>({kDecoderBudget / std::max<uint64_t>(cost, 1) + 1, hardware, kMaxWorkers}));
            scan_ = std::make_unique<HeaderScan>(in_.fd(), std::move(blocks), workers);
        } catch (...) {  // no memory, or no threads
            scan_.reset();
            return false;
        }
        return true;
    }
    Scan scan_record(int64_t at, uint8_t* rec, int64_t* limit) override {
        return scan_ ? scan_->record_at(at, rec, limit) : Scan::fallback;
    }
    void scan_stop() override {
        if (!scan_) return;
        scan_decoded_ += scan_->decoded();
        scan_.reset();
    }
    uint64_t scan_decoded() const override { return scan_decoded_ + (scan_ ? scan_->decoded() : 0); }

    size_t point_memory() const override { return idx_ ? static_cast<size_t>(lzma_index_memused(idx_)) : 0; }
    size_t point_count() const override {
        return idx_ ? static_cast<size_t>(lzma_index_block_count(idx_)) : 0;
    }

private:
    bool locate(int64_t target, lzma_index_iter* it) const {
        if (!idx_ || lzma_index_block_count(idx_) < 2) return false;
        lzma_index_iter_init(it, idx_);
        return !lzma_index_iter_locate(it, static_cast<lzma_vli>(target));
    }

    // What a worker decoding block b holds: its dictionary and buffers.
    uint64_t worker_cost(const BlockInfo& b) const {
        lzma_stream strm = LZMA_STREAM_INIT;
        strm.allocator = &kMapAllocator;
        lzma_block block{};
        lzma_filter filters[LZMA_FILTERS_MAX + 1] = {};
        bool filters_set = false;
        uint64_t dictionary = kDecoderBudget;
        open_block(in_, b, &strm, &block, filters, &filters_set);
        if (filters_set)
            dictionary = std::min<uint64_t>(dictionary_size(filters), static_cast<uint64_t>(b.size));
        lzma_end(&strm);
        if (filters_set) lzma_filters_free(filters, &kMapAllocator);
        return dictionary + kWorkerBuffers;
    }

    static BlockInfo info(const lzma_index_iter& it) {
        return BlockInfo{static_cast<int64_t>(it.block.compressed_file_offset),
                         static_cast<int64_t>(it.block.uncompressed_file_offset),
                         static_cast<int64_t>(it.block.uncompressed_size), it.block.unpadded_size,
                         it.stream.flags->check};
    }

    // Sets up the block decoder for the block iter_ is on. The decoder
    // keeps pointers to the block's options: they live in the codec.
    bool start_block() {
        finishing_ = false;
        free_filters();
        const BlockInfo b = info(iter_);
        if (open_block(in_, b, &strm_, &block_, filters_, &filters_set_) != LZMA_OK) return false;
        in_.seek(b.in + block_.header_size);
        return true;
    }

    void free_filters() {
        if (filters_set_) lzma_filters_free(filters_, nullptr);
        filters_set_ = false;
    }

    Input in_;
    lzma_index* idx_ = nullptr;
    lzma_index_iter iter_{};
    lzma_stream strm_ = LZMA_STREAM_INIT;
    lzma_block block_{};
    lzma_filter filters_[LZMA_FILTERS_MAX + 1] = {};
    bool filters_set_ = false;
    bool blocks_ = false;     // decoding block by block from the index
    bool finishing_ = false;  // the input has ended
    bool dead_ = false;
    std::unique_ptr<HeaderScan> scan_;
    uint64_t scan_decoded_ = 0;
};

}  // namespace

std::unique_ptr<Codec> make_xz(int fd) { return std::make_unique<Xz>(fd); }

}  // namespace zcodec
