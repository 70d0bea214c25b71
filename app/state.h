// The program's records and the run state shared by its modules.
#pragma once
#include <cstdint>

#include "app/quendle.h"
#include "dos/date.h"
#include "dos/dos.h"
#include "screen/win.h"

// One 512-byte tar header block.
struct TAR_HEADER {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char linkflag;
    char linkname[100];
    char magic[8];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char reserved[167];
};
static_assert(sizeof(TAR_HEADER) == 512);

// One catalogue entry.
struct FINFO {
    unsigned char* name;  // own copy, NUL-terminated, at most 100 characters
    uint32_t size;        // data length in bytes
    uint32_t offset;      // archive position of the first data byte
    struct date d;        // local date of mtime
    struct time t;        // local time of mtime
    int8_t type;          // the header's linkflag byte
    int8_t selected;      // 1 when selected
};

extern DOSFILE* f;           // the archive, open for the whole run
extern int16_t files;        // catalogue entries
extern FINFO* finfo;         // the catalogue, in archive order
extern FINFO* xtmp;          // result of the last resize of finfo
extern int16_t p1;           // entry on the first list row
extern int16_t p2;           // 1-based row of the highlight bar
extern uint32_t selectedfiles;
extern uint32_t selectedsize;
extern char tempstr[100];    // one name or one formatted line
extern int16_t maxlines;     // screen rows
extern WinState OldScrState; // the user's window state at start
extern uint8_t* OldScreen;   // the user's screen cells at start
extern int16_t x;            // scratch row index
extern uint8_t attr;         // scratch row attribute
extern int16_t key;          // the key word read last by the main loop

// quendle.cpp (its entry and reset are in quendle.h)
void infobox(const char* msg);
[[noreturn]] void error(const char* msg);
void help();

// catalogue.cpp
void ReadTAR(const char* filename);
uint32_t tar_number(const char* field, int width);
uint64_t tar_number64(const char* field, int width);

// listview.cpp
void Draw();

// selection.cpp
void move_up();
void move_down();
void first_entry();
void last_entry();
void page_up();
void page_down();
void toggle();
void select_all();
void recount();

// extract.cpp
void extract();
void do_extract(int32_t xnum);
void dos_name(char* name);
void ExtractFile(uint32_t offset, uint32_t size, char* name, int16_t winsize);

// procs.cpp
void FKeys(const char* F1, const char* F2, const char* F3, const char* F4, const char* F5,
           const char* F6, const char* F7, const char* F8, const char* F9, const char* F10);
int16_t SameName(const char* N1, const char* N2);
