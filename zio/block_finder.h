// Candidate deflate block starts in compressed data of unknown position:
// where a non-final dynamic block's header is valid, or where a non-final
// stored block's LEN and NLEN agree after zero bits. A candidate is only a
// guess: the caller confirms it by decoding on from it, and uses what it
// decoded only once the data before ended exactly there.
#pragma once
#include <cstdint>

#include "zio/inflate_markers.h"

namespace zio::inflate {

struct Candidate {
    uint64_t key = 0;     // as Options::start_key
    bool stored = false;  // as Options::start_stored
};

// The first candidate with its key in [from, to); false when there is none.
bool find_candidate(const Source& src, uint64_t from, uint64_t to, Inflater& inf, Candidate* found);

// Decodes (with o, but for its start) from the first candidate in [from,
// to) whose decoding does not break; each that breaks, the next after it.
// End::error when none is left; *tries counts the candidates decoded from.
Result decode_from_candidate(const Source& src, uint64_t from, uint64_t to, Inflater& inf, Options o, Output* out,
                             Candidate* used, unsigned* tries = nullptr);

}  // namespace zio::inflate
