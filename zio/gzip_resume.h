// A deflate stream resumed at a block start from what an index keeps of
// it (the bit offset, the 32 KiB before it, the member's CRC and length so
// far), through ISA-L's public interface only: the inflater initialised,
// the window set as its dictionary, the bits of the first byte given as
// its buffered input, and the member's running check carried on, so that
// the trailer after the deflate data is still verified.
#pragma once
#include <isa-l/igzip_lib.h>

#include <cstdint>

#include "zio/index_file.h"

namespace zio {

// Sets up s to decode from p. Its input must then start at the file
// offset resume_offset(p); first_byte is the byte at p.bit / 8 (unused
// when the point lies on a byte boundary). False when the inflater
// refuses the window.
bool resume_inflate(inflate_state* s, const GzipPoint& p, uint8_t first_byte);
int64_t resume_offset(const GzipPoint& p);

}  // namespace zio
