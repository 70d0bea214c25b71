// The decoded stream's read-ahead hook-up: when a worker decodes ahead of
// the reader, and what becomes of its chunks when the reader moves.
#include "zio/parallel.h"
#include "zio/zstream_state.h"

namespace zio::stream {

// Whether the next chunk comes from the worker: it holds the codec or
// chunks it decoded, or it can be set going from next_out now.
bool ahead_feeds(ZStream* z) {
    if (z->ahead && z->ahead->holds()) return true;
    const uint64_t decoded = z->decoded - z->judged_decoded, taken = z->taken - z->judged_taken;
    if (decoded < z->judged_over) return false;
    z->judged_decoded = z->decoded;
    z->judged_taken = z->taken;
    if (taken < decoded / 2) {
        z->codec->decode_ahead(false);
        return false;
    }
    z->codec->decode_ahead(true);
    if (z->ahead) return z->ahead->resume();
    if (z->ahead_tried) return false;
    z->ahead_tried = true;
    if (zio::parallel_settings().workers == 0) return false;
    try {
        z->ahead = std::make_unique<zio::ReadAhead>(z->codec.get(), z->hook, kCache);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (z->ahead->resume()) return true;
    z->ahead.reset();
    return false;
}

// Stops the worker and throws away what it decoded: the codec is the
// reader's again, to be restarted (the buffer holds a record the index
// served, or the decoding has ended).
void ahead_stop(ZStream* z) {
    if (!z->ahead || !z->ahead->holds()) return;
    z->ahead->pause();
    z->dropped += z->ahead->drop();
}

// While the worker decodes ahead: true when want is reached by taking its
// chunks on, which is when a restart could not spare more than the gain.
// Otherwise the worker is stopped and what it decoded thrown away, and the
// codec is the reader's again, next_out where the worker left it.
bool ahead_reaches(ZStream* z, int64_t want) {
    if (!z->ahead || !z->ahead->holds()) return false;
    if (!z->live) {
        ahead_stop(z);
        return false;
    }
    const int64_t gain = z->gain;
    if (want >= z->next_out && want < z->next_out + static_cast<int64_t>(z->ahead->queued()) + gain) return true;
    z->ahead->pause();
    const int64_t frontier = z->next_out + static_cast<int64_t>(z->ahead->queued());
    if (want >= z->next_out && z->codec->point_before(want) <= frontier + gain) return z->ahead->resume();
    z->dropped += z->ahead->drop();
    z->next_out = frontier;
    z->buf_len = 0;
    return false;
}

}  // namespace zio::stream
