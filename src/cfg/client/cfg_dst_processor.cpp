// Daylight-saving rules: the doomsday method over the years 2000 to 2038,
// and the exported ConfCalculateTimeZone.
#include "cfg/client/cfg_dst_processor.h"

#include <string.h>

#include "kestova/cfgclient.h"

// Turns a daylight-saving rule packed into a negative time value into the second at which it falls
// in a given year. The constructor unpacks the fields, validate() checks them and replaces a
// weekday or last-day rule by a day of the month, and get_num_sec() counts from 1970. validate()
// must succeed first, and since it overwrites `day` it is meant for one run per object.
const char* const dst_error_str[6] = {
    "Success",          "Unacceptable year", "Unacceptable month",
    "Unacceptable day", "Unacceptable week", "Unacceptable day of week",
};

cfg_dst_processor::cfg_dst_processor(long input_time, int year_) {
    // Unsigned, so the shifts below bring in zeros rather than copies of the sign bit.
    const uint32_t v = static_cast<uint32_t>(input_time);
    month = static_cast<int>(v & 0xF);
    week = static_cast<int>((v >> 4) & 0x7);
    day = static_cast<int>((v >> 7) & 0x3F);
    daytime = static_cast<int>((v >> 13) & 0x3F);
    year = year_ != 0 ? year_ : static_cast<int>((v >> 19) & 0x3F) + 2000;
}

int cfg_dst_processor::month_lastday(int m) const {
    switch (m) {
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    case 2:
        // Exact over 2000 to 2038.
        return year % 4 == 0 ? 29 : 28;
    default:
        return 31;
    }
}

int cfg_dst_processor::month_doomdate() const {
    static const int dates[13] = {0, 31, 28, 7, 4, 9, 6, 11, 8, 5, 10, 7, 12};
    const bool leap = year % 4 == 0;
    // January's 31 or 32 equals 3 or 4 modulo 7, which is all validate() uses.
    if (month == 1)
        return leap ? 32 : 31;
    if (month == 2)
        return leap ? 29 : 28;
    return dates[month];
}

int cfg_dst_processor::validate() {
    if (year == 0 || year < 2000 || year > 2038)
        return DST_BAD_YEAR;
    if (month < 1 || month > 12)
        return DST_BAD_MONTH;
    if (day == 0)
        return DST_BAD_DAY;
    const int last = month_lastday(month);
    if (week != 0) {
        if (week == 6 || week > 7)
            return DST_BAD_WEEK;
        if (day < 1 || day > 7)
            return DST_BAD_WEEKDAY;
        const int y = year - 2000;
        // The year's doomsday, 0 standing for Saturday (3, a Tuesday, for 2000).
        const int doomsday = ((y / 12 + y % 12 + (y % 12) / 4) % 7 + 3) % 7;
        const int p = (month_doomdate() - 1) % 7;
        // Last Sunday of March 2000 (week 5, day 1): doomsday 3, p 6, first = 1 + 4 = 5; 5 + 28 =
        // 33 exceeds 31, so the day becomes 26.
        const int first = 1 + (((day + p - doomsday) % 7) + 7) % 7;
        day = first + 7 * (week - 1);
        while (day > last)
            day -= 7;
    } else if (day == 63) {
        day = last;
    }
    if (day < 1 || day > last)
        return DST_BAD_DAY;
    return DST_SUCCESS;
}

int64_t cfg_dst_processor::get_num_sec() const {
    // The second term counts the leap days of earlier years: for 2000, 31 / 4 = 7 (1972 to 1996),
    // giving 10957 days.
    int64_t days = static_cast<int64_t>(year - 1970) * 365 + (year - 1969) / 4;
    for (int m = 1; m < month; ++m)
        days += month_lastday(m);
    days += day - 1;
    return days * 86400 + static_cast<int64_t>(daytime) * 1800;
}

extern "C" KS_API time_t ConfCalculateTimeZone(time_t input_time, int year, char* error_msg) {
    // Only negative values carry a rule; others are already times.
    if (input_time >= 0)
        return input_time;
    cfg_dst_processor rule(static_cast<long>(input_time), year);
    int result = rule.validate();
    int64_t seconds = 0;
    if (result == DST_SUCCESS) {
        seconds = rule.get_num_sec();
        // Both targets refuse what a signed 32-bit time cannot hold.
        if (seconds > INT32_MAX)
            result = DST_BAD_YEAR;
    }
    if (result == DST_SUCCESS)
        return static_cast<time_t>(seconds);
    // The buffer is optional, but needs room for 25 characters.
    if (error_msg) {
        // The longest text is 24 characters; its NUL goes with it.
        const char* text = dst_error_str[result];
        size_t n = strlen(text) + 1;
        if (n > 25)
            n = 25;
        memcpy(error_msg, text, n);
        error_msg[n - 1] = '\0';
    }
    return 0;
}
