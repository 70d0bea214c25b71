// Fuzz target: arbitrary bytes as an index file that carries a valid keyed
// hash, so that every run reaches the checks behind it. The first byte
// picks the archive's format (bits 0-1) and what the rest is (bit 2): a
// body, sealed here (with the envelope and the tag, its tail of
// rest.size() * (bits 3-7) / 31 bytes stored as it is, the part before it
// compressed); or a whole file but its tag, which is made here. An index
// that passes must read back as the same body, and so must that body
// sealed again with all of it compressed or all stored; nothing may crash,
// hang, allocate without bound or run into undefined behaviour.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zio/index_file.h"

namespace {

const zio::Secret kSecret = [] {
    zio::Secret s;
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 37 + 1);
    return s;
}();

// The archive the seeds were made for: 10 000 000 bytes, hash A0 A1 ... AF.
const zio::ContentKey kKey = [] {
    zio::ContentKey k;
    k.size = 10'000'000;
    for (size_t i = 0; i < k.hash.size(); ++i) k.hash[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto format = static_cast<zio::IndexFormat>((data[0] & 3) + 1);
    std::span<const uint8_t> rest(data + 1, size - 1);
    std::vector<uint8_t> file;
    if (data[0] & 4) {
        file.assign(rest.begin(), rest.end());
        auto tag = zio::index_tag(file, kSecret);
        file.insert(file.end(), tag.begin(), tag.end());
    } else {
        file = zio::seal_index_body(rest, kSecret, rest.size() * (data[0] >> 3) / 31);
    }
    auto index = zio::decode_index(file, kKey, format, kSecret);
    if (!index) return 0;
    std::vector<uint8_t> body = zio::index_body(*index);
    if (!(data[0] & 4) && !std::equal(body.begin(), body.end(), rest.begin(), rest.end())) std::abort();
    // Sealed again, it reads back the same.
    for (size_t stored : {size_t{0}, body.size()}) {
        auto again = zio::decode_index(zio::seal_index_body(body, kSecret, stored), kKey, format, kSecret);
        if (!again || zio::index_body(*again) != body) std::abort();
    }
    return 0;
}
