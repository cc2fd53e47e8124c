// Daylight-saving rules: every rule of 2000 to 2037 against glibc's timegm,
// the examples, the refusals and the end of the 32-bit time range.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <time.h>

#include "kestova/cfgclient.h"

namespace {

// The packed rule; bit 31 makes it negative.
time_t rule(int month, int week, int day, int half_hours, int year_bits) {
    // Month sits in bits 0 to 3, week from bit 4, day from bit 7 (six bits, so 63 fits), half
    // hours from bit 13 and the year from bit 19. rule(3, 2, 1, 4, 0) gives 0x800080A3. Each part
    // is cast before its shift, so the shifts are unsigned.
    uint32_t v = 0x80000000u | (uint32_t)month | (uint32_t)week << 4 | (uint32_t)day << 7 |
                 (uint32_t)half_hours << 13 | (uint32_t)year_bits << 19;
    // The step through int32_t extends the sign. Cast straight from uint32_t to a 64-bit time_t,
    // the value would stay positive and look like an ordinary time.
    return (time_t)(int32_t)v;
}

time_t utc(int year, int month, int day) {
    struct tm t;
    // Hours, minutes and seconds stay zero, so timegm yields midnight UTC.
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return timegm(&t);
}

int month_days(int year, int month) {
    // Counts the days between two firsts of the month, so leap years come from timegm; December
    // has to look at January of the next year.
    time_t first_of_next = month == 12 ? utc(year + 1, 1, 1) : utc(year, month + 1, 1);
    return (int)((first_of_next - utc(year, month, 1)) / 86400);
}

int weekday_of(int year, int month, int day) {
    time_t t = utc(year, month, day);
    struct tm out;
    gmtime_r(&t, &out);
    return out.tm_wday; // 0 Sunday
}

// The day of the month a rule names, by the calendar; 0 when it names none.
int oracle_day(int year, int month, int week, int day) {
    int last = month_days(year, month);
    if (week == 0) {
        // Day 63 names the last day whatever the month's length.
        if (day == 63)
            return last;
        return day >= 1 && day <= last ? day : 0;
    }
    // Rules count weekdays from 1 for Sunday and tm_wday from 0, hence day - 1; the added 7 keeps
    // the remainder from going negative. March 2010 starts on a Monday, so Sunday gives 1 + (0 - 1
    // + 7) % 7 = 7, and week 2 gives the 14th.
    int first = 1 + ((day - 1) - weekday_of(year, month, 1) + 7) % 7;
    int d = first + 7 * ((week == 7 ? 5 : week) - 1);
    // A fifth week may not exist: for Sundays in February 2010, 7 + 28 = 35 falls back to 28.
    while (d > last)
        d -= 7;
    return d;
}

struct Result {
    time_t value;
    std::string text;
};

Result calc(time_t input, int year) {
    char text[64];
    // The filler shows whether the call wrote a text, and whether it ended it.
    memset(text, '#', sizeof text);
    time_t v = ConfCalculateTimeZone(input, year, text);
    text[63] = 0;
    // The longest refusal has 24 characters, so its terminator must lie within the first 25 bytes.
    // The zero put at index 63 is outside that window and only bounds the string.
    return {v, memchr(text, 0, 25) ? std::string(text) : std::string("(not terminated)")};
}

} // namespace

TEST(DaylightSaving, EveryRuleOfTheCenturyMatchesTheCalendar) {
    const int weeks[] = {0, 1, 2, 3, 4, 5, 7};
    int count = 0;
    for (int year = 2000; year <= 2037; ++year)
        for (int month = 1; month <= 12; ++month)
            for (int week : weeks) {
                // Week 0: the days of the month 1 to 31 and 63 (the last);
                // otherwise the weekdays 1 to 7.
                for (int d = 1; d <= (week == 0 ? 32 : 7); ++d) {
                    const int day = d == 32 ? 63 : d;
                    // Every half hour comes round, and the year comes from
                    // the argument or from the rule's own bits in turn.
                    const int half_hours = count % 64;
                    const bool own_year = count % 2 == 0;
                    ++count;
                    // When the argument gives the year, the rule's own year bits hold unrelated
                    // values, which the argument must override.
                    const time_t r = own_year ? rule(month, week, day, half_hours, year - 2000)
                                              : rule(month, week, day, half_hours, (count * 7) % 64);
                    const Result got = calc(r, own_year ? 0 : year);
                    const int expected = oracle_day(year, month, week, day);
                    // Only week 0 gets here, for a day past the month's end such as 30 February.
                    if (expected == 0) {
                        EXPECT_EQ(got.value, 0) << year << "-" << month << " week " << week << " day " << day;
                        EXPECT_EQ(got.text, "Unacceptable day");
                        continue;
                    }
                    // The time may run past the named day: 63 half hours are 31.5 hours. The
                    // latest rule, 31 December 2037, still ends on 1 January 2038, inside the
                    // 32-bit range.
                    const time_t want = utc(year, month, expected) + half_hours * 1800;
                    ASSERT_EQ(got.value, want) << year << "-" << month << " week " << week << " day " << day
                                               << " half hours " << half_hours;
                }
            }
}

TEST(DaylightSaving, Examples) {
    const time_t second_sunday_march = rule(3, 2, 1, 4, 0);
    EXPECT_EQ(calc(second_sunday_march, 2010).value, 1268532000); // 14 March 2010, 02:00
    // Weeks 5 and 7 both mean the last one, here the fifth Sunday of October.
    EXPECT_EQ(calc(rule(10, 5, 1, 0, 0), 2010).value, utc(2010, 10, 31));
    EXPECT_EQ(calc(rule(10, 7, 1, 0, 0), 2010).value, utc(2010, 10, 31));
    EXPECT_EQ(calc(rule(2, 0, 63, 0, 0), 2012).value, utc(2012, 2, 29));
    EXPECT_EQ(calc(rule(2, 0, 63, 0, 0), 2011).value, utc(2011, 2, 28));
    // The rule's own year when the argument is 0.
    EXPECT_EQ(calc(rule(3, 2, 1, 4, 10), 0).value, 1268532000);
    // The other bits do not matter.
    const time_t noisy = (time_t)(int32_t)((uint32_t)rule(3, 2, 1, 4, 10) | 0x7E000000u);
    // Bits 25 to 30 are all set in this input and must not change the result.
    EXPECT_EQ(calc(noisy, 0).value, 1268532000);
}

TEST(DaylightSaving, OrdinaryTimesPassThrough) {
    // None of these has bit 31 set, so they come back unchanged even with years that a rule would
    // be refused for.
    const time_t times[] = {0, 1, 1268532000, 0x7FFFFFFF};
    for (time_t t : times)
        for (int year : {0, 2010, 1999, 2100})
            EXPECT_EQ(ConfCalculateTimeZone(t, year, nullptr), t);
}

TEST(DaylightSaving, RefusedRules) {
    struct Case {
        time_t input;
        int year;
        const char* text;
    };
    // Each row spoils one part of a rule. Weekday 0 is reported as a bad day and weekday 8 as a
    // bad day of week; year bits of 39 mean 2039.
    const Case cases[] = {
        {rule(3, 6, 1, 0, 0), 2010, "Unacceptable week"},
        {rule(3, 1, 8, 0, 0), 2010, "Unacceptable day of week"},
        {rule(3, 1, 0, 0, 0), 2010, "Unacceptable day"},
        {rule(13, 1, 1, 0, 0), 2010, "Unacceptable month"},
        {rule(0, 1, 1, 0, 0), 2010, "Unacceptable month"},
        {rule(3, 1, 1, 0, 0), 2039, "Unacceptable year"},
        {rule(3, 1, 1, 0, 0), 1999, "Unacceptable year"},
        {rule(3, 1, 1, 0, 39), 0, "Unacceptable year"},
        {rule(4, 0, 31, 0, 0), 2010, "Unacceptable day"},
        {rule(2, 0, 30, 0, 0), 2012, "Unacceptable day"},
        {rule(2, 0, 29, 0, 0), 2011, "Unacceptable day"},
        {rule(2, 0, 62, 0, 0), 2011, "Unacceptable day"},
    };
    for (const Case& c : cases) {
        const Result got = calc(c.input, c.year);
        EXPECT_EQ(got.value, 0) << c.text;
        EXPECT_EQ(got.text, c.text);
    }
    // Without a text buffer the refusal is the result alone.
    EXPECT_EQ(ConfCalculateTimeZone(rule(3, 6, 1, 0, 0), 2010, nullptr), 0);
}

TEST(DaylightSaving, TheYear2038EndsWhereASigned32BitTimeEnds) {
    // 2038-01-19 03:00 fits; 03:30 passes 03:14:07 and is refused on both targets.
    EXPECT_EQ(calc(rule(1, 0, 19, 6, 0), 2038).value, 2147482800);
    // The year itself is accepted just above; it is the finished time, 2147484600, that exceeds
    // 2147483647.
    const Result past = calc(rule(1, 0, 19, 7, 0), 2038);
    EXPECT_EQ(past.value, 0);
    EXPECT_EQ(past.text, "Unacceptable year");
    const Result october = calc(rule(10, 5, 1, 4, 38), 0);
    EXPECT_EQ(october.value, 0);
    EXPECT_EQ(october.text, "Unacceptable year");
}

TEST(DaylightSaving, TheTextIsCopiedWithItsTerminatorAndNoFurther) {
    char text[40];
    memset(text, '#', sizeof text);
    EXPECT_EQ(ConfCalculateTimeZone(rule(3, 1, 8, 0, 0), 2010, text), 0);
    EXPECT_STREQ(text, "Unacceptable day of week"); // 24 characters, the longest
    // The terminator is at index 24, so index 25 is the first byte that must keep its filler.
    EXPECT_EQ(text[25], '#');
    memset(text, '#', sizeof text);
    ConfCalculateTimeZone(rule(3, 1, 0, 0, 0), 2010, text);
    EXPECT_STREQ(text, "Unacceptable day");
    EXPECT_EQ(text[17], '#');
}
