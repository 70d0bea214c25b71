// Test support: hostile compressed archives (long runs of zeros behind a
// claim, made from copies of one small stream) and the reads a process
// has made.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>

#include "support/support.h"
#include "support/zlib_support.h"

namespace qt {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// Bytes read by this process so far (every thread), and read calls.
struct ReadCount {
    uint64_t bytes = 0, calls = 0;
    static ReadCount now() {
        ReadCount c;
        std::ifstream in("/proc/self/io");
        std::string key;
        uint64_t v;
        while (in >> key >> v) {
            if (key == "rchar:") c.bytes = v;
            if (key == "syscr:") c.calls = v;
        }
        return c;
    }
};

enum class Kind { gzip, bzip2, zstd };

inline const char* tool(Kind k) { return k == Kind::gzip ? "gzip" : k == Kind::bzip2 ? "bzip2" : "zstd -q"; }

// data compressed by the system's tool, as one stream.
inline std::string compressed(Kind k, const std::string& data) {
    write_file("c.in", data);
    shell(std::string(tool(k)) + " -c c.in > c.z");
    return read_file("c.z");
}

// n zero bytes, n a multiple of 64 MiB, as streams that decode one after
// another: copies of one stream of 64 MiB (or of 16 MiB runs for gzip).
inline std::string zeros(Kind k, uint64_t n) {
    if (k == Kind::gzip) return gzip_of_zeros(n / (16 * kMiB), 16 * kMiB);
    shell(std::string("head -c 64M /dev/zero | ") + tool(k) + " -1 -c > c.z");
    const std::string one = read_file("c.z");
    std::string s;
    for (uint64_t i = 0; i < n / (64 * kMiB); ++i) s += one;
    return s;
}

// a.txt, then a header of the given type claiming `claim` bytes of zeros,
// which follow, then b.txt and the end.
inline std::string claim_archive(Kind k, char type, const std::string& name, uint64_t claim) {
    return compressed(k, tar_member("a.txt", "first") + tar_header(name, claim, 946684800, type)) +
           zeros(k, claim) + compressed(k, tar_member("b.txt", "second") + tar_end());
}

}  // namespace qt
