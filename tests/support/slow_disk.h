// The slow disk (slow_disk.cpp) for the programs that the terminal tests
// start while an object of this type lives.
#pragma once
#include <cstdlib>
#include <string>

namespace tt {

class SlowDisk {
public:
    // Each write to a regular file waits `us` microseconds.
    explicit SlowDisk(long us) {
#ifdef QUENDLE_SLOW_DISK
        const char* lib = QUENDLE_SLOW_DISK;  // built beside the tests
#else
        const char* lib = std::getenv("QUENDLE_SLOW_DISK");
#endif
        available_ = lib != nullptr;
        if (!available_) return;
        setenv("QUENDLE_TEST_PRELOAD", lib, 1);
        setenv("QUENDLE_SLOW_WRITE_US", std::to_string(us).c_str(), 1);
        // The address checker wants to be the first library; it is not hurt
        // by one that only wraps write().
        const char* asan = std::getenv("ASAN_OPTIONS");
        had_asan_ = asan != nullptr;
        if (had_asan_) old_asan_ = asan;
        setenv("ASAN_OPTIONS", (old_asan_ + (old_asan_.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    }
    ~SlowDisk() {
        if (!available_) return;
        unsetenv("QUENDLE_TEST_PRELOAD");
        unsetenv("QUENDLE_SLOW_WRITE_US");
        if (had_asan_) setenv("ASAN_OPTIONS", old_asan_.c_str(), 1);
        else unsetenv("ASAN_OPTIONS");
    }
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;
    bool available() const { return available_; }

private:
    bool available_ = false, had_asan_ = false;
    std::string old_asan_;
};

}  // namespace tt
