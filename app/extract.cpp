// Extraction: the progress box, DOS names, directories and the copy.
#include <cstdio>
#include <cstring>

#include "app/state.h"

namespace {

constexpr int16_t kScreenColumns = 80;

// The characters a DOS name can't hold: "*+,:;<>?[]|".
bool dropped(unsigned char c) {
    switch (c) {
    case '*': case '+': case ',': case ':': case ';': case '<': case '>': case '?': case '[': case ']': case '|':
        return true;
    default:
        return false;
    }
}

// Writes s centred as (winsize - len) / 2 on the row; a name too long for
// the inside keeps its end, behind "...".
void write_name(int16_t winsize, uint8_t row, const char* s) {
    const auto max = static_cast<size_t>(winsize - 4);
    char shown[100];
    size_t len = std::strlen(s);
    if (len > max) {
        std::snprintf(shown, sizeof shown, "...%s", s + len - (max - 3));
        len = max;
    } else {
        std::memcpy(shown, s, len + 1);
    }
    WriteStr(static_cast<uint8_t>((winsize - static_cast<int16_t>(len)) / 2), row, shown, 0x0E);
}

}  // namespace

// In place: the name read from its start, the result written over it.
// The write position never passes the read position.
void dos_name(char* name) {
    size_t r = 0, w = 0;
    bool dot = false;
    for (; name[r] != '\0'; ++r) {
        const auto c = static_cast<unsigned char>(name[r]);
        if (dropped(c)) continue;
        if (c == '/' || c == '\\') {
            if (w == 0) continue;
            name[w++] = '\\';
            dot = false;
        } else if (c == '.') {
            if (w == 0 || name[w - 1] == '\\') name[w++] = '_';
            else if (!dot) { name[w++] = '.'; dot = true; }
        } else {
            name[w++] = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
        }
    }
    name[w] = '\0';
}

void ExtractFile(uint32_t offset, uint32_t size, char* name, int16_t winsize) {
    auto* buf = static_cast<uint8_t*>(dos_malloc(512));
    if (!buf) {
        infobox("Not enough memory.");
        return;
    }
    dos_fseek(f, offset, SEEK_SET);
    // Up to winsize 25 the text would begin left of the window: not shown.
    const int16_t text_col = static_cast<int16_t>(winsize / 2 - 12);
    if (text_col >= 1) WriteStr(static_cast<uint8_t>(text_col), 5, "Creating directories...", 0x07);
    // The file is opened first: when that works, every directory on the path
    // is there and the walk would only fail to create each of them again.
    // Otherwise the walk creates the missing ones and the open is retried.
    DOSFILE* out = dos_fopen(name, "wb");
    if (!out) {
        for (size_t i = 1; name[i - 1] != '\0' && name[i] != '\0'; ++i) {
            if (name[i] == '\\') {
                name[i] = '\0';
                dos_mkdir(name);
                name[i] = '\\';
            }
        }
    }
    WriteChar(2, 5, static_cast<uint8_t>(winsize - 4), 0xB0, 0x07);
    if (!out) out = dos_fopen(name, "wb");
    if (!out) {
        infobox("Can't open destination file.");
        dos_free(buf);
        return;
    }
    const uint32_t blocks = size / 512, tail = size % 512;
    bool broken = false, write_failed = false;
    // A short read (truncated archive, read error) ends the copy: the file
    // keeps the bytes that were there, so a short archive can't fill the
    // disk with zeros.
    auto copy = [&](size_t n) {
        const size_t got = dos_fread(buf, 1, n, f);
        if (got < n) broken = true;
        if (got != 0 && dos_fwrite(buf, 1, got, out) != got) write_failed = true;
        return !broken && !write_failed;
    };
    bool going = true;
    for (uint32_t done = 0; going && done < blocks; ++done) {
        const auto tenths = static_cast<int16_t>(static_cast<uint64_t>(done) * 10 / blocks);
        const auto fill = static_cast<int16_t>((winsize * tenths - 4) / 10);
        WriteChar(2, 5, static_cast<uint8_t>(fill), ' ', 0x70);
        going = copy(512);
    }
    if (going && tail != 0) copy(tail);
    if (!write_failed) WriteChar(2, 5, static_cast<uint8_t>(winsize - 4), ' ', 0x70);
    if (dos_fclose(out) != 0) write_failed = true;
    dos_free(buf);
    if (write_failed) infobox("Disk write error.");
    else if (broken) infobox("Broken archive.");
}

void do_extract(int32_t xnum) {
    WinState W;
    SaveWin(&W);
    std::strncpy(tempstr, reinterpret_cast<const char*>(finfo[xnum].name), 99);
    tempstr[99] = '\0';
    const auto L = static_cast<int16_t>(std::strlen(tempstr));
    int16_t winsize = static_cast<int16_t>(L + 4);
    if (winsize < 20) winsize = 20;
    if (winsize > kScreenColumns) winsize = kScreenColumns;  // a long name is shown cut

    const auto left = static_cast<uint8_t>((80 - winsize) / 2 + 1);
    const auto right = static_cast<uint8_t>((80 - winsize) / 2 + winsize);
    Window(left, 5, right, 11);
    PlasticFrame(1, 7);
    FillWin(' ', 0x07);
    const uint16_t inside_min = WindMin, inside_max = WindMax;
    WriteStr(static_cast<uint8_t>(winsize / 2 - 5), 1, "Extracting", 0x07);
    write_name(winsize, 2, tempstr);
    WriteStr(static_cast<uint8_t>(winsize / 2 - 2), 3, "to", 0x07);
    dos_name(tempstr);
    write_name(winsize, 4, tempstr);
    ExtractFile(finfo[xnum].offset, finfo[xnum].size, tempstr, winsize);

    // A message box shown by the copy is the active window now: clear it,
    // then the progress box.
    if (WindMin != inside_min || WindMax != inside_max) {
        UnFrameWin();
        FillWin(' ', 0x07);
        Window(left, 5, right, 11);
    } else {
        UnFrameWin();
    }
    FillWin(' ', 0x07);
    RestoreWin(&W);
    // The totals always match the flags (every change of a flag is followed
    // by a recount), so taking this entry out gives the recount's result
    // without a pass over the whole catalogue for each extracted entry.
    if (finfo[xnum].selected != 0) {
        selectedfiles -= 1;
        selectedsize -= finfo[xnum].size;
    }
    finfo[xnum].selected = 0;
    Draw();
}

void extract() {
    if (selectedfiles != 0) {
        for (int16_t q = 0; q < files; ++q)
            if (finfo[q].selected != 0) do_extract(q);
        selectedfiles = 0;
    } else {
        do_extract(p1 + p2 - 1);
    }
}
