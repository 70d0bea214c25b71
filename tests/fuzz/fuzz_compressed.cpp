// Fuzz target: arbitrary bytes as a compressed archive. The first byte
// picks the format, whose magic is put before the rest, so that every
// input reaches a decoder. The whole program reads the catalogue; then the
// last and the first member are extracted (a seek forward, then one back
// to an access point) when they are small, in a scratch directory. The
// parallel decoders run with four workers and tiny chunks. Must
// never crash, hang or run into undefined behaviour.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/quendle.h"
#include "app/state.h"
#include "fuzz_support.h"
#include "host/headless.h"
#include "zio/parallel.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kF4 = 0x3E00, kHome = 0x4700, kEnd = 0x4F00, kEsc = 0x011B;
constexpr uint32_t kSmall = 64 * 1024;

const std::string kMagic[] = {
    std::string("\x1F\x8B\x08", 3),
    std::string("BZh9\x31\x41\x59\x26\x53\x59", 10),
    std::string("\xFD" "7zXZ\0", 6),
    std::string("\x28\xB5\x2F\xFD", 4),
};

struct Scratch {
    std::string root, work;
    Scratch() {
        // TMPDIR on a memory file system keeps the runs off the disk.
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quendle-fuzz-XXXXXX";
        root = mkdtemp(tmpl.data());
        work = root + "/work";
        fs::create_directory(work);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The main screen's function-key bar is drawn.
bool main_screen() { return screen_char(0, 24) == '1' && screen_char(1, 24) == 'H'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    if (size == 0) return 0;
    const std::string& magic = kMagic[data[0] % 4];
    // The parallel passes with small bounds, so that inputs of a few KiB
    // reach them: chunks of 64 to 512 bytes, four workers (the least the
    // pass over one gzip member starts with) or two, the budget of one
    // block or the machine's.
    zio::Parallel p = zio::parallel_defaults();
    p.workers = (data[0] & 0x10) ? 2 : 4;
    p.chunk = size_t{64} << ((data[0] >> 2) & 3);
    if (data[0] & 0x20) p.budget = size_t{1} << 20;
    zio::set_parallel_settings(p);
    const int fd = archive_fd();
    if (ftruncate(fd, 0) != 0) std::abort();
    write_all(fd, reinterpret_cast<const uint8_t*>(magic.data()), magic.size(), 0);
    write_all(fd, data + 1, size - 1, magic.size());
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    HeadlessHost host;
    bool planned = false;
    host.on_wait = [&] {
        if (planned || !main_screen() || files < 1) return;
        planned = true;
        host.keys.clear();
        if (finfo[files - 1].size <= kSmall) host.keys.insert(host.keys.end(), {kEnd, kF4});
        if (finfo[0].size <= kSmall) host.keys.insert(host.keys.end(), {kHome, kF4});
        host.keys.push_back(kEsc);
    };
    // Members are extracted in the scratch directory; the fuzzer's own
    // paths may be relative to the directory it was started in.
    const fs::path old = fs::current_path();
    fs::current_path(scratch.work);
    const int status = headless_run(host, {path});
    // The run's streams closed now, their worker threads ended: nothing of
    // this input lives on into the next one (or into a leak check).
    quendle_reset();
    fs::current_path(old);
    if (status != 0 && status != 1) std::abort();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(scratch.work, ec)) fs::remove_all(e.path(), ec);
    return 0;
}
