// A deflate stream resumed at a block start from what an index keeps of
// it (the bit offset, the 32 KiB before it, the member's CRC and length so
// far), through ISA-L's public interface only: the inflater initialised,
// the window set as its dictionary, the bits of the first byte given as
// its buffered input, and the member's running check carried on, so that
// the trailer after the deflate data is still verified.
//
// A point read from an index is confirmed by the archive before its bytes
// are used: decoded from it, the output must come to the running CRC of a
// later point at least a window further on (or to the member's trailer),
// so that every byte of its window that a later decoding may refer to has
// been checked.
#pragma once
#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <vector>

#include "zio/index_file.h"
#include "zio/input.h"

namespace zio {

// Sets up s to decode from p. Its input must then start at the file
// offset resume_offset(p); first_byte is the byte at p.bit / 8 (unused
// when the point lies on a byte boundary). False when the inflater
// refuses the window.
bool resume_inflate(inflate_state* s, const GzipPoint& p, uint8_t first_byte);
int64_t resume_offset(const GzipPoint& p);

// Sets up s at p, reading the byte it needs and moving in to where the
// inflater's input starts; false when that byte can't be read or the
// window is refused.
bool resume_at(inflate_state* s, const GzipPoint& p, Input& in);

// Whether the archive confirms p: decoded from it with s and in, its output
// reaches `next` (a later point of the same member, at least a window on)
// with next's CRC, or, without one, ends in the member's trailer, which
// the inflater checks. *decoded counts the bytes it decoded. s and in are
// left anywhere.
bool confirm_point(inflate_state* s, Input& in, const GzipPoint& p, const GzipPoint* next, uint64_t* decoded);

}  // namespace zio
