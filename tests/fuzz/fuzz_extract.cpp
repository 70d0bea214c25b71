// Fuzz target: arbitrary bytes as a member name.
//
// The DOS name conversion must give a name no longer than the stored one,
// relative, without a component that starts with '.', without ':' or '/'
// and without the dropped characters. Then a one-member archive with that
// name is extracted by a whole program run (F4) in a scratch directory:
// nothing may appear beside that directory, and no name with a control
// byte in it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "pc/bios_keys.h"
#include "host/headless.h"
#include "app/state.h"

namespace fs = std::filesystem;

namespace {

void fail(const char* what, const char* name) {
    std::fprintf(stderr, "fuzz_extract: %s: \"%s\"\n", what, name);
    std::abort();
}

void check_dos_name(const char* stored, const char* dos) {
    const size_t n = std::strlen(dos);
    if (n > std::strlen(stored)) fail("longer than the stored name", dos);
    if (dos[0] == '\\') fail("leading separator", dos);
    for (size_t i = 0; i < n; ++i) {
        const char c = dos[i];
        if (std::strchr("*+,:;<>?[]|/", c)) fail("character that must not remain", dos);
        const bool component_start = i == 0 || dos[i - 1] == '\\';
        if (component_start && c == '.') fail("component starting with '.'", dos);
        if (c >= 'a' && c <= 'z') fail("lower-case letter", dos);
    }
}

struct Scratch {
    std::string root, work, archive;
    Scratch() {
        // TMPDIR on a memory file system keeps the runs off the disk.
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quendle-fuzz-XXXXXX";
        root = mkdtemp(tmpl.data());
        work = root + "/work";
        archive = root + "/a.tar";
        fs::create_directory(work);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

std::string octal(uint64_t v, size_t width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
    return std::string(buf, width - 1) + '\0';
}

std::string one_member_archive(const std::string& name) {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size());
    const std::string data = "fuzz";
    std::memcpy(&h[124], octal(data.size(), 12).data(), 12);
    std::memcpy(&h[136], octal(0, 12).data(), 12);
    h[156] = '0';
    std::memcpy(&h[257], "ustar  ", 8);
    std::string block = data;
    block.resize(512, '\0');
    return h + block + std::string(1024, '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;

    // The stored name: up to 100 bytes, ended by the first NUL.
    char stored[101] = {};
    size_t len = 0;
    while (len < size && len < 100 && data[len] != 0) {
        stored[len] = static_cast<char>(data[len]);
        ++len;
    }
    char dos[101];
    std::memcpy(dos, stored, sizeof dos);
    dos_name(dos);
    check_dos_name(stored, dos);
    if (len == 0) return 0;

    {
        FILE* out = std::fopen(scratch.archive.c_str(), "wb");
        if (!out) std::abort();
        const std::string tar = one_member_archive(std::string(stored, len));
        std::fwrite(tar.data(), 1, tar.size(), out);
        std::fclose(out);
    }
    HeadlessHost host;
    host.keys = {pckey::F4};  // Esc answers every wait after it
    // The program extracts below the current directory; the fuzzer's own
    // paths (corpus, artifacts) are relative to the one it started in.
    const fs::path start = fs::current_path();
    fs::current_path(scratch.work);
    headless_run(host, {scratch.archive});
    fs::current_path(start);

    // A name that can be a file must have become one (the program converts
    // at most 99 characters); one with a control byte is refused, and no
    // name on the disk holds one.
    std::memcpy(dos, stored, sizeof dos);
    dos[99] = '\0';
    dos_name(dos);
    const size_t dlen = std::strlen(dos);
    bool control = false;
    for (size_t i = 0; i < dlen; ++i) control = control || static_cast<unsigned char>(dos[i]) < 0x20;
    for (const auto& e : fs::recursive_directory_iterator(scratch.work))
        for (const char c : e.path().filename().string())
            if (static_cast<unsigned char>(c) < 0x20) fail("control byte on the disk", dos);
    if (dlen > 0 && dos[dlen - 1] != '\\' && !control) {
        std::string host_path = scratch.work + "/";
        for (size_t i = 0; i < dlen; ++i) host_path += dos[i] == '\\' ? '/' : dos[i];
        if (!fs::is_regular_file(host_path)) fail("not extracted", dos);
    }
    for (const auto& e : fs::directory_iterator(scratch.root)) {
        const std::string n = e.path().filename().string();
        if (n != "work" && n != "a.tar") fail("created outside the extraction directory", n.c_str());
    }
    for (const auto& e : fs::directory_iterator(scratch.work)) fs::remove_all(e.path());
    return 0;
}
