// Program entry, main screen, main loop, message boxes and the help box.
#include <cstring>

#include "pc/bios_keys.h"
#include "screen/keyb.h"
#include "pc/pc.h"
#include "app/state.h"

// quendle_reset repeats these start values by hand to make a second run possible, so a variable
// added or changed here needs the same there.
DOSFILE* f = nullptr;
int16_t files = 0;
FINFO* finfo = nullptr;
FINFO* xtmp = nullptr;
// p1 counts from 0 and p2 from 1, so the highlighted entry is finfo[p1 + p2 - 1]: p1 = 3 and p2 =
// 2 mean finfo[4].
int16_t p1 = 0;
int16_t p2 = 1;
uint32_t selectedfiles = 0;
uint32_t selectedsize = 0;
char tempstr[100];
int16_t maxlines = 25;
WinState OldScrState;
uint8_t* OldScreen = nullptr;
int16_t x = 0;
uint8_t attr = 0;
int16_t key = 0;

namespace {

// Handlers take no arguments and work on the shared state; a key word without an entry just leads
// to another Draw.
struct KeyEntry {
    uint16_t word;
    void (*handler)();
};

// In ascending order of key word; Esc and F10 end the loop instead.
const KeyEntry kMainKeys[] = {
    {pckey::Code32, toggle},       {pckey::F1, help},         {pckey::F4, extract},
    {pckey::Home, first_entry},    {pckey::Up, move_up},      {pckey::PgUp, page_up},
    {pckey::GreyPlus, select_all}, {pckey::End, last_entry},  {pckey::Down, move_down},
    {pckey::PgDn, page_down},      {pckey::Insert, toggle},
};

// Seven lines of 52 characters, drawn with '#' for a full block, '=' for a
// double line and '~' for the sharp s of "ßETA". The second line carries
// the version from its 32nd character (window column 39 of the help box).
constexpr char kBanner[7][53] = {
    "====================================================",
    " Tar archive browser           Version 1.00 ~ETA    ",
    "      ###  #   # ##### #   # ####  #     #####      ",
    "     #   # #   # #     ##  # #   # #     #          ",
    "     #   # #   # ####  # # # #   # #     ####       ",
    "     #  ## #   # #     #  ## #   # #     #          ",
    "      ####  ###  ##### #   # ####  ##### #####      ",
};

// Each character gives exactly one, so out needs the length of art plus the NUL: 53 bytes for a
// banner line.
void banner_line(const char* art, char* out) {
    for (; *art; ++art, ++out) {
        switch (*art) {
            case '#': *out = '\xDB'; break;
            case '=': *out = '\xCD'; break;
            case '~': *out = '\xE1'; break;
            default: *out = *art; break;
        }
    }
    *out = '\0';
}

// Written from window column 5: each line ends by column 68, so that a
// blank column stays between the text and the frame.
const char* const kHelpText[] = {
    "Up Down PgUp PgDn Home End  move the highlight bar",
    "Ins     select or deselect the current member",
    "Grey +  select every name matching *.*",
    "F4      extract the current or the selected ones",
    "F1      this help             Esc or F10  quit",
};

// The box stays on the screen with its window active. Callers that go on must clean up; do_extract
// notices it by the changed WindMin and WindMax.
void message_box(const char* msg) {
    Window(30, 11, 50, 14);
    PlasticFrame(1, 7);
    FillWin(' ', 0x07);
    // A message longer than the row goes on at its last fitting blank.
    const size_t len = std::strlen(msg);
    // Columns 30 to 50 are 21 cells, less two for the frame.
    constexpr size_t kRow = 19;
    if (len <= kRow) {
        WriteStr(1, 1, msg, 0x70);
    } else {
        size_t cut = kRow;
        // The search starts one past the row, so a word ending exactly at its edge stays whole.
        // "Can't open destination file." is cut at index 10; without a blank the cut stays at 19
        // and no character is lost.
        for (size_t i = kRow; i > 0; --i)
            if (msg[i] == ' ') { cut = i; break; }
        char first[kRow + 1];
        std::memcpy(first, msg, cut);
        first[cut] = '\0';
        WriteStr(1, 1, first, 0x70);
        WriteStr(1, 2, msg + cut + (msg[cut] == ' ' ? 1 : 0), 0x70);
    }
    REGS r;
    r.ax = 0x0700;  // DOS console input without echo
    int86(0x21, &r, &r);
}

}  // namespace

void infobox(const char* msg) { message_box(msg); }

// Needs OldScrState and OldScreen filled, so it may be called only after quendle_main has read the
// screen. The window state goes back first, because the box left its own window set and the cells
// were read under the user's.
void error(const char* msg) {
    message_box(msg);
    RestoreWin(&OldScrState);
    WriteWin(OldScreen);
    dos_free(OldScreen);
    OldScreen = nullptr;
    dos_exit(1);
}

// The cells beneath are not kept: the box is blanked on leaving, and the main loop's next Draw
// writes the list rows again.
void help() {
    WinState W;
    SaveWin(&W);
    Window(5, 4, 75, 21);
    PlasticFrame(1, 7);
    FillWin(' ', 0x07);
    char line[53];
    for (int i = 0; i < 7; ++i) {
        banner_line(kBanner[i], line);
        WriteStr(8, static_cast<uint8_t>(i + 2), line, 0x0E);
    }
    for (int i = 0; i < 5; ++i) WriteStr(5, static_cast<uint8_t>(i + 10), kHelpText[i], 0x07);
    // The result is not stored in key, so Esc here closes the help without ending the main loop.
    GetKey();
    UnFrameWin();
    FillWin(' ', 0x07);
    RestoreWin(&W);
}

const char quendle_usage[] =
    "Quendle \xFE v1.00 \xFE tar archive browser and extractor\n\n"
    "Syntax: QUENDLE.EXE <filename>.TAR\n\n";

int quendle_main(int argc, char** argv) {
    if (argc < 2) {
        dos_printf("%s", quendle_usage);
        return 0;
    }
    // With a second argument the title row shows that one, while ReadTAR still opens argv[1].
    const int16_t showx = argc > 2 ? 2 : 1;
    SaveWin(&OldScrState);
    OldScreen = static_cast<uint8_t*>(dos_malloc(WinSize()));
    if (!OldScreen) {
        dos_printf("Not enough memory!\n");
        dos_exit(1);
    }
    // Must come before ReadTAR, which draws its own box and may end in error(), where these cells
    // are written back.
    ReadWin(OldScreen);
    HideCursor();
    // Returns only with at least one entry, since error() does not return; Draw relies on that
    // when it indexes the highlighted entry.
    ReadTAR(argv[1]);

    const auto last = static_cast<uint8_t>(maxlines);
    Window(1, 1, 80, last);
    WriteChar(1, 1, 80, ' ', 0x70);
    WriteStr(2, 1, "QUENDLE:", 0x70);
    WriteStr(10, 1, argv[showx], 0x70);
    FKeys("Help", "", "View", "Extr", "ExCurD", "", "", "Delete", "", "Quit");
    // With 25 lines the frame leaves 21 rows: the heading on 1, entries on 2 to 19, the rule on 20
    // and the status line on 21. Draw and rows() use the same split.
    Window(1, 2, 80, static_cast<uint8_t>(maxlines - 1));
    PlasticFrame(1, 7);
    FillWin(' ', 0x07);
    WriteStr(2, 1, "  Size       MTime      T                       Name", 0x0E);
    WriteChar(1, static_cast<uint8_t>(maxlines - 5), 78, 0xC4, 0x07);

    p1 = 0;
    p2 = 1;
    selectedfiles = 0;
    selectedsize = 0;

    do {
        Draw();
        key = static_cast<int16_t>(GetKey());
        for (const KeyEntry& e : kMainKeys) {
            // key is signed, so it is cast back; a word from 0x8000 up would otherwise be negative
            // and equal no entry.
            if (e.word == static_cast<uint16_t>(key)) {
                e.handler();
                break;
            }
        }
    } while (static_cast<uint16_t>(key) != pckey::Esc && static_cast<uint16_t>(key) != pckey::F10);

    dos_fclose(f);
    // Cleared so that quendle_reset does not close the archive a second time.
    f = nullptr;
    RestoreWin(&OldScrState);
    WriteWin(OldScreen);
    dos_free(OldScreen);
    OldScreen = nullptr;
    return 0;
}

void quendle_reset() {
    if (f) dos_fclose(f);
    f = nullptr;
    // Names go before the array that holds their pointers, and files must still have its old
    // count. xtmp is either null or the same block as finfo, so it is not freed separately.
    for (int16_t i = 0; i < files; ++i) dos_free(finfo[i].name);
    dos_free(finfo);
    finfo = xtmp = nullptr;
    files = 0;
    p1 = 0;
    p2 = 1;
    selectedfiles = selectedsize = 0;
    std::memset(tempstr, 0, sizeof tempstr);
    maxlines = 25;
    OldScrState = WinState{};
    dos_free(OldScreen);
    OldScreen = nullptr;
    x = 0;
    attr = 0;
    key = 0;
}
