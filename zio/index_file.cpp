#include "zio/index_file.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace zio {

namespace {

constexpr uint8_t kMagic[8] = {'Q', 'N', 'D', 'L', 'I', 'D', 'X', '\n'};
// Magic, version, body size, the size of the body's tail stored as it is.
constexpr size_t kEnvelope = sizeof kMagic + 4 + 8 + 8;
constexpr size_t kTag = SHA256_DIGEST_SIZE;
constexpr int kLevel = 1;
// The window the body is compressed with, and the most a reader allows.
constexpr int kWindowLog = 20;
// Output is made room for in steps as it comes, so that a stated size
// costs nothing that the frame does not decode to.
constexpr size_t kInflateStep = size_t{1} << 20;
// A limit on offsets, far above any archive, that keeps sums in range.
constexpr uint64_t kOffsetLimit = uint64_t{1} << 56;
// Sizes of the fields of one record or point in a body.
constexpr size_t kRecordSize = 8 + kIndexRecord;
constexpr size_t kGzipFixed = 8 + 8 + 4 + 4 + 2;
constexpr size_t kBzip2Size = 8 + 8 + 4 + 1;
constexpr size_t kBlockSize = 8 + 8 + 1;

void put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

void put_at(uint8_t* at, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(x >> (8 * i));
}

// Reads a body front to back; any read past its end sets bad and
// yields 0, so that the checks after it fail.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    uint64_t get(int bytes) {
        if (left() < static_cast<size_t>(bytes)) {
            bad_ = true;
            pos_ = b_.size();
            return 0;
        }
        uint64_t x = 0;
        for (int i = 0; i < bytes; ++i) x |= uint64_t{b_[pos_ + i]} << (8 * i);
        pos_ += bytes;
        return x;
    }
    const uint8_t* take(size_t n) {
        if (left() < n) {
            bad_ = true;
            pos_ = b_.size();
            return nullptr;
        }
        const uint8_t* p = b_.data() + pos_;
        pos_ += n;
        return p;
    }
    size_t left() const { return b_.size() - pos_; }
    bool bad() const { return bad_; }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
    bool bad_ = false;
};

template <class P>
void halve(std::vector<P>& v) {
    size_t w = 0;
    for (size_t r = 1; r < v.size(); r += 2) v[w++] = std::move(v[r]);
    v.resize(w);
}

// Output offsets strictly rising, file offsets rising, each inside its
// bound.
template <class P, class In>
bool ordered(const std::vector<P>& v, int64_t decoded, uint64_t in_limit, In in_of) {
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].out < 0 || v[i].out > decoded) return false;
        if (static_cast<uint64_t>(in_of(v[i])) >= in_limit) return false;
        if (i > 0 && (v[i].out <= v[i - 1].out || in_of(v[i]) <= in_of(v[i - 1]))) return false;
    }
    return true;
}

// Reads count points of at least least bytes each (a count the body
// can't hold is refused before any memory is taken); read_one reads one
// and answers false on a field out of range.
template <class P, class ReadOne>
bool read_points(const Reader& r, uint64_t count, size_t least, std::vector<P>* v, ReadOne read_one) {
    if (count > r.left() / least) return false;
    v->resize(static_cast<size_t>(count));
    for (auto& p : *v)
        if (!read_one(p)) return false;
    return true;
}

// Decodes the one frame of packed into out, which must come to exactly
// size bytes; out keeps room for tail bytes more (bytes the file holds,
// appended after it without another copy).
bool inflate_body(std::span<const uint8_t> packed, size_t size, size_t tail, std::vector<uint8_t>* out) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!dctx || ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLog))) return false;
    ZSTD_inBuffer in{packed.data(), packed.size(), 0};
    size_t made = 0;
    for (;;) {
        // One byte of room past the stated size shows a frame that makes more.
        const size_t want = std::min(size + 1, made + kInflateStep);
        if (out->capacity() < want + tail)
            out->reserve(std::min(size + 1, std::max(want, 2 * out->capacity())) + tail);
        out->resize(want);
        ZSTD_outBuffer o{out->data(), out->size(), made};
        size_t r = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(r)) return false;
        made = o.pos;
        if (made > size) return false;
        if (r == 0) break;  // the frame is complete
        if (in.pos == in.size && o.pos < o.size) return false;  // cut short
    }
    if (made != size || in.pos != in.size) return false;
    out->resize(made);
    return true;
}

std::optional<Index> parse_body(std::span<const uint8_t> body, const ContentKey& key, IndexFormat format) {
    Reader r(body);
    Index ix;
    ix.format = static_cast<IndexFormat>(r.get(1));
    ix.key.size = r.get(8);
    const uint8_t* hash = r.take(ix.key.hash.size());
    if (r.bad() || ix.format != format) return std::nullopt;
    std::copy(hash, hash + ix.key.hash.size(), ix.key.hash.begin());
    if (!(ix.key == key) || key.size >= kOffsetLimit) return std::nullopt;

    uint64_t end = r.get(1), end_at = r.get(8), decoded = r.get(8);
    if (r.bad() || decoded >= kOffsetLimit || end_at > decoded) return std::nullopt;
    if (end != 1 && end != 2 && end != 3) return std::nullopt;
    ix.end = static_cast<IndexEnd>(end);
    ix.end_at = static_cast<int64_t>(end_at);
    ix.decoded = static_cast<int64_t>(decoded);
    if (ix.end != IndexEnd::record && ix.end_at != ix.decoded) return std::nullopt;

    uint64_t records = r.get(4);
    if (r.bad() || records > r.left() / kRecordSize) return std::nullopt;
    ix.records.resize(static_cast<size_t>(records));
    for (auto& rec : ix.records) {
        uint64_t at = r.get(8);
        if (at % kIndexRecord != 0 || at + kIndexRecord > decoded) return std::nullopt;
        if (&rec != &ix.records.front() && static_cast<int64_t>(at) <= (&rec - 1)->at) return std::nullopt;
        const uint8_t* bytes = r.take(kIndexRecord);
        if (!bytes) return std::nullopt;
        rec.at = static_cast<int64_t>(at);
        std::memcpy(rec.bytes.data(), bytes, kIndexRecord);
    }
    if (ix.end == IndexEnd::record) {
        auto it = std::lower_bound(ix.records.begin(), ix.records.end(), ix.end_at,
                                   [](const HeaderRecord& h, int64_t at) { return h.at < at; });
        if (it == ix.records.end() || it->at != ix.end_at) return std::nullopt;
    }

    uint64_t points = r.get(4);
    size_t start = body.size() - r.left();
    if (r.bad()) return std::nullopt;
    switch (format) {
    case IndexFormat::gzip:
        if (!read_points(r, points, kGzipFixed, &ix.gzip, [&](GzipPoint& p) {
                p.out = static_cast<int64_t>(r.get(8));
                p.bit = static_cast<int64_t>(r.get(8));
                p.crc = static_cast<uint32_t>(r.get(4));
                p.isize = static_cast<uint32_t>(r.get(4));
                uint64_t n = r.get(2);
                if (r.bad() || p.out < 0 || n > kIndexWindow || n > static_cast<uint64_t>(p.out)) return false;
                const uint8_t* w = r.take(static_cast<size_t>(n));
                if (!w) return false;
                p.window.assign(w, w + n);
                return true;
            }))
            return std::nullopt;
        if (!ordered(ix.gzip, ix.decoded, key.size * 8, [](const GzipPoint& p) { return p.bit; }))
            return std::nullopt;
        break;
    case IndexFormat::bzip2:
        if (!read_points(r, points, kBzip2Size, &ix.bzip2, [&](Bzip2Point& p) {
                p.out = static_cast<int64_t>(r.get(8));
                p.bit = static_cast<int64_t>(r.get(8));
                p.combined = static_cast<uint32_t>(r.get(4));
                p.level = static_cast<uint8_t>(r.get(1));
                return p.level >= 1 && p.level <= 9;
            }))
            return std::nullopt;
        if (!ordered(ix.bzip2, ix.decoded, key.size * 8, [](const Bzip2Point& p) { return p.bit; }))
            return std::nullopt;
        break;
    case IndexFormat::xz:
    case IndexFormat::zstd:
        if (!read_points(r, points, kBlockSize, &ix.blocks, [&](BlockStart& p) {
                p.out = static_cast<int64_t>(r.get(8));
                p.in = static_cast<int64_t>(r.get(8));
                p.check = static_cast<uint8_t>(r.get(1));
                return p.check <= (format == IndexFormat::xz ? 15 : 0);
            }))
            return std::nullopt;
        if (!ordered(ix.blocks, ix.decoded, key.size, [](const BlockStart& p) { return p.in; }))
            return std::nullopt;
        break;
    default:
        return std::nullopt;
    }
    if (r.bad() || r.left() != 0) return std::nullopt;
    if (body.size() - start > key.size / kPointShare) return std::nullopt;
    return ix;
}

// The part of a body before the access points: the fixed fields, the
// header records and the count of the points.
std::vector<uint8_t> body_head(const Index& ix, size_t room) {
    std::vector<uint8_t> b;
    b.reserve(64 + ix.records.size() * kRecordSize + room);
    put(b, static_cast<uint8_t>(ix.format), 1);
    put(b, ix.key.size, 8);
    b.insert(b.end(), ix.key.hash.begin(), ix.key.hash.end());
    put(b, static_cast<uint8_t>(ix.end), 1);
    put(b, static_cast<uint64_t>(ix.end_at), 8);
    put(b, static_cast<uint64_t>(ix.decoded), 8);
    put(b, ix.records.size(), 4);
    for (const auto& rec : ix.records) {
        put(b, static_cast<uint64_t>(rec.at), 8);
        b.insert(b.end(), rec.bytes.begin(), rec.bytes.end());
    }
    const size_t points = ix.format == IndexFormat::gzip    ? ix.gzip.size()
                          : ix.format == IndexFormat::bzip2 ? ix.bzip2.size()
                                                            : ix.blocks.size();
    put(b, points, 4);
    return b;
}

// Where a body's fields go: appended to a vector, or written in place
// with the windows left where they are (PieceSink).
struct VectorSink {
    std::vector<uint8_t>& v;
    void num(uint64_t x, int bytes) { put(v, x, bytes); }
    void bytes(std::span<const uint8_t> b) { v.insert(v.end(), b.begin(), b.end()); }
};

// The access points of the index's format, point_bytes() of them.
template <class Sink>
void put_points(Sink& b, const Index& ix) {
    switch (ix.format) {
    case IndexFormat::gzip:
        for (const GzipPoint& p : ix.gzip) {
            b.num(static_cast<uint64_t>(p.out), 8);
            b.num(static_cast<uint64_t>(p.bit), 8);
            b.num(p.crc, 4);
            b.num(p.isize, 4);
            b.num(p.window.size(), 2);
            b.bytes(p.window);
        }
        break;
    case IndexFormat::bzip2:
        for (const Bzip2Point& p : ix.bzip2) {
            b.num(static_cast<uint64_t>(p.out), 8);
            b.num(static_cast<uint64_t>(p.bit), 8);
            b.num(p.combined, 4);
            b.num(p.level, 1);
        }
        break;
    default:
        for (const BlockStart& p : ix.blocks) {
            b.num(static_cast<uint64_t>(p.out), 8);
            b.num(static_cast<uint64_t>(p.in), 8);
            b.num(p.check, 1);
        }
        break;
    }
}

void put_points(std::vector<uint8_t>& v, const Index& ix) {
    VectorSink sink{v};
    put_points(sink, ix);
}

// Fields written at `at` on, in runs that become pieces; a window becomes
// a piece of its own, where it lies.
struct PieceSink {
    uint8_t* at;
    std::vector<std::span<const uint8_t>>* pieces;
    uint8_t* run;  // the start of the run not yet a piece
    void num(uint64_t x, int bytes) {
        put_at(at, x, bytes);
        at += bytes;
    }
    void bytes(std::span<const uint8_t> b) {
        end_run();
        if (!b.empty()) pieces->push_back(b);
    }
    void end_run() {
        if (at > run) pieces->emplace_back(run, at);
        run = at;
    }
};

// The file of a body whose first part is packed and whose rest put_stored
// writes into a PieceSink as it is (own: at most as many bytes of its own,
// besides the spans it lends): the envelope, the frame, those bytes and the
// tag, in pieces; none when it can't be made.
template <class PutStored>
IndexPieces seal(std::span<const uint8_t> packed_part, size_t own, PutStored put_stored, const Secret& secret) {
    IndexPieces f;
    try {
        // Room for the worst-case frame, left unwritten: only the pages the
        // frame takes are touched.
        const size_t bound = ZSTD_compressBound(packed_part.size());
        f.own.reset(new uint8_t[kEnvelope + bound + own + kTag]);
        uint8_t* o = f.own.get();
        std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
        if (!cctx) return {};
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kWindowLog);
        const size_t n = ZSTD_compress2(cctx.get(), o + kEnvelope, bound, packed_part.data(), packed_part.size());
        if (ZSTD_isError(n)) return {};
        PieceSink sink{o + kEnvelope + n, &f.pieces, o};
        put_stored(sink);
        sink.end_run();
        size_t stored = 0;
        for (const auto& p : f.pieces) stored += p.size();
        stored -= kEnvelope + n;
        if (stored > kIndexBodyLimit || packed_part.size() > kIndexBodyLimit - stored) return {};
        // The envelope, its sizes known now.
        std::memcpy(o, kMagic, sizeof kMagic);
        put_at(o + sizeof kMagic, kIndexVersion, 4);
        put_at(o + sizeof kMagic + 4, packed_part.size() + stored, 8);
        put_at(o + sizeof kMagic + 12, stored, 8);
        struct hmac_sha256_ctx ctx;
        hmac_sha256_set_key(&ctx, secret.size(), secret.data());
        for (const auto& p : f.pieces) hmac_sha256_update(&ctx, p.size(), p.data());
        hmac_sha256_digest(&ctx, kTag, sink.at);
        f.pieces.emplace_back(sink.at, kTag);
        return f;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace

uint64_t point_bytes(const Index& ix) {
    uint64_t n = 0;
    for (const auto& p : ix.gzip) n += kGzipFixed + p.window.size();
    n += ix.bzip2.size() * kBzip2Size + ix.blocks.size() * kBlockSize;
    return n;
}

void thin_points(Index* ix, uint64_t bound) {
    while (point_bytes(*ix) > bound) {
        halve(ix->gzip);
        halve(ix->bzip2);
        halve(ix->blocks);
    }
}

std::vector<uint8_t> index_body(const Index& ix) {
    std::vector<uint8_t> b = body_head(ix, static_cast<size_t>(point_bytes(ix)));
    put_points(b, ix);
    return b;
}

std::array<uint8_t, 32> index_tag(std::span<const uint8_t> bytes, const Secret& secret) {
    struct hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, secret.size(), secret.data());
    hmac_sha256_update(&ctx, bytes.size(), bytes.data());
    std::array<uint8_t, 32> tag;
    hmac_sha256_digest(&ctx, tag.size(), tag.data());
    return tag;
}

std::vector<uint8_t> seal_index_body(std::span<const uint8_t> body, const Secret& secret, size_t stored) {
    if (stored > body.size()) return {};
    const std::span<const uint8_t> tail = body.last(stored);
    return seal(body.first(body.size() - stored), 0, [&](PieceSink& sink) { sink.bytes(tail); }, secret).joined();
}

std::vector<uint8_t> IndexPieces::joined() const {
    std::vector<uint8_t> file;
    size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    file.reserve(n);
    for (const auto& p : pieces) file.insert(file.end(), p.begin(), p.end());
    return file;
}

IndexPieces encode_index_pieces(Index& ix, const Secret& secret) {
    try {
        thin_points(&ix, ix.key.size / kPointShare);
        // The points, after their count, are stored as they are, the rest
        // of the body compressed; of the points, only the windows are
        // lent, not copied.
        uint64_t windows = 0;
        for (const GzipPoint& p : ix.gzip) windows += p.window.size();
        const std::vector<uint8_t> head = body_head(ix, 0);
        return seal(head, static_cast<size_t>(point_bytes(ix) - windows), [&](PieceSink& sink) { put_points(sink, ix); },
                    secret);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<uint8_t> encode_index(Index ix, const Secret& secret) { return encode_index_pieces(ix, secret).joined(); }

std::optional<Index> decode_index(std::span<const uint8_t> file, const ContentKey& key, IndexFormat format,
                                  const Secret& secret) {
    if (file.size() < kEnvelope + kTag) return std::nullopt;
    std::span<const uint8_t> sealed = file.first(file.size() - kTag);
    auto tag = index_tag(sealed, secret);
    if (!nettle_memeql_sec(tag.data(), file.data() + sealed.size(), kTag)) return std::nullopt;
    if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    Reader head(file.subspan(sizeof kMagic, kEnvelope - sizeof kMagic));
    const uint64_t version = head.get(4), size = head.get(8), stored = head.get(8);
    if (version != kIndexVersion || size > kIndexBodyLimit || stored > size) return std::nullopt;
    // The frame, then the stored tail: both exactly what the envelope states.
    const std::span<const uint8_t> rest = sealed.subspan(kEnvelope);
    if (stored > rest.size()) return std::nullopt;
    const std::span<const uint8_t> packed = rest.first(rest.size() - static_cast<size_t>(stored));
    const std::span<const uint8_t> tail = rest.last(static_cast<size_t>(stored));
    const uint64_t packed_size = size - stored;
    if (ZSTD_findFrameCompressedSize(packed.data(), packed.size()) != packed.size()) return std::nullopt;
    if (ZSTD_getFrameContentSize(packed.data(), packed.size()) != packed_size) return std::nullopt;
    try {
        std::vector<uint8_t> body;
        if (!inflate_body(packed, static_cast<size_t>(packed_size), tail.size(), &body)) return std::nullopt;
        body.insert(body.end(), tail.begin(), tail.end());
        return parse_body(body, key, format);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace zio
