// Set before any test runs, and passed on to every program a test starts:
// the index of compressed archives off, and a cache home that is never
// the user's own.
#include <cstdlib>

namespace {

const bool kSuiteEnvironment = [] {
    setenv("QUENDLE_INDEX", "off", 1);
    setenv("XDG_CACHE_HOME", QUENDLE_SCRATCH_CACHE, 1);
    return true;
}();

}  // namespace
