// Reading the archive's headers into the catalogue.
#include <cstdio>
#include <cstring>

#include "pc/bios_keys.h"
#include "screen/keyb.h"
#include "app/state.h"

namespace {

constexpr int16_t kMaxFiles = 32767;
constexpr uint64_t kMaxPosition = 0xFFFFFFFFu;  // catalogue offsets are 32-bit

bool accepted_magic(const char* m) {
    return m[0] == '\0' || std::memcmp(m, "ustar  ", 8) == 0 || std::memcmp(m, "GNUtar ", 8) == 0;
}

}  // namespace

// Octal digits anywhere in the field; other bytes are passed over, and '8'
// and '9' count with their decimal values. Twelve digits stay below 2^37,
// so the 64-bit value is exact; the catalogue keeps its low 32 bits.
uint64_t tar_number64(const char* field, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        if (c >= '0' && c <= '9') value = value * 8 + (c - '0');
    }
    return value;
}

namespace {

// tar writes a number in base-256 (first byte 0x80, or 0xFF when negative)
// only when its octal digits have no room for it: a size of 8 GiB or more.
bool tar_base256(const char* field) {
    const auto c = static_cast<unsigned char>(field[0]);
    return c == 0x80 || c == 0xFF;
}

}  // namespace

uint32_t tar_number(const char* field, int width) { return static_cast<uint32_t>(tar_number64(field, width)); }

void ReadTAR(const char* filename) {
    TAR_HEADER header;
    uint32_t size, mtime;

    Window(30, 9, 50, 12);
    PlasticFrame(1, 7);
    FillWin(' ', 0x07);
    f = dos_fopen(filename, "rb");
    if (!f) error("Can't open archive.");
    files = 0;
    WriteStr(3, 1, "Reading archive:", 0x07);
    WriteStr(11, 2, "files", 0x0E);
    const DosZone zone = dos_zone();  // TZ read once, not for each member

    for (;;) {
        if (KbHit() && GetKey() == pckey::Esc) break;
        const size_t got = dos_fread(&header, 1, sizeof header, f);
        if (dos_ferror(f)) {
            infobox("Broken archive.");
            break;
        }
        if (got < sizeof header) break;
        if (header.name[0] == '\0') break;
        if (!accepted_magic(header.magic)) {
            infobox("Broken archive.");
            break;
        }
        // Such a size lies past every offset the catalogue holds, and its
        // digit scan would not find the end of the data.
        if (tar_base256(header.size)) {
            infobox("Archive too large.");
            break;
        }
        const bool directory = header.linkflag == '5';
        // The exact length decides where the data ends, also past 4 GiB.
        const uint64_t data = tar_number64(header.size, 12);
        // Past the limit nothing could be listed, so a directory's claimed
        // data ends the reading too, before anything of it is read.
        const auto pos = static_cast<uint64_t>(dos_ftell(f));
        if (pos + data > kMaxPosition) {
            infobox("Archive too large.");
            break;
        }
        if (!directory) {
            if (files == kMaxFiles) {
                infobox("Too many files.");
                break;
            }
            if (files == 0) {
                xtmp = static_cast<FINFO*>(dos_malloc(sizeof(FINFO)));
            } else {
                xtmp = static_cast<FINFO*>(dos_realloc(finfo, sizeof(FINFO) * (files + 1)));
            }
            if (!xtmp) {
                infobox("Not enough memory.");
                break;
            }
            finfo = xtmp;
            const size_t len = strnlen(header.name, sizeof header.name);
            auto* name = static_cast<unsigned char*>(dos_malloc(len + 1));
            if (!name) {
                infobox("Not enough memory.");
                break;
            }
            std::memcpy(name, header.name, len);
            name[len] = '\0';
            FINFO& e = finfo[files];
            e.name = name;
            e.offset = static_cast<uint32_t>(pos);
            e.type = static_cast<int8_t>(header.linkflag);
            e.selected = 0;
            ++files;
        }
        size = 0;
        mtime = 0;
        WriteNum(3, 2, files, 7, 0x0E);
        size = tar_number(header.size, 12);  // equals data for every entry made
        mtime = tar_number(header.mtime, 12);
        if (data != 0) dos_fseek(f, static_cast<int64_t>((data + 511) & ~uint64_t{511}), SEEK_CUR);
        if (!directory) {
            FINFO& e = finfo[files - 1];
            e.size = size;
            unixtodos_in(zone, mtime, &e.d, &e.t);
        }
    }
    if (files == 0) error("No files in TAR.");
}
