// unixtodos: seconds since 1970 (UTC) to a local DOS date and time, with
// the zone from TZ, checked against glibc's localtime_r given a POSIX zone
// rule that names the same daylight-saving Sundays and hours.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "dos/date.h"

namespace {

// Sets TZ for the life of the object and puts the old value back.
class ScopedTZ {
public:
    explicit ScopedTZ(const char* value) {
        if (const char* old = getenv("TZ")) old_ = old;
        set(value);
    }
    ~ScopedTZ() { set(old_ ? old_->c_str() : nullptr); }
    static void set(const char* value) {
        if (value) setenv("TZ", value, 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

struct Local {
    int year, mon, day, hour, min, sec;
    bool operator==(const Local&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Local& l) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.mon, l.day, l.hour, l.min,
                  l.sec);
    return os << buf;
}

Local convert(uint32_t utime) {
    date d{};
    struct time t {};
    t.ti_hund = 99;
    unixtodos(utime, &d, &t);
    EXPECT_EQ(t.ti_hund, 0);
    return {d.da_year, d.da_mon, d.da_day, t.ti_hour, t.ti_min, t.ti_sec};
}

Local convert_with(const char* tz, uint32_t utime) {
    ScopedTZ scoped(tz);
    return convert(utime);
}

// The oracle: glibc under a POSIX rule. Daylight time starts at 02:00
// standard time and ends at 03:00 daylight time (02:00 standard); the start
// Sunday is the last of April up to 1986 and the first from 1987 on.
struct Oracle {
    std::string zone;    // e.g. "EST5EDT"; no rule part
    bool daylight;
    std::string rule(bool before_1987) const {
        if (!daylight) return zone;
        return zone + (before_1987 ? ",M4.5.0/2,M10.5.0/3" : ",M4.1.0/2,M10.5.0/3");
    }
};

Local oracle_local(time_t t) {
    tm r{};
    localtime_r(&t, &r);
    return {r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec};
}

// Instants every hour from 1980 to 2^32 - 1, on the hour and one second
// before it, so that every change of the daylight state is met on both sides.
std::vector<uint32_t> hourly_instants(uint32_t from, uint64_t to) {
    std::vector<uint32_t> v;
    for (uint64_t h = from / 3600 * 3600 + 3600; h <= to; h += 3600) {
        v.push_back(static_cast<uint32_t>(h - 1));
        v.push_back(static_cast<uint32_t>(h));
    }
    return v;
}

constexpr uint32_t k1987 = 536457600;  // 1987-01-01 00:00:00 UTC

struct ZoneCase {
    const char* tz;  // nullptr: TZ absent
    Oracle oracle;
};

void PrintTo(const ZoneCase& z, std::ostream* os) { *os << "TZ=" << (z.tz ? z.tz : "(absent)"); }

class AgainstOracle : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(AgainstOracle, EveryHourFrom1980To2106) {
    const ZoneCase& zc = GetParam();
    // Start well inside 1980 local standard time for every zone below.
    const std::vector<uint32_t> instants = hourly_instants(315532800 + 86400, 0xFFFFFFFFull);

    std::vector<Local> expected;
    expected.reserve(instants.size());
    {
        ScopedTZ before(zc.oracle.rule(true).c_str());
        for (uint32_t t : instants)
            if (t < k1987) expected.push_back(oracle_local(t));
        ScopedTZ after(zc.oracle.rule(false).c_str());
        for (uint32_t t : instants)
            if (t >= k1987) expected.push_back(oracle_local(t));
    }
    ScopedTZ scoped(zc.tz);
    int failures = 0;
    for (size_t i = 0; i < instants.size() && failures < 10; ++i) {
        const Local got = convert(instants[i]);
        if (got != expected[i]) {
            ++failures;
            ADD_FAILURE() << "TZ=" << (zc.tz ? zc.tz : "(absent)") << " t=" << instants[i] << ": got "
                          << got << ", want " << expected[i];
        }
    }
    // The last second of the range is reached.
    EXPECT_EQ(instants.back(), 0xFFFFFFFFu - 0xFFFFFFFFu % 3600);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, AgainstOracle,
    ::testing::Values(ZoneCase{nullptr, {"EST5EDT", true}}, ZoneCase{"EST5EDT", {"EST5EDT", true}},
                      ZoneCase{"CET-1CEST", {"CET-1CEST", true}}, ZoneCase{"PST8PDT", {"PST8PDT", true}},
                      ZoneCase{"GMT0", {"GMT0", false}}, ZoneCase{"JST-9", {"JST-9", false}},
                      ZoneCase{"est5edt", {"EST5EDT", true}}, ZoneCase{"EST+5EDT", {"EST+5EDT", true}},
                      ZoneCase{"XYZ-12", {"XYZ-12", false}}),
    [](const ::testing::TestParamInfo<ZoneCase>& info) {
        std::string n = info.param.tz ? info.param.tz : "absent";
        for (char& c : n)
            if (c == '+') c = 'P';
            else if (c == '-') c = 'M';
        return n + "_" + std::to_string(info.index);
    });

TEST(DosTime, SummerNoonUtcIn1996) {
    const uint32_t t = 836222400;  // 1996-07-01 12:00:00 UTC
    EXPECT_EQ(convert_with(nullptr, t), (Local{1996, 7, 1, 8, 0, 0}));
    EXPECT_EQ(convert_with("GMT0", t), (Local{1996, 7, 1, 12, 0, 0}));
    EXPECT_EQ(convert_with("UTC0", t), (Local{1996, 7, 1, 12, 0, 0}));
}

TEST(DosTime, ChangeSundaysAndHours) {
    // Default zone (EST5EDT). 1986: last Sunday of April (27th); 1987:
    // first Sunday (5th); both end on the last Sunday of October.
    struct Case {
        uint32_t utc;
        Local local;
    } cases[] = {
        {514969199, {1986, 4, 27, 1, 59, 59}},  // 06:59:59 UTC, one second before the change
        {514969200, {1986, 4, 27, 3, 0, 0}},
        {544604399, {1987, 4, 5, 1, 59, 59}},
        {544604400, {1987, 4, 5, 3, 0, 0}},
        {562143599, {1987, 10, 25, 2, 59, 59}},  // 01:59:59 standard: still daylight time
        {562143600, {1987, 10, 25, 2, 0, 0}},    // 02:00 standard: back to standard time
        {536475600, {1987, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(convert_with(nullptr, c.utc), c.local) << c.utc;
}

TEST(DosTime, ZoneRuleParsing) {
    struct Case {
        const char* tz;
        int32_t west;
        bool daylight;
    } cases[] = {
        {nullptr, 18000, true},
        {"EST5EDT", 18000, true},
        {"GMT0", 0, false},
        {"JST-9", -32400, false},
        {"EST+5EDT", 18000, true},
        {"est5edt", 18000, true},
        {"CET-1CEST", -3600, true},
        {"ABC12", 43200, false},
        {"ABC012", 43200, false},
        {"ABC5D", 18000, false},        // one letter: no daylight zone
        {"ABC5DE", 18000, false},       // two letters
        {"ABC5 DEF", 18000, true},      // the first letter met starts the daylight name
        {"ABC5D1EF", 18000, false},     // "D1E": the first letter is not followed by two
        {"ABC5:30DEF", 18000, true},    // minutes are not read; "DEF" after them counts
        {"ABC-0", 0, false},
        {"ABC596523", 596523 * 3600, false},   // the largest that fits
        {"ABC-596523", -596523 * 3600, false},
        // Not accepted: the default zone.
        {"", 18000, true},
        {"GMT", 18000, true},
        {"GM0", 18000, true},
        {"GM10", 18000, true},                 // the third character is a digit
        {"G1T0", 18000, true},
        {"1GMT0", 18000, true},
        {"GMT+", 18000, true},
        {"GMT-", 18000, true},
        {"GMT+-1", 18000, true},
        {"GMT x", 18000, true},
        {"GMT 0", 18000, true},
        {"\xC4\xD6\xDC" "0", 18000, true},   // bytes above 0x7F are not letters
        {"GMT596524", 18000, true},            // hours * 3600 would not fit 32 bits
        {"GMT-596524", 18000, true},
        {"GMT99999999999999999999999999", 18000, true},
        {"ABC4294967296DEF", 18000, true},
    };
    for (const Case& c : cases) {
        int32_t west = -1;
        bool dl = false;
        dos_parse_tz(c.tz, &west, &dl);
        EXPECT_EQ(west, c.west) << (c.tz ? c.tz : "(null)");
        EXPECT_EQ(dl, c.daylight) << (c.tz ? c.tz : "(null)");
    }
}

TEST(DosTime, UnacceptedZonesConvertLikeTheDefault) {
    const uint32_t t = 836222400;  // 1996-07-01 12:00:00 UTC
    for (const char* tz : {"", "GMT", "G1T0", "GMT596524", "GMT99999999999999999999"})
        EXPECT_EQ(convert_with(tz, t), (Local{1996, 7, 1, 8, 0, 0})) << tz;
}

TEST(DosTime, BeforeThe1980StartShowsThatInstant) {
    const Local start{1980, 1, 1, 0, 0, 0};
    EXPECT_EQ(convert_with("GMT0", 0), start);
    EXPECT_EQ(convert_with("GMT0", 315532799), start);
    EXPECT_EQ(convert_with("GMT0", 315532800), start);
    EXPECT_EQ(convert_with("GMT0", 315532801), (Local{1980, 1, 1, 0, 0, 1}));
    // Local standard time decides: 05:00 UTC is midnight at five hours west.
    EXPECT_EQ(convert_with(nullptr, 315532800 + 5 * 3600 - 1), start);
    EXPECT_EQ(convert_with(nullptr, 315532800 + 5 * 3600 + 7), (Local{1980, 1, 1, 0, 0, 7}));
    // East of UTC, 1980 begins locally before it does in UTC.
    EXPECT_EQ(convert_with("JST-9", 315532800 - 9 * 3600), start);
    EXPECT_EQ(convert_with("JST-9", 315532800), (Local{1980, 1, 1, 9, 0, 0}));
    EXPECT_EQ(convert_with("JST-9", 100), start);
}

TEST(DosTime, AfterJanuary2038AndAtTheTop) {
    EXPECT_EQ(convert_with("GMT0", 0x7FFFFFFF), (Local{2038, 1, 19, 3, 14, 7}));
    EXPECT_EQ(convert_with("GMT0", 0x80000000u), (Local{2038, 1, 19, 3, 14, 8}));
    EXPECT_EQ(convert_with("GMT0", 0xFFFFFFFFu), (Local{2106, 2, 7, 6, 28, 15}));
    EXPECT_EQ(convert_with(nullptr, 0xFFFFFFFFu), (Local{2106, 2, 7, 1, 28, 15}));
    // 2100 is not a leap year: 28 February is followed by 1 March.
    EXPECT_EQ(convert_with("GMT0", 4107542399u), (Local{2100, 2, 28, 23, 59, 59}));
    EXPECT_EQ(convert_with("GMT0", 4107542400u), (Local{2100, 3, 1, 0, 0, 0}));
    // Daylight time still applies after 2038 (first Sunday of April 2040 is the 1st).
    EXPECT_EQ(convert_with(nullptr, 2216876400u), (Local{2040, 4, 1, 3, 0, 0}));
    // A zone far west of UTC at the top of the range, and far east at the bottom.
    EXPECT_EQ(convert_with("ABC-596523", 0xFFFFFFFFu).year, 2174);
    EXPECT_EQ(convert_with("ABC596523", 0xFFFFFFFFu), (Local{2038, 1, 19, 3, 28, 15}));
}

TEST(DosTime, ChangingTzBetweenCallsTakesEffect) {
    const uint32_t t = 836222400;
    EXPECT_EQ(convert_with("GMT0", t).hour, 12);
    EXPECT_EQ(convert_with("JST-9", t).hour, 21);
    EXPECT_EQ(convert_with(nullptr, t).hour, 8);
    EXPECT_EQ(convert_with("GMT0", t).hour, 12);
}

}  // namespace
