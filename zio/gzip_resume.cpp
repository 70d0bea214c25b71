/*
 * Puts an inflater back at a bit position inside deflate data, and tests such a position by
 * decoding on from it. resume_at reads the byte that the position splits, if there is one, passes
 * it to resume_inflate and then seeks behind it. confirm_point begins with resume_at and decodes
 * into a scratch buffer that is overwritten each round, since only the count and the CRC matter.
 */
#include "zio/gzip_resume.h"

#include <algorithm>
#include <memory>

namespace zio {

int64_t resume_offset(const GzipPoint& p) { return p.bit / 8 + (p.bit % 8 != 0 ? 1 : 0); }

bool resume_inflate(inflate_state* s, const GzipPoint& p, uint8_t first_byte) {
    isal_inflate_init(s);
    // Raw deflate data, its CRC and length checked against the trailer.
    s->crc_flag = ISAL_GZIP_NO_HDR_VER;
    if (!p.window.empty() &&
        isal_inflate_set_dict(s, const_cast<uint8_t*>(p.window.data()), static_cast<uint32_t>(p.window.size())) !=
            COMP_OK)
        return false;
    // Set after isal_inflate_init, which zeroes both; the trailer's values cover the whole member,
    // not just the part decoded from here.
    s->crc = p.crc;
    s->total_out = p.isize;
    const int skip = static_cast<int>(p.bit % 8);
    // Deflate fills bytes from the low bit: for bit 83, byte 10 is shifted right by 3, its upper 5
    // bits are buffered, and input goes on at byte 11.
    s->read_in = skip ? uint64_t{first_byte} >> skip : 0;
    s->read_in_length = skip ? 8 - skip : 0;
    return true;
}

bool resume_at(inflate_state* s, const GzipPoint& p, Input& in) {
    uint8_t first = 0;
    if (p.bit % 8 != 0 && !in.read_at(p.bit / 8, &first, 1)) return false;
    if (!resume_inflate(s, p, first)) return false;
    in.seek(resume_offset(p));
    return true;
}

bool confirm_point(inflate_state* s, Input& in, const GzipPoint& p, const GzipPoint* next, uint64_t* decoded) {
    if (!resume_at(s, p, in)) return false;
    const int64_t stop = next ? next->out : INT64_MAX;
    constexpr size_t kScratch = size_t{1} << 18;
    const std::unique_ptr<uint8_t[]> scratch(new uint8_t[kScratch]);
    int64_t out = p.out;
    while (out < stop && s->block_state != ISAL_BLOCK_FINISH) {
        const bool input = in.fill();
        if (!input && in.failed()) return false;
        // At the end of input the inflater is still called, as it may hold buffered bits or
        // output.
        s->next_in = input ? const_cast<uint8_t*>(in.data()) : nullptr;
        s->avail_in = input ? static_cast<uint32_t>(std::min<size_t>(in.avail(), UINT32_MAX)) : 0;
        s->next_out = scratch.get();
        // Stopped exactly at next's output, where its CRC applies.
        s->avail_out = static_cast<uint32_t>(std::min<int64_t>(kScratch, stop - out));
        const int r = isal_inflate(s);
        const size_t made = static_cast<size_t>(s->next_out - scratch.get());
        const size_t used = input ? in.avail() - s->avail_in : 0;
        in.consume(used);
        out += static_cast<int64_t>(made);
        *decoded += made;
        // Damage, a wrong check in the trailer, the data cut short, or an
        // inflater that neither takes nor gives anything.
        if (r < 0 || (made == 0 && used == 0 && s->block_state != ISAL_BLOCK_FINISH)) return false;
    }
    // The member may finish before stop, so the output position is compared as well.
    return next ? out == stop && s->crc == next->crc : s->block_state == ISAL_BLOCK_FINISH;
}

}  // namespace zio
