#include "zio/gzip_resume.h"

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
    s->crc = p.crc;
    s->total_out = p.isize;
    const int skip = static_cast<int>(p.bit % 8);
    s->read_in = skip ? uint64_t{first_byte} >> skip : 0;
    s->read_in_length = skip ? 8 - skip : 0;
    return true;
}

}  // namespace zio
