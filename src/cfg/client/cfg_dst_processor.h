// Daylight-saving rules packed into a negative time value: unpacking,
// checking, and the time of the day a rule names in a year.
#ifndef KESTOVA_CFG_CLIENT_CFG_DST_PROCESSOR_H
#define KESTOVA_CFG_CLIENT_CFG_DST_PROCESSOR_H

#include <stdint.h>

// Result codes of validate(), the indexes of dst_error_str.
enum cfg_dst_result_t : int {
    DST_SUCCESS = 0,
    DST_BAD_YEAR = 1,
    DST_BAD_MONTH = 2,
    DST_BAD_DAY = 3,
    DST_BAD_WEEK = 4,
    DST_BAD_WEEKDAY = 5,
};
extern const char* const dst_error_str[6];

// Rule bits: 0-3 month, 4-6 week (0 day of month, 1-4 that occurrence,
// 5 and 7 the last, 6 invalid), 7-12 day (day of month or 63 for the last;
// with a week, the weekday 1 Sunday .. 7 Saturday), 13-18 half hours,
// 19-24 year - 2000.
class cfg_dst_processor {
public:
    // Year 0 takes the rule's own year. Only the low 32 bits of the value count.
    cfg_dst_processor(long input_time, int year);

    // A cfg_dst_result_t; on success `day` holds the day of the month.
    int validate();
    // Seconds from 1970-01-01 00:00 of (year, month, day, daytime), without
    // a zone offset. Formed in 64 bits: from 19 January 2038 on the value no
    // longer fits a signed 32-bit time, and the caller refuses it.
    int64_t get_num_sec() const;
    int month_lastday(int month) const;
    // The date of `month` that falls on the same weekday as the year's doomsday.
    int month_doomdate() const;

    int year;
    int month;
    int week;
    int day;
    int daytime;
};

#endif
