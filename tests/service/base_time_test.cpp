// Current time, deadlines and the text stamps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kestova/gservice.h"
#include "service/base/gtime_internal.h"

namespace {

using ::testing::MatchesRegex;

// Milliseconds are added and the microseconds brought back into 0 to 999999. For 10 s 1000 us plus
// 999 ms, 1000 + 999000 makes a full second, giving 11 s 0 us; subtracting 1 ms from 10 s borrows
// one, giving 9 s 999000 us.
TEST(BaseStamp, DeadlineArithmetic) {
    struct Case {
        long sec, usec;
        int ms;
        long expect_sec, expect_usec;
    } cases[] = {
        {10, 1000, 999, 11, 0},    {10, 0, 0, 10, 0},      {10, 999999, 1, 11, 999},
        {10, 500000, 2500, 13, 0}, {10, 0, -1, 9, 999000}, {0, 0, 86400000, 86400, 0},
    };
    for (const Case& c : cases) {
        struct timeval t = {(time_t)c.sec, (suseconds_t)c.usec};
        struct timeval r = gservice::timeval_add_ms(t, c.ms);
        EXPECT_EQ((long)r.tv_sec, c.expect_sec) << c.sec << "." << c.usec << " + " << c.ms;
        EXPECT_EQ((long)r.tv_usec, c.expect_usec) << c.sec << "." << c.usec << " + " << c.ms;
    }
    // The deadline is taken between two clock readings, so it must lie between each of them plus
    // 1.5 s, however slowly the test runs.
    struct timeval before = usectime();
    struct timeval d = usectime_ex(1500);
    struct timeval after = usectime();
    long long dl = (long long)d.tv_sec * 1000000 + d.tv_usec;
    EXPECT_GE(dl, (long long)before.tv_sec * 1000000 + before.tv_usec + 1500000);
    EXPECT_LE(dl, (long long)after.tv_sec * 1000000 + after.tv_usec + 1500000);
    EXPECT_LT(d.tv_usec, 1000000);
    time_val_t tv = {0, 0};
    get_usec_time(&tv);
    EXPECT_GE(tv.tv_sec, (int)before.tv_sec);
    // With null the call only has to return.
    get_usec_time(nullptr);
}

// Switches the stamps to UTC so that the expected texts do not depend on the machine's time zone,
// then puts the earlier setting back, because the switch outlives a single test.
class BaseStampUtc : public ::testing::Test {
protected:
    void SetUp() override { prev_ = time__stamp_UTC(1); }
    void TearDown() override { time__stamp_UTC(prev_); }
    int prev_ = 0;
};

TEST_F(BaseStampUtc, SwitchReturnsThePreviousSetting) {
    EXPECT_EQ(_conn_is_utc_time(), 1);
    EXPECT_EQ(time__stamp_UTC(0), 1);
    EXPECT_EQ(time__stamp_UTC(-1), 0) << "a negative value only reads";
    EXPECT_EQ(_conn_is_utc_time(), 0);
    // The value is stored as given, not reduced to 1: the next read returns 5.
    EXPECT_EQ(time__stamp_UTC(5), 0);
    EXPECT_EQ(_conn_is_utc_time(), 5);
}

// The rows depend on their order, since each stamp is compared with the hour and tens of minutes
// of the one before. From 599 s to 600 s the time moves from 00:09 to 00:10, so the date appears;
// at 605 s it is dropped again. The fraction is cut, not rounded: 999999 us shows as 9999.
TEST_F(BaseStampUtc, DateAtMostOncePerTenMinutes) {
    struct Case {
        long sec, usec;
        const char* text;
    } cases[] = {
        {946688400, 0, "01/01/00 01:00:00.0000"},
        {946688401, 0, "01:00:01.0000"},
        {5, 123456, "01/01/70 00:00:05.1234"},
        {5, 999999, "00:00:05.9999"},
        {599, 100, "00:09:59.0001"},
        {600, 0, "01/01/70 00:10:00.0000"},
        {605, 0, "00:10:05.0000"},
        {3599, 0, "01/01/70 00:59:59.0000"},
        {3600, 0, "01/01/70 01:00:00.0000"},
        {86400 + 3600, 0, "01:00:00.0000"}, // only the hour and the tens of minutes count
    };
    struct timeval prime = {45240, 0}; // 12:34, unlike the first case's hour
    time__stamp_from_timeval(&prime);
    for (const Case& c : cases) {
        struct timeval tv = {(time_t)c.sec, (suseconds_t)c.usec};
        EXPECT_STREQ(time__stamp_from_timeval(&tv), c.text) << c.sec;
    }
}

TEST(BaseStamp, TextShapes) {
    EXPECT_THAT(date__str(), MatchesRegex("[0-9]{2}/[0-9]{2}/[0-9]{2}"));
    EXPECT_THAT(time_stamp_str(), MatchesRegex("[0-9]{2}/[0-9]{2}/[0-9]{2}@[0-9]{2}:[0-9]{2}:[0-9]{2}"));
    EXPECT_THAT(time__str(), MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4}"));
    // Copied to a string before the second call, so the comparison holds even if both calls use
    // one buffer.
    std::string first = time__stamp();
    std::string second = time__stamp();
    EXPECT_THAT(second, MatchesRegex("([0-9]{2}/[0-9]{2}/[0-9]{2} )?[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4}"));
    EXPECT_LE(second.size(), first.size());
}

} // namespace
