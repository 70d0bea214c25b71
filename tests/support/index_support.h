// Test support for the index of compressed archives: a cache home of the
// test's own.
#pragma once
#include <cstdlib>
#include <string>

#include "support/support.h"
#include "zio/index_cache.h"

namespace qt {

// A cache home of the test's own: XDG_CACHE_HOME at a scratch directory,
// the index on, whatever the suite's environment says.
struct CacheHome {
    qt::TempDir dir;
    std::string home = dir.path + "/cache";
    std::string cache = home + "/quendle";
    std::string old_xdg;
    bool had_xdg = false;
    explicit CacheHome(zio::IndexSettings s = {}) {
        if (const char* x = std::getenv("XDG_CACHE_HOME")) had_xdg = true, old_xdg = x;
        setenv("XDG_CACHE_HOME", home.c_str(), 1);
        zio::set_index_settings(s);
    }
    ~CacheHome() {
        zio::reset_index_settings();
        if (had_xdg) setenv("XDG_CACHE_HOME", old_xdg.c_str(), 1);
        else unsetenv("XDG_CACHE_HOME");
    }
};

}  // namespace qt
