// Conversion of seconds since 1970 (UTC) into a local DOS date and time,
// with the zone from the environment variable TZ.
#pragma once
#include <cstdint>

struct date {
    int16_t da_year;
    int8_t da_day;
    int8_t da_mon;
};

struct time {
    uint8_t ti_min;
    uint8_t ti_hour;
    uint8_t ti_hund;
    uint8_t ti_sec;
};

void unixtodos(uint32_t utime, date* d, struct time* t);

// The zone rule TZ names now, read once for many conversions (the members
// of a catalogue), and the conversion in that zone: unixtodos(u, d, t) is
// unixtodos_in(dos_zone(), u, d, t).
struct DosZone {
    int32_t seconds_west;
    bool daylight;
};
DosZone dos_zone();
void unixtodos_in(const DosZone& zone, uint32_t utime, date* d, struct time* t);

// The zone rule, exposed for tests: seconds west of UTC and whether
// daylight saving applies, as parsed from tz (nullptr = TZ absent).
void dos_parse_tz(const char* tz, int32_t* seconds_west, bool* daylight);
