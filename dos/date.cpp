// unixtodos: seconds since 1970-01-01 00:00:00 UTC to a local DOS date and
// time. The zone comes from TZ ("EST5EDT" form); the daylight-saving
// Sundays are fixed (April to October, changes at 02:00 standard time).
// The host's time zone database is never consulted.
#include "dos/date.h"

#include <cstdlib>

namespace {

constexpr int32_t kDefaultWest = 5 * 3600;
// 596523 * 3600 is 2147482800, just below the int32_t limit; one hour more would pass it.
constexpr int64_t kMaxHours = 596523;  // hours * 3600 still fits 32 bits

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Years are counted from March, which puts the leap day at the year's end: January 2000
    // belongs to 1999.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Day of the year from 1 March as 0: for 1 April, (153 * 1 + 2) / 5 + 1 - 1 = 31.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based year; mp 0 is March, and 10 and 11 are
// January and February of the next calendar year.
void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// Adding 11 keeps the sum positive for days before 1970; day 0 gives 11 % 7 = 4, a Thursday.
int weekday(int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }  // 0 = Sunday

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// The defaults are stored first, so each early return leaves five hours west with daylight saving:
// a null tz, or "UTC" with no offset.
void dos_parse_tz(const char* tz, int32_t* seconds_west, bool* daylight) {
    *seconds_west = kDefaultWest;
    *daylight = true;
    if (!tz) return;
    for (int i = 0; i < 3; ++i)
        if (!is_letter(tz[i])) return;  // also stops at a short string's NUL
    int i = 3;
    bool neg = false;
    if (tz[i] == '+' || tz[i] == '-') {
        neg = tz[i] == '-';
        ++i;
    }
    if (!is_digit(tz[i])) return;
    int64_t h = 0;
    for (; is_digit(tz[i]); ++i) {
        h = h * 10 + (tz[i] - '0');
        if (h > kMaxHours) return;  // overflows: not accepted
    }
    bool dst = false;
    // The first letter after the zone's name decides, and three in a row are needed: "EST5EDT"
    // turns daylight saving on, "EST5" does not.
    for (int j = 3; tz[j]; ++j) {
        if (is_letter(tz[j])) {
            dst = is_letter(tz[j + 1]) && is_letter(tz[j + 2]);
            break;
        }
    }
    *seconds_west = static_cast<int32_t>((neg ? -h : h) * 3600);
    *daylight = dst;
}

DosZone dos_zone() {
    DosZone z;
    dos_parse_tz(std::getenv("TZ"), &z.seconds_west, &z.daylight);
    return z;
}

void unixtodos(uint32_t utime, date* d, struct time* t) { unixtodos_in(dos_zone(), utime, d, t); }

void unixtodos_in(const DosZone& zone, uint32_t utime, date* d, struct time* t) {
    const int32_t west = zone.seconds_west;
    const bool dst = zone.daylight;

    int64_t local = static_cast<int64_t>(utime) - west;
    const int64_t min_local = days_from_civil(1980, 1, 1) * 86400;
    // DOS dates begin in 1980, so an earlier time becomes 1980-01-01 00:00:00.
    if (local < min_local) local = min_local;

    int64_t days = floor_div(local, 86400);
    int64_t year;
    int mon, day;
    civil_from_days(days, &year, &mon, &day);

    if (dst) {
        int64_t apr1 = days_from_civil(year, 4, 1);
        int64_t start;
        if (year >= 1987) {
            // If 1 April is a Wednesday (3), (7 - 3) % 7 = 4 leads to the 5th; the outer % 7 keeps
            // a Sunday on the 1st.
            start = apr1 + (7 - weekday(apr1)) % 7;  // first Sunday of April
        } else {
            int64_t apr30 = apr1 + 29;
            start = apr30 - weekday(apr30);  // last Sunday of April
        }
        int64_t oct31 = days_from_civil(year, 10, 31);
        int64_t end = oct31 - weekday(oct31);  // last Sunday of October
        // Both limits are compared in standard time, before the hour is added, so the October
        // change falls at 03:00 on the daylight clock.
        if (local >= start * 86400 + 7200 && local < end * 86400 + 7200) {
            local += 3600;
            // The added hour can pass midnight, 23:30 becoming 00:30, so the date is worked out
            // again; secs below relies on the new days.
            days = floor_div(local, 86400);
            civil_from_days(days, &year, &mon, &day);
        }
    }

    int64_t secs = local - days * 86400;
    d->da_year = static_cast<int16_t>(year);
    d->da_mon = static_cast<int8_t>(mon);
    d->da_day = static_cast<int8_t>(day);
    t->ti_hour = static_cast<uint8_t>(secs / 3600);
    t->ti_min = static_cast<uint8_t>(secs / 60 % 60);
    t->ti_sec = static_cast<uint8_t>(secs % 60);
    t->ti_hund = 0;
}
