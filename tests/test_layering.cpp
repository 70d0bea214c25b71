// The layering of the sources: every quoted include in a folder of the
// program names a file of its own folder, of base/, or one that the table
// below lets that folder use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What a folder may include beyond itself and base/: a whole folder ("pc/")
// or one header ("pc/host.h").
struct Edge {
    const char* from;
    const char* to;
};

constexpr Edge kEdges[] = {
    // The program draws through the screen library and runs on the machine
    // (key words, the console window, interrupts).
    {"app", "screen/"},
    {"app", "pc/"},
    // It reads and writes files, takes memory and converts dates as DOS does.
    {"app", "dos/"},
    // The screen library writes video memory and reads keys.
    {"screen", "pc/"},
    // Streams let the screen be drawn while they work (the idle refresh,
    // the Esc of a reading) and standard output goes to the host.
    {"dos", "pc/host.h"},
    // The drive's memory of directories goes with a machine reset.
    {"dos", "pc/reset.h"},
    // A compressed archive is read as the bytes it decodes to.
    {"dos", "zio/"},
    // The host presents the machine: video memory, keys, the hook-up.
    {"host", "pc/"},
    // It ends the program and removes what a copy cut short has written.
    {"host", "dos/end.h"},
    // It runs the program.
    {"host", "app/quendle.h"},
};

// The folders of the program's sources, each a layer.
constexpr const char* kFolders[] = {"app", "screen", "pc", "dos", "zio", "base", "host"};

bool allowed(const std::string& from, const std::string& header) {
    if (header.starts_with(from + "/") || header.starts_with("base/")) return true;
    for (const Edge& e : kEdges) {
        if (from != e.from) continue;
        std::string to = e.to;
        if (to.ends_with("/") ? header.starts_with(to) : header == to) return true;
    }
    return false;
}

struct Include {
    std::string file;  // the including file, from the top of the tree
    std::string header;
};

std::vector<Include> includes_of(const std::string& folder) {
    static const std::regex quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<Include> found;
    for (const auto& entry : fs::directory_iterator(fs::path(QUENDLE_SOURCE_DIR) / folder)) {
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, quoted))
                found.push_back({folder + "/" + entry.path().filename().string(), m[1]});
    }
    return found;
}

}  // namespace

TEST(Layering, EveryIncludeFollowsTheTable) {
    for (const char* folder : kFolders) {
        auto found = includes_of(folder);
        EXPECT_FALSE(found.empty()) << folder << "/ read no include: is the source folder right?";
        for (const Include& inc : found) {
            EXPECT_TRUE(fs::is_regular_file(fs::path(QUENDLE_SOURCE_DIR) / inc.header))
                << inc.file << " includes \"" << inc.header << "\", no file of the tree (name it from the top)";
            EXPECT_TRUE(allowed(folder, inc.header))
                << inc.file << " includes \"" << inc.header << "\", which " << folder << "/ may not use";
        }
    }
}

// The rule itself, on includes the table must refuse and a few it must let
// through, so that a table grown too wide is caught as well.
TEST(Layering, TheRuleRefusesEdgesOutsideTheTable) {
    struct Case {
        const char* from;
        const char* header;
        bool ok;
    };
    const Case cases[] = {
        {"zio", "pc/host.h", false},      // the decoders know nothing of the machine
        {"zio", "dos/dos.h", false},      // nor of DOS
        {"zio", "zio/codec.h", true},
        {"zio", "base/signals.h", true},
        {"base", "pc/pc.h", false},       // base/ includes nothing of the project
        {"base", "base/signals.h", true},
        {"pc", "dos/dos.h", false},       // the machine never reaches up
        {"pc", "screen/win.h", false},
        {"screen", "dos/dos.h", false},
        {"dos", "pc/pc.h", false},        // only the hook-up of the machine
        {"dos", "pc/host.h", true},
        {"dos", "screen/keyb.h", false},
        {"dos", "app/state.h", false},
        {"host", "dos/dos.h", false},     // only the program's end
        {"host", "dos/end.h", true},
        {"host", "app/state.h", false},   // only the program's entry
        {"host", "app/quendle.h", true},
        {"app", "host/cli.h", false},     // the program never knows the terminal
        {"app", "zio/zstream.h", false},
        {"app", "dos/date.h", true},      // a whole folder: any of its files
        {"dos", "pc/host_x.h", false},    // one header: that one only
    };
    for (const Case& c : cases) EXPECT_EQ(allowed(c.from, c.header), c.ok) << c.from << " -> " << c.header;
}
