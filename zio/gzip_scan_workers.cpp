// The workers of the gzip member's parallel scan: each takes the next chunk
// (or a chunk to decode again, or a piece to finish) and decodes it.
#include <isa-l/crc.h>

#include <algorithm>

#include "base/io.h"
#include "base/signals.h"
#include "zio/block_finder.h"
#include "zio/gzip_scan_state.h"

namespace zio::gzip {

using namespace zio::inflate;

namespace {

// A worker's reads of the file, each also given to the hashing of the
// chunk it decodes for the content key, when it hashes one.
struct WorkerInput {
    int fd;
    ChunkFeed key;
};

size_t read_fd(void* ctx, uint64_t at, uint8_t* dst, size_t n) {
    auto* in = static_cast<WorkerInput*>(ctx);
    const ssize_t r = base::pread_retrying(in->fd, dst, n, static_cast<int64_t>(at));
    const size_t got = r > 0 ? static_cast<size_t>(r) : 0;
    in->key.read(at, dst, got);
    return got;
}

}  // namespace

ChunkScan::ChunkScan(int fd, uint64_t start, uint64_t size, const zio::Parallel& p, std::shared_ptr<KeyFeed> feed)
    : fd_(fd), start_(start), size_(size), chunk_(p.chunk ? p.chunk : kDefaultChunk), first_(start / chunk_),
      chunks_((size - first_ * chunk_ + chunk_ - 1) / chunk_),
      feed_(feed && chunk_ == kKeyChunk ? std::move(feed) : nullptr), ahead_(ahead_for(p)), slots_(chunks_),
      at_(start * 8), at_header_(start * 8) {
    if (feed_) feed_->claim();
    const uint64_t per_slot = std::max<uint64_t>(p.budget / (p.workers + 1), 1u << 20);
    budget_ = std::max<uint64_t>(p.budget, per_slot);
    typical_ = per_slot / 4;
    hard_out_ = per_slot / 2;  // two bytes a value while markers remain
    soft_out_ = per_slot / 3;
    try {
        // Each worker's decoder is held here, not on the worker's stack,
        // so that it is reachable while the scan lives.
        for (unsigned i = 0; i < p.workers; ++i) inflaters_.push_back(std::make_unique<Inflater>());
        for (unsigned i = 0; i < p.workers; ++i) {
            Inflater* inf = inflaters_[i].get();
            threads_.push_back(base::start_thread([this, inf] { work(*inf); }));
        }
    } catch (...) {
        stop();
        throw;
    }
}

void ChunkScan::stop() {
    cancel_.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

// Output buffers are kept for the next chunks, under the lock: a fresh
// one for each chunk would be mapped, faulted in and unmapped each time,
// by every worker at once.
void ChunkScan::give_back(Output* o) {
    if (pool_.size() <= ahead_ / 2 && o->marked.capacity() + o->plain.capacity() > 0) pool_.push_back(std::move(*o));
    *o = Output();
}

size_t ChunkScan::bytes(const Output& o) { return o.marked.capacity() * 2 + o.plain.capacity(); }

// A new chunk while fewer than ahead_ are held and their memory leaves
// room for one more: a chunk being decoded (or to be decoded again) counts
// as much as the largest output so far, one done what its output holds.
// (The pool's buffers, kept for as many chunks as before, are not counted.)
bool ChunkScan::may_start() const {
    if (next_ >= chunks_ || next_ >= low() + ahead_) return false;
    uint64_t held = 0;
    for (size_t k = low(); k < next_; ++k) {
        const Slot& s = slots_[k];
        // A running chunk's output grows without the lock: not looked at.
        held += s.job == Job::running || s.job == Job::redo ? typical_ : bytes(s.out);
    }
    for (const auto& p : pieces_) held += bytes(p->out);
    return held == 0 || held + typical_ <= budget_;
}

ChunkScan::Piece* ChunkScan::queued_piece() {
    for (auto& p : pieces_)
        if (p->post == Piece::queued) return p.get();
    return nullptr;
}

void ChunkScan::work(Inflater& inf) {
    WorkerInput input{fd_, {}};
    Source src{read_fd, &input};
    for (;;) {
        size_t j = 0;
        Slot* s = nullptr;
        Piece* piece = nullptr;
        bool fresh = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] {
                return stop_ || queued_piece() || !redos_.empty() || may_start();
            });
            if (stop_) return;
            if ((piece = queued_piece())) {
                piece->post = Piece::running;
            } else {
                if (!redos_.empty()) {
                    j = redos_.front();
                    redos_.pop_front();
                } else {
                    j = next_++;
                    fresh = true;
                }
                s = &slots_[j];
                if (!pool_.empty() && s->out.marked.capacity() + s->out.plain.capacity() == 0) {
                    s->out = std::move(pool_.back());
                    pool_.pop_back();
                }
                s->redo = s->job == Job::redo || j == 0;
                if (s->job != Job::redo && j == 0) s->redo_key = start_ * 8, s->redo_stored = false;
                s->job = Job::running;
            }
        }
        if (piece) {
            post(piece);
            std::lock_guard<std::mutex> lock(mutex_);
            give_back(&piece->out);
            piece->post = Piece::done;
            changed_.notify_all();
            continue;
        }
        // A chunk decoded for the first time reads its bytes in order,
        // each from the file (a new id: none held from before), and hashes
        // them for the key on the way.
        if (fresh && feed_) {
            ++src.id;
            input.key.begin(feed_.get(), size_, static_cast<size_t>(first_ + j));
        }
        decode(inf, src, j, s);
        input.key.end();
        std::lock_guard<std::mutex> lock(mutex_);
        s->job = Job::done;
        typical_ = std::max<uint64_t>(typical_, bytes(s->out));
        if (j < low()) give_back(&s->out);  // the reader is past it
        accept();  // at once: the reader's thread may be slow to run on a busy machine
        changed_.notify_all();
    }
}

void ChunkScan::decode(Inflater& inf, const Source& src, size_t j, Slot* s) {
    Options o;
    o.stop_key = bit_of(j + 1);
    o.soft_out = soft_out_;
    o.hard_out = hard_out_;
    o.cancel = &cancel_;
    try {
        if (s->redo) {
            o.start_key = s->redo_key;
            o.start_stored = s->redo_stored;
            o.window = s->window.data();
            o.window_len = s->window.size();
            o.hard_out = 2 * hard_out_;  // one byte a value: no markers
            s->from = {s->redo_key, s->redo_stored};
            s->r = inf.run(src, o, &s->out);
        } else {
            o.unknown_window = true;
            s->r = decode_from_candidate(src, bit_of(j), bit_of(j + 1), inf, o, &s->out, &s->from);
        }
    } catch (const std::bad_alloc&) {
        s->r.end = End::full;
    }
    s->crc_plain = crc32_gzip_refl(0, s->out.plain.data() + s->out.base, s->out.plain.size() - s->out.base);
    decoded_.fetch_add(s->out.size(), std::memory_order_relaxed);
}

// A worker's part of a piece: markers replaced in place (byte i over
// the value 2i that has been read), the CRC, the records.
void ChunkScan::post(Piece* p) {
    Output& o = p->out;
    std::vector<uint8_t> w(kWindow);
    const size_t valid = std::min(p->window.size(), kWindow);
    std::copy(p->window.end() - static_cast<std::ptrdiff_t>(valid), p->window.end(), w.end() - static_cast<std::ptrdiff_t>(valid));
    auto* bytes = reinterpret_cast<uint8_t*>(o.marked.data());
    const size_t m = o.marked.size();
    p->ok = resolve(o.marked.data(), m, w.data(), valid, bytes);
    if (!p->ok) return;
    const size_t plain = o.plain.size() - o.base;
    p->crc = crc32_combine(crc32_gzip_refl(0, bytes, m), p->crc_plain, plain);
    try {
        p->cut = std::make_unique<Cut>(p->out_at);
        p->cut->feed(bytes, m);
        p->cut->feed(o.plain.data() + o.base, plain);
    } catch (const std::bad_alloc&) {
        p->ok = false;
    }
    // The records are all the reader needs; the caller gives o back.
}

}  // namespace zio::gzip
