// The bzip2 header scan's workers: they take, in file order, chunks of the
// file to find the block marks in, and the blocks to decode from each mark
// found, within the memory the scan was given.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "zio/bzip2_fast_load.h"
#include "zio/bzip2_scanner.h"

namespace zio::bz {
namespace {

// Chunks searched at once past those whose marks are all known.
constexpr size_t kSearchAhead = 2;

}  // namespace

// What one worker keeps from block to block.
struct Scanner::Worker {
    explicit Worker(int fd) : block(fd), in(fd), scratch(64 * 1024) {}
    BlockDecode block;  // libbz2, for the blocks the own decoder refuses
    FastLoad fl;
    Input in;
    std::vector<uint8_t> scratch, bytes;
    ChunkFeed key;  // the chunk searched, hashed for the content key
};

void Scanner::work() {
    Worker w(fd_);
    Input& in = w.in;
    std::vector<uint8_t>& bytes = w.bytes;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (assign_ < marks_.size() && marks_[assign_].end && assign_ < chain_index() + allowance()) {
            if (marks_[assign_].level) assign_level_ = marks_[assign_].level;
            ++assign_;
            continue;
        }
        if (assign_ < marks_.size() && jobs_.size() < max_jobs_ && assign_ < chain_index() + allowance()) {
            const Mark& m = marks_[assign_++];
            if (m.level) assign_level_ = m.level;
            if (m.bit < chain_bit_) continue;
            Job* j;
            try {
                auto job = std::make_unique<Job>();
                job->bit = m.bit;
                job->level = assign_level_;
                if (assign_ < marks_.size()) job->next_mark = marks_[assign_].bit;
                j = (jobs_[m.bit] = std::move(job)).get();
            } catch (const std::bad_alloc&) {
                give_up();
                return;
            }
            lock.unlock();
            const bool ok = decode(w, j);
            lock.lock();
            if (!ok) j->state = State::failed;
            prune();
            changed_.notify_all();
            continue;
        }
        if (search_ < chunks_ && may_search()) {
            const size_t k = search_++;
            lock.unlock();
            std::vector<Mark> found;
            const bool ok = search(in, k, &bytes, &found, &w.key);
            lock.lock();
            if (!ok) {
                give_up();
                return;
            }
            found_[k] = std::move(found);
            for (auto f = found_.begin(); f != found_.end() && f->first == merged_; f = found_.erase(f), ++merged_)
                marks_.insert(marks_.end(), f->second.begin(), f->second.end());
            changed_.notify_all();
            continue;
        }
        changed_.wait(lock);
    }
}

// The marks ahead of the chain that may be taken: one at first, twice as
// many for each block the reader goes past, so that a reading that
// stops in the first blocks (a small archive, a refusal) decodes
// little past them.
size_t Scanner::allowance() const { return passed_ >= 20 ? max_jobs_ : std::min<size_t>(max_jobs_, size_t{1} << passed_); }

size_t Scanner::chain_index() const {
    return static_cast<size_t>(std::lower_bound(marks_.begin(), marks_.end(), chain_bit_,
                                                [](const Mark& m, int64_t b) { return m.bit < b; }) -
                               marks_.begin());
}

// Searches ahead only while the marks found are few and near the
// blocks being decoded: a file of marks, or of none, costs no more.
bool Scanner::may_search() const {
    if (search_ >= merged_ + kSearchAhead) return false;
    if (marks_.size() - std::max(assign_, chain_index()) >= 4 * max_jobs_ + 64) return false;
    const int64_t near = (assign_ > 0 ? marks_[assign_ - 1].bit / 8 : 0) + static_cast<int64_t>(kMaxBlockBytes);
    return static_cast<int64_t>(search_ * chunk_) < near + static_cast<int64_t>(chunk_);
}

void Scanner::give_up() {
    failed_all_ = true;
    stop_ = true;
    changed_.notify_all();
}

// The marks that begin in chunk k; false when it can't be read.
bool Scanner::search(const Input& in, size_t k, std::vector<uint8_t>* bytes, std::vector<Mark>* found, ChunkFeed* key) {
    const int64_t from = static_cast<int64_t>(k * chunk_);
    const int64_t lead = std::min<int64_t>(from, 4);  // a stream header before a mark
    const int64_t len = std::min<int64_t>(static_cast<int64_t>(chunk_) + 6, size_ - from) + lead;
    try {
        bytes->resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!in.read_at(from - lead, bytes->data(), static_cast<size_t>(len))) return false;
    if (feed_) {
        key->begin(feed_.get(), static_cast<uint64_t>(size_), k);
        key->read(static_cast<uint64_t>(from - lead), bytes->data(), static_cast<size_t>(len));
        key->end();
    }
    find_marks(bytes->data(), static_cast<size_t>(len), from - lead, from * 8,
               (from + static_cast<int64_t>(chunk_)) * 8, found);
    return true;
}

// Writes a block's output from step(dst, room, &got) (true while more
// follows) into o; false when the scan stops.
template <class Step>
bool Scanner::collect(Output* o, std::vector<uint8_t>& scratch, Step step) {
    for (;;) {
        if (stop_flag()) return false;
        uint8_t* dst = scratch.data();
        const size_t room = scratch.size();
        if (o->kept && o->len + room <= keep_) {
            o->out.resize(o->len + room);
            dst = o->out.data() + o->len;
        } else if (o->kept) {
            o->kept = false;
            o->sample = std::make_unique<Sample>(keep_ / 1024);
            o->sample->feed(o->out.data(), o->len);
            std::vector<uint8_t>().swap(o->out);
        }
        size_t got = 0;
        const bool more = step(dst, room, &got);
        if (!o->kept) o->sample->feed(dst, got);
        o->len += got;
        if (!more) break;
    }
    if (o->kept) o->out.resize(o->len);
    return true;
}

// The block at j's mark by the own decoder: *ok when it decoded whole, its
// check right, and ends where a mark begins, as libbz2 would take it
// (fewer than kMaxTries marks inside it). False when the scan stops.
bool Scanner::decode_fast(Worker& w, const Job& j, Output* o, bool* ok) {
    *ok = false;
    FastBlock& fast = w.fl.fast;
    if (!load_fast(w.fl, w.in, size_, j.bit, j.level, j.next_mark,
                   [&](int64_t to, size_t n) { return marks_inside(j.bit, to, w, n); }))
        return true;
    o->out.reserve(std::min(keep_, fast.symbols() + fast.symbols() / 4 + w.scratch.size()));
    if (!collect(o, w.scratch, [&](uint8_t* dst, size_t room, size_t* got) {
            *got = fast.read(dst, room);
            return *got > 0;
        }))
        return false;
    *ok = fast.verified();
    return true;
}

// The marks after the header of the block at bit and before to, up to
// kMaxTries: from those the search has found when it has passed to, else
// searched for in the block's n bytes in w.fl.raw.
size_t Scanner::marks_inside(int64_t bit, int64_t to, Worker& w, size_t n) {
    const int64_t from = bit + 80;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (merged_ == chunks_ || to <= static_cast<int64_t>(merged_ * chunk_) * 8) {
            auto at = [&](int64_t b) {
                return std::lower_bound(marks_.begin(), marks_.end(), b, [](const Mark& m, int64_t x) { return m.bit < x; });
            };
            return std::min<size_t>(static_cast<size_t>(at(to) - at(from)), kMaxTries);
        }
    }
    return marks_in_raw(w.fl, bit, to, n);
}

// Decodes the block at j's mark, by the own decoder and, where it
// refuses, by libbz2; false when memory runs out or the scan stops.
bool Scanner::decode(Worker& w, Job* j) {
    State end = State::bad;
    Output o;
    int64_t end_bit = 0;
    uint32_t crc = 0;
    try {
        bool ok = false;
        if (!decode_fast(w, *j, &o, &ok)) return false;
        if (ok) {
            end = State::ok;
            end_bit = j->bit / 8 * 8 + static_cast<int64_t>(w.fl.fast.end_bit());
            crc = w.fl.fast.stored_crc();
        } else {
            o = Output{};
            BlockDecode& block = w.block;
            if (block.begin(j->bit, j->level)) {
                auto r = BlockDecode::Step::more;
                if (!collect(&o, w.scratch, [&](uint8_t* dst, size_t room, size_t* got) {
                        r = block.step(dst, room, got);
                        return r == BlockDecode::Step::more;
                    }))
                    return false;
                end = r == BlockDecode::Step::done ? State::ok : State::bad;
            }
            end_bit = block.end_bit();
            crc = block.crc();
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    decoded_.fetch_add(o.len, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mutex_);
    j->state = end;
    j->end_bit = end_bit;
    j->crc = crc;
    j->len = o.len;
    j->kept = o.kept;
    j->out = std::move(o.out);
    j->sample = std::move(o.sample);
    return true;
}

bool Scanner::stop_flag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

}  // namespace zio::bz
