// The decoded stream's state, shared by its three parts: the reading and
// restarting (zstream.cpp), the index's serving and checking
// (zstream_index.cpp) and the read-ahead's hook-up (zstream_ahead.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zio/codec.h"
#include "zio/index_tracker.h"
#include "zio/readahead.h"
#include "zio/zstream.h"

namespace zio::stream {

constexpr size_t kCache = 64 * 1024;
// The worker decodes ahead only for a reader that takes most of what is
// decoded (a copy), judged over this much decoding: a reader that only
// picks headers out of the bytes (the catalogue's) gains nothing by it.
// Settings with a chunk size judge over that much instead, so that tests
// reach the worker on small files.
constexpr uint64_t kAheadJudged = 1 << 20;

}  // namespace zio::stream

struct ZStream {
    std::unique_ptr<zio::Codec> codec;
    std::unique_ptr<uint8_t[]> buf;
    int64_t buf_pos = 0;   // output position of buf[0]
    size_t buf_len = 0;
    int64_t pos = 0;       // logical position
    int64_t next_out = 0;  // output position of the decoder's next byte
    bool live = false;     // the decoder can go on from next_out
    bool ended = false;    // the data ends at limit
    bool broken = false;   // damage at limit
    int64_t limit = 0;
    bool scan_tried = false;  // the first read decides on a header scan, if at 0
    bool scanning = false;    // next_out: what the scan has served so far
    bool error = false, eof = false;
    bool stopped = false;  // the hook asked to stop; nothing is lost
    uint64_t decoded = 0;
    uint64_t scanned = 0;
    // The archive's index (null when off or unusable): looked up at the
    // first read; served from while it answers, else the reading is
    // recorded and saved once the catalogue's pass is over.
    std::unique_ptr<zio::IndexTracker> index;
    bool index_started = false;
    bool index_done = false;  // the pass is over: nothing more recorded
    bool serve = false;       // records come from the index
    bool guarding = false;    // decoding a header to check it: never served
    int64_t confirmed = -1;   // the data position whose header was checked
    uint64_t served = 0;
    bool refused = false;     // the last read met a header the archive denies
    ZHook hook;
    // Decoding ahead of the reader on a worker (zio/readahead.h), made at
    // the first forward decoding; none when there are no workers.
    std::unique_ptr<zio::ReadAhead> ahead;
    bool ahead_tried = false;
    uint64_t dropped = 0;  // bytes decoded ahead and thrown away at a seek
    uint64_t taken = 0;    // bytes the reads returned
    uint64_t judged_decoded = 0, judged_taken = 0;  // the counts when last judged
    uint64_t judged_over = zio::stream::kAheadJudged;
    int64_t gain = 0;  // the codec's restart_gain(), asked while the reader holds it
};

namespace zio::stream {

// zstream.cpp: copies n bytes from pos on, positioning the buffer as it
// goes; sets eof or error when it comes back short.
size_t read_decoded(ZStream* z, uint8_t* out, size_t n);

// zstream_index.cpp
// Before the first read: the archive's index looked up.
void start_index(ZStream* z);
// The catalogue's pass is over: its index saved when the pass was complete.
void end_pass(ZStream* z);
// While the index serves, what it makes of want: the buffer holds it (a
// record served), it cannot be had (the end or damage the index tells, a
// header the archive denies, a stop), or it is decoded the ordinary way.
enum class FromIndex { held, missed, decode };
FromIndex serve_from_index(ZStream* z, int64_t want);
// After a restart: an index whose access points the archive refused is
// removed (this run goes on without them), so that the next open makes
// a new one.
void after_restart(ZStream* z);

// zstream_ahead.cpp
bool ahead_feeds(ZStream* z);
void ahead_stop(ZStream* z);
bool ahead_reaches(ZStream* z, int64_t want);

}  // namespace zio::stream
