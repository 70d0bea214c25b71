// The decoded stream's archive index: looked up before the first read,
// served from while it answers (each header it serves checked against the
// decoding before the bytes after it are used), and saved at the end of
// the catalogue's pass when it was recorded.
#include "zio/zstream_state.h"

namespace zio::stream {

namespace {

// Before bytes past a served record are used (a member's data): the header
// record before them, as the archive decodes it, must be the one the index
// served. A mismatch is damage.
bool confirm_header(ZStream* z, int64_t data_at) {
    if (data_at == z->confirmed || !z->index->header_before(data_at)) return true;
    uint8_t head[512];
    z->guarding = true;
    z->pos = data_at - 512;
    const size_t got = read_decoded(z, head, sizeof head);
    z->guarding = false;
    z->pos = data_at;
    if (z->stopped) return false;
    if (got != sizeof head || !z->index->confirm(data_at, head)) {
        z->serve = z->index->serving();
        z->error = true;
        z->refused = true;
        return false;
    }
    z->confirmed = data_at;
    return true;
}

}  // namespace

FromIndex serve_from_index(ZStream* z, int64_t want) {
    if (want >= z->buf_pos && want < z->buf_pos + static_cast<int64_t>(z->buf_len)) return FromIndex::held;
    int64_t limit = 0;
    const zio::Served s = z->index->record_at(want, z->buf.get(), &limit);
    if (s == zio::Served::record) {
        // The decoder, wherever it was, is no longer at the buffer's end.
        ahead_stop(z);
        z->buf_pos = want;
        z->buf_len = 512;
        z->live = false;
        ++z->served;
        return FromIndex::held;
    }
    // Decoded the ordinary way, once the header before it is confirmed.
    if (s == zio::Served::unknown) return confirm_header(z, want) ? FromIndex::decode : FromIndex::missed;
    z->ended = s == zio::Served::end;
    z->broken = s == zio::Served::broken;
    z->limit = limit;
    return FromIndex::missed;
}

void after_restart(ZStream* z) {
    if (z->codec->points_refused() && z->index) z->index->forget();
}

// Before the first read: the archive's key hashed (the screen kept drawn,
// an Esc meaning no index for this run) and its index looked up.
void start_index(ZStream* z) {
    z->index_started = true;
    if (!z->index) return;
    try {
        const zio::Lookup l = z->index->start([z] { return z->codec->poll(); });
        z->serve = l == zio::Lookup::found;
        if (z->serve) z->codec->import_points(*z->index->index());
        if (l == zio::Lookup::stopped) z->index.reset();
        else if (auto feed = z->index->key_feed()) z->codec->set_key_feed(std::move(feed));
    } catch (const std::bad_alloc&) {
        z->index.reset();
    }
}

// The catalogue's pass is over (the reader went back, or read something
// else than a record): its index is saved when the pass was complete.
void end_pass(ZStream* z) {
    if (z->index_done) return;
    z->index_done = true;
    if (!z->index || z->serve) return;
    // The codec is this thread's while its points are read: a worker that
    // decodes ahead (a catalogue of empty members takes all it decodes)
    // waits meanwhile.
    const bool ahead = z->ahead && z->ahead->running();
    if (ahead) z->ahead->pause();
    try {
        z->index->finish(static_cast<int64_t>(z->decoded + z->codec->scan_decoded()),
                         [z](zio::Index& ix) { z->codec->export_points(ix); });
    } catch (const std::bad_alloc&) {
    }
    if (ahead) z->ahead->resume();
}

}  // namespace zio::stream
