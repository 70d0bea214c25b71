// Test support: tar archives built in memory, a temporary working
// directory, and looks at the emulated screen.
#pragma once
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/cp437.h"
#include "host/headless.h"

namespace qt {


// One 512-byte header. Numbers are written as octal with a NUL, the
// checksum is filled in (the reader ignores it; GNU tar checks it).
inline std::string tar_header(const std::string& name, uint64_t size, uint32_t mtime = 946684800,
                              char type = '0', const char* magic = "ustar  ") {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size() < 100 ? name.size() : 100);
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    char num[16];
    std::snprintf(num, sizeof num, "%011llo", static_cast<unsigned long long>(size));
    std::memcpy(&h[124], num, 12 < std::strlen(num) ? 12 : std::strlen(num));
    std::snprintf(num, sizeof num, "%011o", mtime);
    std::memcpy(&h[136], num, 11);
    h[156] = type;
    std::memcpy(&h[257], magic, 8);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

inline std::string pad512(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// Header plus data padded to whole blocks.
inline std::string tar_member(const std::string& name, const std::string& data, uint32_t mtime = 946684800,
                              char type = '0', const char* magic = "ustar  ") {
    return tar_header(name, data.size(), mtime, type, magic) + pad512(data);
}

inline std::string tar_end() { return std::string(1024, '\0'); }

// n pseudo-random bytes, the same for the same seed.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Text-like bytes with random stretches: compressible, not trivially.
inline std::string text_content(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        if (gen() % 40 == 0) s += random_bytes(gen() % 400, gen());
        else s += "line " + std::to_string(gen() % 100000) + " of member " + std::to_string(seed) + "\n";
    }
    s.resize(n);
    return s;
}

// A new directory on a tmpfs (/dev/shm) for sparse archives, whose holes
// read as zeros without filling the page cache; empty when there is none.
inline std::string sparse_dir(const std::string& prefix) {
    struct statfs st;
    if (statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK) == 0) {
        std::string tmpl = "/dev/shm/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data())) return tmpl;
    }
    return "";
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every path below root, relative to it; links are not followed.
inline std::set<std::string> tree(const std::string& root) {
    std::set<std::string> paths;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        paths.insert(e.path().lexically_relative(root).string());
    return paths;
}

// A fresh directory that is the working directory while the object lives.
struct TempDir {
    std::string path;
    std::string old;
    TempDir() {
        char tmpl[] = "/tmp/quendle-test-XXXXXX";
        path = mkdtemp(tmpl);
        old = std::filesystem::current_path();
        std::filesystem::current_path(path);
    }
    ~TempDir() {
        std::filesystem::current_path(old);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The layout of the extraction tests: in the temporary directory, the
// archive a.tar and the directory work/, which becomes the working
// directory; dates in UTC.
inline void enter_work(const TempDir& dir, std::string* work, std::string* archive) {
    setenv("TZ", "GMT0", 1);
    *work = dir.path + "/work";
    *archive = dir.path + "/a.tar";
    std::filesystem::create_directory(*work);
    std::filesystem::current_path(*work);
}

// An empty work/ again, as the current directory.
inline void fresh_work(const TempDir& dir, const std::string& work) {
    std::filesystem::current_path(dir.path);
    std::filesystem::remove_all(work);
    std::filesystem::create_directory(work);
    std::filesystem::current_path(work);
}

// Waits up to 10 s for the child pid to end, with its status in *status.
// One still running then is killed and reaped, and false is returned.
inline bool wait_child(pid_t pid, int* status) {
    pid_t done = 0;
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = waitpid(pid, status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done != 0) return true;
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// chattr +i / -i on a file or a directory: not even root may write the
// file or create entries in the directory.
inline bool set_immutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// The cells of screen row `row` (0-based) from column `col` (0-based),
// `n` of them, as UTF-8 text.
inline std::string cells(int col, int row, int n) {
    std::string s;
    for (int c = col; c < col + n; ++c) s += cp437_utf8(screen_char(c, row));
    return s;
}

// Every cell of the screen, characters and attributes, at one moment.
struct Shot {
    std::string ch, at;
    static Shot take() {
        Shot s;
        for (int r = 0; r < 25; ++r)
            for (int c = 0; c < 80; ++c) {
                s.ch += static_cast<char>(screen_char(c, r));
                s.at += static_cast<char>(screen_attr(c, r));
            }
        return s;
    }
    // 0-based column and row.
    uint8_t c(int col, int row) const { return static_cast<uint8_t>(ch[row * 80 + col]); }
    uint8_t a(int col, int row) const { return static_cast<uint8_t>(at[row * 80 + col]); }
    std::string text(int col, int row, int n) const { return ch.substr(row * 80 + col, n); }
    bool operator==(const Shot& o) const { return ch == o.ch && at == o.at; }
};

// Runs a shell command (the system's compressors, in the tests' directory);
// the test fails when it does not succeed.
inline void shell(const std::string& cmd) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The message box (screen columns 30 to 50, rows 11 to 14) is on the screen.
inline bool message_box_shown() {
    return screen_char(29, 10) == 0xDA && screen_attr(29, 10) == 0x7F && screen_char(49, 13) == 0xD9 &&
           screen_attr(30, 11) == 0x70;
}

// The text of the message box, its two rows joined by a blank.
inline std::string message_text() {
    auto trimmed = [](std::string t) { return t.substr(0, t.find_last_not_of(' ') + 1); };
    const std::string a = trimmed(cells(30, 11, 19)), b = trimmed(cells(30, 12, 19));
    return b.empty() ? a : a + " " + b;
}

// Raw character bytes of a run of cells.
inline std::string cell_bytes(int col, int row, int n) {
    std::string s;
    for (int c = col; c < col + n; ++c) s += static_cast<char>(screen_char(c, row));
    return s;
}

}  // namespace qt
