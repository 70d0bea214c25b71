// The bzip2 header scan's workers: they take, in file order, chunks of the
// file to find the block marks in, and the blocks to decode from each mark
// found, within the memory the scan was given.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "zio/bzip2_scanner.h"

namespace zio::bz {
namespace {

// Chunks searched at once past those whose marks are all known.
constexpr size_t kSearchAhead = 2;

}  // namespace

void Scanner::work() {
    BlockDecode block(fd_);
    Input in(fd_);
    std::vector<uint8_t> scratch(64 * 1024);
    std::vector<uint8_t> bytes;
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
                j = (jobs_[m.bit] = std::move(job)).get();
            } catch (const std::bad_alloc&) {
                give_up();
                return;
            }
            lock.unlock();
            const bool ok = decode(block, j, scratch);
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
            const bool ok = search(in, k, &bytes, &found);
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
bool Scanner::search(const Input& in, size_t k, std::vector<uint8_t>* bytes, std::vector<Mark>* found) {
    const int64_t from = static_cast<int64_t>(k * chunk_);
    const int64_t lead = std::min<int64_t>(from, 4);  // a stream header before a mark
    const int64_t len = std::min<int64_t>(static_cast<int64_t>(chunk_) + 6, size_ - from) + lead;
    try {
        bytes->resize(static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!in.read_at(from - lead, bytes->data(), static_cast<size_t>(len))) return false;
    find_marks(bytes->data(), static_cast<size_t>(len), from - lead, from * 8,
               (from + static_cast<int64_t>(chunk_)) * 8, found);
    return true;
}

// Decodes the block at j's mark; false when memory runs out.
bool Scanner::decode(BlockDecode& block, Job* j, std::vector<uint8_t>& scratch) {
    State end = State::bad;
    size_t len = 0;
    bool kept = true;
    std::vector<uint8_t> out;
    std::unique_ptr<Sample> sample;
    try {
        if (block.begin(j->bit, j->level)) {
            for (;;) {
                if (stop_flag()) return false;
                uint8_t* dst = scratch.data();
                size_t room = scratch.size();
                if (kept && len + room <= keep_) {
                    out.resize(len + room);
                    dst = out.data() + len;
                } else if (kept) {
                    kept = false;
                    sample = std::make_unique<Sample>(keep_ / 1024);
                    sample->feed(out.data(), len);
                    std::vector<uint8_t>().swap(out);
                }
                size_t got = 0;
                const auto r = block.step(dst, room, &got);
                if (!kept) sample->feed(dst, got);
                len += got;
                decoded_.fetch_add(got, std::memory_order_relaxed);
                if (r == BlockDecode::Step::more) continue;
                end = r == BlockDecode::Step::done ? State::ok : State::bad;
                break;
            }
        }
        if (kept) out.resize(len);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    j->state = end;
    j->end_bit = block.end_bit();
    j->crc = block.crc();
    j->len = len;
    j->kept = kept;
    j->out = std::move(out);
    j->sample = std::move(sample);
    return true;
}

bool Scanner::stop_flag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

}  // namespace zio::bz
