// The decoded stream: a buffer of decoded bytes at the logical position,
// moved by decoding forward or by restarting the format's decoder at an
// access point. The index's part is in zstream_index.cpp, the read-ahead's
// in zstream_ahead.cpp.
#include "zio/zstream.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "zio/parallel.h"
#include "zio/tar_record.h"
#include "zio/zstream_state.h"

using zio::Status;
using zio::tar_mark;
using namespace zio::stream;

namespace {

zio::IndexFormat index_format(ZFormat f) {
    switch (f) {
    case ZFormat::gzip: return zio::IndexFormat::gzip;
    case ZFormat::bzip2: return zio::IndexFormat::bzip2;
    case ZFormat::xz: return zio::IndexFormat::xz;
    default: return zio::IndexFormat::zstd;
    }
}

}  // namespace

ZFormat zsniff(const uint8_t* h, size_t n) {
    if (tar_mark(h, n)) return ZFormat::none;
    if (n >= 3 && h[0] == 0x1F && h[1] == 0x8B && h[2] == 8) return ZFormat::gzip;
    if (n >= 6 && std::memcmp(h, "\xFD" "7zXZ\0", 6) == 0) return ZFormat::xz;
    if (n >= 4 && h[0] == 0x28 && h[1] == 0xB5 && h[2] == 0x2F && h[3] == 0xFD) return ZFormat::zstd;
    // A zstd file may begin with skippable frames (magic 0x184D2A50 to 5F).
    if (n >= 8 && (h[0] & 0xF0) == 0x50 && h[1] == 0x2A && h[2] == 0x4D && h[3] == 0x18) return ZFormat::zstd;
    if (n >= 10 && h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9' &&
        (std::memcmp(h + 4, "\x31\x41\x59\x26\x53\x59", 6) == 0 ||
         std::memcmp(h + 4, "\x17\x72\x45\x38\x50\x90", 6) == 0))
        return ZFormat::bzip2;
    return ZFormat::none;
}

ZStream* zopen(int fd, ZFormat format, ZHook hook) {
    std::unique_ptr<zio::Codec> codec;
    try {
        switch (format) {
        case ZFormat::gzip: codec = zio::make_gzip(fd); break;
        case ZFormat::bzip2: codec = zio::make_bzip2(fd); break;
        case ZFormat::xz: codec = zio::make_xz(fd); break;
        case ZFormat::zstd: codec = zio::make_zstd(fd); break;
        case ZFormat::none: return nullptr;
        }
        if (!codec) return nullptr;
        codec->set_hook(hook);
        auto* z = new ZStream;
        z->codec = std::move(codec);
        z->hook = hook;
        z->gain = z->codec->restart_gain();
        if (const size_t chunk = zio::parallel_settings().chunk) z->judged_over = chunk;
        z->buf.reset(new uint8_t[kCache]);
        z->index = zio::IndexTracker::open(fd, index_format(format));
        return z;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

bool poll(const ZStream* z) { return z->hook.poll && z->hook.poll(z->hook.ctx); }

// Decodes the next chunk into the buffer, or takes the one the worker
// decoded there. False when nothing more can be had at next_out (the end,
// damage, or no memory to restart).
bool decode_chunk(ZStream* z) {
    if (!z->live) return false;
    size_t got = 0;
    Status s = Status::ok;
    auto take = zio::ReadAhead::Take::none;
    if (ahead_feeds(z)) {
        zio::ReadAhead::Chunk c{std::move(z->buf)};
        take = z->ahead->take(&c, z->hook);
        z->buf = std::move(c.buf);
        if (take == zio::ReadAhead::Take::stopped) {
            z->stopped = true;
            return false;
        }
        got = c.len;
        s = c.status;
    }
    if (take == zio::ReadAhead::Take::none) {
        try {
            s = z->codec->decode(z->buf.get(), kCache, &got);
        } catch (const std::bad_alloc&) {
            s = Status::error;
        }
    }
    z->buf_pos = z->next_out;
    z->buf_len = got;
    z->next_out += static_cast<int64_t>(got);
    z->decoded += got;
    if (s == Status::ok && got == 0) s = Status::error;  // a decoder that makes no progress
    if (s == Status::stopped) {
        z->stopped = true;
        return false;
    }
    if (s != Status::ok) {
        z->live = false;
        // A second pass that stops earlier than the first moves the limit
        // back, so that a restart never hopes to get past it again.
        if ((!z->ended && !z->broken) || z->next_out < z->limit) {
            z->ended = s == Status::end;
            z->broken = s == Status::error;
            z->limit = z->next_out;
        }
    }
    if (poll(z)) {
        z->stopped = true;
        return got > 0;
    }
    return got > 0 || s == Status::ok;
}

// Makes the buffer hold z->pos, decoding forward or from an access point.
// False when pos lies at or past the end of what can be decoded.
bool position(ZStream* z) {
    const int64_t want = z->pos;
    if (z->serve && !z->guarding) {
        const FromIndex s = serve_from_index(z, want);
        if (s != FromIndex::decode) return s == FromIndex::held;
    }
    if (!z->scan_tried) {
        // Only a pass from the start can be a header scan.
        z->scan_tried = true;
        try {
            z->scanning = want == 0 && !z->serve && z->codec->scan_start();
        } catch (const std::bad_alloc&) {
            z->scanning = false;
        }
        if (z->index) z->index->pass_begun();
    }
    while (z->scanning) {
        if (want >= z->buf_pos && want < z->buf_pos + static_cast<int64_t>(z->buf_len)) return true;
        int64_t limit = 0;
        const auto s = want < z->next_out ? zio::Codec::Scan::fallback
                                          : z->codec->scan_record(want, z->buf.get(), &limit);
        if (s == zio::Codec::Scan::wait) {
            if (z->codec->poll()) {
                z->stopped = true;
                return false;
            }
            continue;
        }
        if (s == zio::Codec::Scan::record) {
            z->buf_pos = want;
            z->buf_len = 512;
            z->next_out = want + 512;
            ++z->scanned;
            return true;
        }
        z->scanning = false;
        z->codec->scan_stop();
        z->buf_len = 0;
        z->live = false;
        if (s != zio::Codec::Scan::fallback) {
            z->ended = s == zio::Codec::Scan::end;
            z->broken = s == zio::Codec::Scan::broken;
            z->limit = limit;
            return false;
        }
    }
    for (;;) {
        if (want >= z->buf_pos && want < z->buf_pos + static_cast<int64_t>(z->buf_len)) return true;
        if (z->stopped) return false;
        if ((z->ended || z->broken) && want >= z->limit) return false;
        const bool ahead = ahead_reaches(z, want);
        const bool behind = !ahead && want < z->next_out;
        const int64_t point = ahead ? 0 : z->codec->point_before(want);
        if (!ahead && (!z->live || behind || point > z->next_out + z->codec->restart_gain())) {
            int64_t at;
            try {
                at = z->codec->restart(want);
            } catch (const std::bad_alloc&) {
                at = -1;
            }
            if (at < 0) {
                z->live = false;
                z->buf_len = 0;
                zincomplete(z);  // no memory to restart: the reading is not whole
                return false;
            }
            after_restart(z);
            z->next_out = at;
            z->buf_len = 0;
            z->live = true;
        }
        const bool more = decode_chunk(z);
        // A stop ends the read at once, even when the chunk holds the
        // position: the read comes back short, and the next one uses it.
        if (z->stopped) return false;
        if (!more) {
            if (want >= z->buf_pos && want < z->buf_pos + static_cast<int64_t>(z->buf_len)) return true;
            if (!z->ended && !z->broken) return false;  // no memory to restart
            if (want < z->limit) continue;  // a restart reaches it
            return false;
        }
    }
}

}  // namespace

size_t zread(ZStream* z, void* dst, size_t n) {
    auto* out = static_cast<uint8_t*>(dst);
    z->stopped = false;
    z->refused = false;
    if (!z->index_started) start_index(z);
    const int64_t at = z->pos;
    const bool record = n == 512 && at % 512 == 0;
    if (!record) end_pass(z);
    const size_t got = read_decoded(z, out, n);
    if (z->index && !z->serve && !z->index_done) {
        auto& r = z->index->recorder();
        if (z->stopped) r.stopped();
        else if (record && got == 512) r.read_record(at, out);
        else if (z->eof || z->error) r.data_ended(z->error, z->limit);
        else r.moved();
    }
    return got;
}

namespace zio::stream {

size_t read_decoded(ZStream* z, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (!position(z)) {
            if (z->stopped) break;
            if (z->broken && z->pos >= z->limit) z->error = true;
            else if (z->ended && z->pos >= z->limit) z->eof = true;
            else z->error = true;
            break;
        }
        const size_t off = static_cast<size_t>(z->pos - z->buf_pos);
        const size_t k = std::min(n - got, z->buf_len - off);
        std::memcpy(out + got, z->buf.get() + off, k);
        got += k;
        z->pos += static_cast<int64_t>(k);
    }
    z->taken += got;
    return got;
}

}  // namespace zio::stream

int zseek(ZStream* z, int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = z->pos;
    } else if (whence == SEEK_END) {
        // The length is known once the decoder has met the end.
        z->stopped = false;
        while (!z->ended && !z->broken) {
            z->pos = z->next_out;
            if (!position(z)) break;
        }
        if (!z->ended && !z->broken) return -1;
        base = z->limit;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    // The catalogue only moves forward; a move back starts the members' reads.
    if (base + offset < z->pos) end_pass(z);
    else if (z->index && !z->index_done && base + offset != z->pos) z->index->recorder().moved();
    z->pos = base + offset;
    z->eof = false;
    z->stopped = false;
    return 0;
}

int64_t ztell(const ZStream* z) { return z->pos; }
bool zerror(const ZStream* z) { return z->error; }
bool zeof(const ZStream* z) { return z->eof; }
bool zstopped(const ZStream* z) { return z->stopped; }
bool zrefused(const ZStream* z) { return z->refused; }
void zincomplete(ZStream* z) {
    if (z->index && !z->index_done) z->index->recorder().stopped();
}
void zclose(ZStream* z) {
    end_pass(z);
    delete z;
}

ZStats zstats(const ZStream* z) {
    const uint64_t ahead = z->dropped + (z->ahead ? z->ahead->queued() : 0);
    if (z->ahead && z->ahead->running()) {
        // The worker holds the codec: what it told last.
        const auto t = z->ahead->told();
        return ZStats{z->decoded + t.scan_decoded, t.point_memory, t.point_count, z->scanned,
                      z->served, ahead, z->codec->ahead_decoded()};
    }
    return ZStats{z->decoded + z->codec->scan_decoded(), z->codec->point_memory(), z->codec->point_count(),
                  z->scanned, z->served, ahead, z->codec->ahead_decoded()};
}
