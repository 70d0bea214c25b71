// The gzip member scan: the units are runs of whole members, found by
// walking the members' headers (each states its compressed size) and
// trailers (each states its length); a worker decodes a run with its own
// inflater, member by member, the inflater checking each trailer. Any
// member that does not state its size, anything after the last member
// that is not the file's end, a run that decodes other than its members
// said: the scan ends there, and the sequential pass reads on from the
// last member start the reader passed, as it would have read it all.
#include "zio/gzip_members.h"

#include <isa-l/igzip_lib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/io.h"
#include "zio/input.h"
#include "zio/parallel.h"

namespace zio::gzip {
namespace {

// Input and output a run of members takes at most, unless the settings
// give the chunk.
constexpr int64_t kRunInput = int64_t{1} << 20;
constexpr int64_t kRunOutput = int64_t{8} << 20;
// Members in one run at most, so that a walk over very many empty ones
// comes back to the engine (and sees a stop) between runs.
constexpr int kRunMembers = 4096;
constexpr size_t kInputBuffer = 128 * 1024;
// The fixed part of a member header, and the trailer.
constexpr size_t kHeader = 12, kTrailer = 8;
// Bytes a member's header is given in one piece (a name or comment may be longer).
constexpr int64_t kWholeHeader = 1024;

struct Member {
    int64_t in, size, out;  // compressed range [in, in + size), bytes it decodes to
};

// The members, from the file's start, read with small preads.
class Members final : public scan::UnitSource {
public:
    Members(int fd, int64_t file_size, int64_t run_input)
        : fd_(fd), file_size_(file_size), run_input_(run_input) {}

    // The member at file offset at: 1 found, 0 the file ends there, -1
    // none that states its size.
    int member_at(int64_t at, Member* m) {
        if (at == file_size_) return 0;
        uint8_t h[kHeader];
        if (!base::pread_all(fd_, h, kHeader, at)) return -1;
        // gzip's magic and deflate; flags of a known meaning, with extra fields.
        if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0) || !(h[3] & 4)) return -1;
        const size_t xlen = h[10] | size_t{h[11]} << 8;
        uint8_t x[65535];
        if (!base::pread_all(fd_, x, xlen, at + static_cast<int64_t>(kHeader))) return -1;
        int64_t total = -1;
        for (size_t i = 0; i + 4 <= xlen;) {
            const size_t len = x[i + 2] | size_t{x[i + 3]} << 8;
            if (i + 4 + len > xlen) return -1;
            if (x[i] == 'B' && x[i + 1] == 'C' && len == 2) total = (x[i + 4] | int64_t{x[i + 5]} << 8) + 1;
            i += 4 + len;
        }
        if (total < static_cast<int64_t>(kHeader + xlen + kTrailer) || at + total > file_size_) return -1;
        uint8_t t[4];
        if (!base::pread_all(fd_, t, 4, at + total - 4)) return -1;
        m->in = at;
        m->size = total;
        m->out = t[0] | int64_t{t[1]} << 8 | int64_t{t[2]} << 16 | int64_t{t[3]} << 24;
        return 1;
    }

    Next next(scan::Unit* u) override {
        if (ended_ != Next::unit) return ended_;
        if (!ahead_ && !read_ahead()) return ended_;
        // A run: members up to the run's size, and the empty ones after it
        // (so that no run but the first decodes to nothing).
        *u = scan::Unit{next_.in, next_.in, out_, 0, 0};
        int members = 0;
        do {
            u->in_end = next_.in + next_.size;
            u->size += next_.out;
            ahead_ = false;
            if (++members == kRunMembers || !read_ahead()) break;
        } while (next_.out == 0 || (u->in_end - u->in < run_input_ && u->size < kRunOutput));
        out_ += u->size;
        // The run is given even when what follows ends the walk.
        return Next::unit;
    }

    std::unique_ptr<scan::UnitDecoder> decoder() override;

private:
    // Reads the member after the last one into next_; false (ended_ set)
    // when there is none.
    bool read_ahead() {
        const int64_t at = have_ ? next_.in + next_.size : 0;
        const int r = member_at(at, &next_);
        if (r <= 0) {
            ended_ = r == 0 ? Next::end : Next::stop;
            return false;
        }
        have_ = ahead_ = true;
        return true;
    }

    int fd_;
    int64_t file_size_;
    int64_t run_input_;
    Member next_{};
    bool have_ = false;   // next_ holds a member
    bool ahead_ = false;  // next_ is not in a run yet
    int64_t out_ = 0;
    Next ended_ = Next::unit;
};

class RunDecoder final : public scan::UnitDecoder {
public:
    // The state zeroed first: the inflater's set-up leaves some fields as they were.
    explicit RunDecoder(int fd) : in_(fd, kInputBuffer), state_(new inflate_state()) {}

    scan::Step open(const scan::Unit& u, uint64_t* memory) override {
        *memory = 0;  // the inflater's state holds its window
        in_.seek(u.in);
        end_ = u.in_end;
        new_member(state_.get());
        return scan::Step::more;
    }

    scan::Step decode(uint8_t* out, size_t n, size_t* produced) override {
        inflate_state& s = *state_;
        s.next_out = out;
        s.avail_out = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
        scan::Step step = scan::Step::more;
        int stalls = 0;
        while (s.avail_out > 0) {
            if (s.block_state == ISAL_BLOCK_FINISH) {
                if (in_.offset() == end_) {
                    step = scan::Step::end;
                    break;
                }
                new_member(state_.get());  // the next member of the run
                // Its header whole in one call: the inflater may read a
                // header cut at the end of its input from past that end.
                in_.need(static_cast<size_t>(std::min<int64_t>(end_ - in_.offset(), kWholeHeader)));
            }
            if (in_.offset() >= end_ || !in_.fill()) {
                step = scan::Step::bad;  // a member longer than it said, or unreadable
                break;
            }
            const size_t avail = std::min<size_t>(in_.avail(), static_cast<size_t>(end_ - in_.offset()));
            s.next_in = const_cast<uint8_t*>(in_.data());
            s.avail_in = static_cast<uint32_t>(std::min<size_t>(avail, UINT32_MAX));
            uint8_t* const before = s.next_out;
            const int r = isal_inflate(&s);
            const size_t used = avail - s.avail_in;
            in_.consume(used);
            if (r < 0 || (used == 0 && s.next_out == before && ++stalls > 2)) {
                step = scan::Step::bad;
                break;
            }
        }
        *produced = n - s.avail_out;
        return step;
    }

private:
    Input in_;
    std::unique_ptr<inflate_state> state_;
    int64_t end_ = 0;
};

std::unique_ptr<scan::UnitDecoder> Members::decoder() { return std::make_unique<RunDecoder>(fd_); }

}  // namespace

std::unique_ptr<scan::Engine> start_member_scan(int fd, MemberStart passed) {
    const Parallel p = parallel_settings();
    if (p.workers == 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    try {
        const int64_t run = p.chunk > 0 ? static_cast<int64_t>(p.chunk) : kRunInput;
        auto members = std::make_unique<Members>(fd, static_cast<int64_t>(st.st_size), run);
        Member first;
        if (members->member_at(0, &first) <= 0) return nullptr;
        scan::Options o;
        o.workers = p.workers;
        o.ahead = 2 * size_t{p.workers} + 2;
        o.budget = p.budget;
        // Damage: the sequential pass from the last member start finds it,
        // at the byte it would have found it.
        o.damage_ends_data = false;
        o.passed = [passed = std::move(passed)](const scan::Unit& u) { passed(u.in_end, u.out + u.size); };
        return scan::start_engine(std::move(members), std::move(o));
    } catch (...) {  // no memory, or no threads
        return nullptr;
    }
}

void new_member(inflate_state* s) {
    uint8_t* const next_out = s->next_out;
    const uint32_t avail_out = s->avail_out;
    isal_inflate_init(s);
    s->crc_flag = ISAL_GZIP;
    s->next_out = next_out;
    s->avail_out = avail_out;
}

}  // namespace zio::gzip
