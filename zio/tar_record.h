// What a tar header record looks like, as far as the decoders need to know.
//
// The decoded stream is a tar archive, and the reader that lists it walks
// from one 512-byte header record to the next, passing over the members'
// data. A header scan (see Codec::scan_start) decodes ahead of that reader
// and keeps only the records that carry a tar mark, and where a unit's
// trailing zeros begin (the archive's end), so that the reader moves on
// from header to header without the bytes between them being handed out,
// or decoded at all where a format allows. A header without a mark, which
// the catalogue also accepts, is not kept: the reader then falls back to
// decoding the ordinary way. zsniff() takes a file whose first record
// carries the mark as a plain archive.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zio {

// Whether a 512-byte record carries the mark of an accepted tar header:
// the magic at offset 257 that the catalogue accepts.
inline bool tar_mark(const uint8_t* head, size_t n) {
    return n >= 265 && (std::memcmp(head + 257, "ustar  ", 8) == 0 || std::memcmp(head + 257, "GNUtar ", 8) == 0);
}

// Whether a 512-byte record is all zeros, as the end of an archive is.
inline bool zero_record(const uint8_t* r) { return r[0] == 0 && std::memcmp(r, r + 1, 511) == 0; }

}  // namespace zio
