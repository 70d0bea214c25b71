// Arbitrary terminal input for the key decoder: the first byte picks UTF-8
// or single-byte input, then each pair of bytes is the gap in milliseconds
// since the byte before and the byte itself. Must never crash or run into
// undefined behaviour; no word it gives is the tables' "no word", and once
// the escape delay has passed nothing is held back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    constexpr int64_t kMs = 1000000;
    constexpr int64_t kDelay = 25 * kMs;
    keys::KeyDecoder d(kDelay, (data[0] & 1) != 0);
    if (data[0] & 2) d.learn("\x1b" "A", keys::Key::Up, keys::kShift);
    int64_t when = 0;
    uint16_t k;
    for (size_t i = 1; i + 1 < size; i += 2) {
        when += data[i] * kMs;
        d.feed(data[i + 1], when);
        while (d.take(&k))
            if (k == keys::kNoWord) std::abort();
    }
    d.settle(when + kDelay);
    if (d.pending()) std::abort();
    while (d.take(&k))
        if (k == keys::kNoWord) std::abort();
    // The bytes as one key's sequence.
    const auto w = keys::from_sequence(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (w && *w == keys::kNoWord) std::abort();
    return 0;
}
