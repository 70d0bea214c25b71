// The parallel header scan of a gzip member.
//
// Workers take the chunks in order, at most one per worker (and one more)
// ahead of the oldest the reader still needs. A chunk's worker decodes from
// the first block start it confirms in the chunk, with markers for the
// unknown window, up to the first block start at or past the chunk's end
// (or past its output bound). The reader's side takes the chunks in order:
// the chunk that holds the bit where the data so far ended is used when its
// decoding started at exactly that bit; otherwise it is decoded again from
// there, the window known (the ordinary way, by a worker). Used, a chunk's
// markers are replaced, its CRC-32 added, its tar header records kept and
// an access point taken at its start.
//
// Anything the scan can't vouch for (damage, a decoder bound, a second
// member, a CRC or length that differs) ends it with a fallback where the
// reader gets there: the ordinary decoder goes on from the last access
// point and meets the same thing the sequential pass meets.
#include "zio/gzip_scan.h"

#include <isa-l/crc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/io.h"
#include "zio/gzip_scan_state.h"

namespace zio::gzip {

using namespace zio::inflate;

namespace {

// A worker decodes at about half the speed of the sequential decoder, less
// while markers remain: with fewer workers the sequential pass is as fast.
constexpr unsigned kMinWorkers = 4;
constexpr size_t kMaxRecords = 4096;  // kept ahead of the reader before the chunks wait

}  // namespace

Codec::Scan ChunkScan::record_at(int64_t at, uint8_t* rec, int64_t* limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    accept();
    consume(lock);
    accept();
    while (!records_.empty() && records_.front().at < at) records_.pop_front();
    if (at + 512 <= out_) {
        if (records_.empty() || records_.front().at != at) return Codec::Scan::fallback;
        std::memcpy(rec, records_.front().bytes, 512);
        records_.pop_front();
        return Codec::Scan::record;
    }
    if (over_ == Over::end && at >= out_) {
        *limit = out_;
        return Codec::Scan::end;
    }
    if (over_ != Over::no) return Codec::Scan::fallback;
    changed_.wait_for(lock, std::chrono::milliseconds(10));
    return Codec::Scan::wait;
}

// Uses the chunks in order while their decodings are there: a chunk
// whose decoding started where the data so far ended becomes a piece,
// any other is decoded again from there.
void ChunkScan::accept() {
    while (!accept_over_) {
        const uint64_t j = chunk_of(at_);
        Slot& s = slots_[j];
        if (pieces_.size() >= ahead_) return;
        // A chunk already used, that the data ended inside of: decoded again.
        const bool used = s.job == Job::none && j < next_;
        if (s.job != Job::done && !used) return;
        const bool ended = s.r.end == End::limit || s.r.end == End::last;
        if (used || !ended || s.from.key != at_ || s.from.stored != at_stored_) {
            if (!used && s.redo && s.redo_key == at_ && s.redo_stored == at_stored_) {
                accept_over_ = true;  // damage, or a bound passed, from a start that is sure
                return;
            }
            give_back(&s.out);
            s.window = win_;
            s.redo_key = at_, s.redo_stored = at_stored_;
            s.job = Job::redo;
            redos_.push_back(j);
            changed_.notify_all();
            return;
        }
        auto p = std::make_unique<Piece>();
        p->slot = j;
        p->window = win_;
        p->out_at = accepted_out_;
        p->key = at_header_;  // a stored block's too: the resumed decoder reads its header
        p->last = s.r.end == End::last;
        p->crc_plain = s.crc_plain;
        if (!next_window(s.out)) {
            accept_over_ = true;
            return;
        }
        accepted_out_ += static_cast<int64_t>(s.out.size());
        p->out = std::move(s.out);
        s.job = Job::none;
        s.window.clear();
        at_ = s.r.end_key;
        at_stored_ = s.r.end_stored;
        at_header_ = s.r.end_header;
        pieces_.push_back(std::move(p));
        if (pieces_.back()->last) accept_over_ = true;
        // The chunks the data now passes over are of no more use.
        const size_t now = chunk_of(at_);
        for (size_t k = j + 1; k < now; ++k)
            if (slots_[k].job == Job::done) give_back(&slots_[k].out);
        next_ = std::max(next_, now);
        changed_.notify_all();
    }
}

// The window after o: its last 32 KiB, the markers among them replaced.
bool ChunkScan::next_window(const Output& o) {
    const size_t plain = o.plain.size() - o.base, m = o.marked.size();
    std::vector<uint8_t> next;
    const size_t from_marked = std::min(m, kWindow - std::min(plain, kWindow));
    const size_t from_old = std::min(win_.size(), kWindow - std::min(kWindow, plain + from_marked));
    next.insert(next.end(), win_.end() - static_cast<std::ptrdiff_t>(from_old), win_.end());
    std::vector<uint8_t> w(kWindow);
    const size_t valid = std::min(win_.size(), kWindow);
    std::copy(win_.end() - static_cast<std::ptrdiff_t>(valid), win_.end(), w.end() - static_cast<std::ptrdiff_t>(valid));
    next.resize(from_old + from_marked);
    if (!resolve(o.marked.data() + m - from_marked, from_marked, w.data(), valid, next.data() + from_old)) return false;
    const uint8_t* pl = o.plain.data() + o.base;
    next.insert(next.end(), pl + plain - std::min(plain, kWindow), pl + plain);
    win_ = std::move(next);
    return true;
}

// Takes in the pieces whose post is done, in order: CRC, records, points,
// and at the member's end its trailer.
void ChunkScan::consume(std::unique_lock<std::mutex>& lock) {
    while (over_ == Over::no && records_.size() < kMaxRecords) {
        if (pieces_.empty()) {
            if (accept_over_) over_ = Over::fallback;
            return;
        }
        Piece& p = *pieces_.front();
        if (p.post != Piece::done) return;
        if (!p.ok) {
            over_ = Over::fallback;
            return;
        }
        lock.unlock();
        points_.push_back(ScanPoint{out_, p.key, crc_, p.window});
        const Cut& c = *p.cut;
        const int64_t size = c.pos - p.out_at;
        crc_ = crc32_combine(crc_, p.crc, static_cast<uint64_t>(size));
        // The record that crosses into this piece, then its own.
        std::memcpy(rec_ + rec_len_, c.head, c.head_len);
        rec_len_ += c.head_len;
        if (rec_len_ == 512) {
            rec_len_ = 0;
            if (tar_mark(rec_, 512)) records_.push_back(record(p.out_at + static_cast<int64_t>(c.head_len) - 512, rec_));
        }
        if (c.head_len == c.first) {
            for (const Record& r : c.records) records_.push_back(r);
            std::memcpy(rec_, c.tail, c.tail_len);
            rec_len_ = c.tail_len;
        }
        out_ += size;
        const bool last = p.last;
        lock.lock();
        pieces_.pop_front();
        changed_.notify_all();
        if (last) over_ = trailer_ok() ? Over::end : Over::fallback;
    }
}

Record ChunkScan::record(int64_t at, const uint8_t* p) {
    Record r{at, {}};
    std::memcpy(r.bytes, p, 512);
    return r;
}

// The member's CRC-32 and length as decoded, and no member after it.
bool ChunkScan::trailer_ok() {
    const uint64_t t = (at_ + 7) / 8;
    uint8_t tr[8];
    if (!base::pread_all(fd_, tr, 8, static_cast<int64_t>(t))) return false;
    const uint32_t crc = tr[0] | tr[1] << 8 | tr[2] << 16 | static_cast<uint32_t>(tr[3]) << 24;
    const uint32_t len = tr[4] | tr[5] << 8 | tr[6] << 16 | static_cast<uint32_t>(tr[7]) << 24;
    if (crc != crc_ || len != static_cast<uint32_t>(out_)) return false;
    uint8_t m[3] = {};
    const ssize_t r = base::pread_retrying(fd_, m, 3, static_cast<int64_t>(t + 8));
    return r >= 0 && !(r == 3 && m[0] == 0x1F && m[1] == 0x8B && m[2] == 8);
}

std::unique_ptr<ParallelScan> start_parallel_scan(int fd, std::shared_ptr<KeyFeed> feed) {
    const zio::Parallel p = zio::parallel_settings();
    if (p.workers < kMinWorkers) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    const uint64_t start = deflate_start(fd);
    const uint64_t chunk = p.chunk ? p.chunk : kDefaultChunk;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file of a few chunks for each worker decodes soon enough on one
    // core, and the workers would read most of it at once.
    if (start == 0 || size < start + 4 * (p.workers + 1) * chunk) return nullptr;
    try {
        return std::make_unique<ChunkScan>(fd, start, size, p, std::move(feed));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace zio::gzip
