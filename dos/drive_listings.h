// The DOS drive's memory of what its directories hold: one listing per
// directory, kept current by a watch on it, and the drive's state shared
// by the name resolution (drive.cpp) and the listings (drive_listings.cpp).
// Not for use outside dos/.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dos/internal.h"

namespace dosfs {

// What one directory holds, by name with the letters a to z folded to
// upper case (the only letters DOS folds in a name).
struct Listing {
    bool loaded = false;    // read since the drive last lost track of it
    bool complete = false;  // every entry is known (the directory was readable)
    int wd = -1;            // its watch, or -1: then it is read at every look
    std::unordered_map<std::string, std::vector<std::string>> by_fold;
};

// Looks a string_view up without making a std::string of it.
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Identity {
    dev_t dev;
    ino_t ino;
    bool operator==(const Identity&) const = default;
};
struct IdentityHash {
    size_t operator()(const Identity& i) const { return std::hash<uint64_t>{}(i.ino * 31 + i.dev); }
};

// The drive is the current directory as it was at the first name resolved
// after the last dos_forget_directories(). A listing stays where it is in
// memory until the drive forgets; forgetting starts a new generation, so a
// DriveDir still held by an open stream looks its listing up anew.
struct Drive {
    std::unordered_map<Identity, Listing, IdentityHash> dirs;
    std::unordered_map<std::string, std::shared_ptr<DriveDir>, NameHash, std::equal_to<>> open;
    std::unordered_map<int, Listing*> by_watch;
    std::unordered_map<dev_t, bool> remote;  // by file system: see remote()
    uint64_t moves = 0;     // directory moves the watches reported
    int inotify = -1;       // -1 until the first watch is asked for
    bool can_watch = true;  // false once inotify itself can't be had
    bool watching = true;   // tests turn watches off
    unsigned generation = 1;

    void forget() {
        dirs.clear();
        open.clear();
        by_watch.clear();
        remote.clear();
        ++moves;
        if (inotify >= 0) ::close(inotify);  // its watches go with it
        inotify = -1;
        can_watch = true;
        ++generation;
    }
};
// Never destroyed: at the program's end the system takes its descriptors
// and memory back at once, where a destructor would free every listing's
// every name one by one.
extern Drive& g_drive;

// Takes in what the watches saw since the last look.
void take_events();
// What a directory holds now.
Listing& listing(DriveDir& d);

}  // namespace dosfs
