// Utilities: true/false and numeric tests, escaping, delimiters, key filter, threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "SettingsFixture.h"
#include "settings/Clock.h"
#include "settings/KeyValuePairList.h"
#include "settings/Timer.h"
#include "settings/Utilities.h"

namespace {

// A row for both true/false tests: the text may be null, and the expected flag is compared
// directly or first turned into "true" or "false".
struct TextCase {
    const char* in;
    bool expected;
};

// The input must be a non-empty beginning of "true": "tru" passes, "truex" is too long. isFalse()
// is the plain opposite, so null, "" and "yes" all count as false.
TEST(UtilitiesTest, IsTrueIsACaseSensitivePrefixOfTrue) {
    const TextCase cases[] = {{"true", true},   {"tru", true},    {"t", true},    {"True", false},
                              {"TRUE", false},  {"truex", false}, {"yes", false}, {"", false},
                              {nullptr, false}, {"1", false}};
    for (const TextCase& c : cases) {
        EXPECT_EQ(Utilities::isTrue(c.in), c.expected) << (c.in ? c.in : "(null)");
        EXPECT_EQ(Utilities::isFalse(c.in), !c.expected) << (c.in ? c.in : "(null)");
    }
}

TEST(UtilitiesTest, BooleanNormalisationAcceptsPrefixesInAnyCase) {
    // The accepted words are "yes", "on", "true" and "1", each also cut short. "o" begins both
    // "on" and "off" and counts as true; "yesterday" and "10" run past their word and are false.
    const TextCase cases[] = {{"YES", true}, {"On", true}, {"o", true},    {"1", true},         {"T", true},
                              {"tr", true},  {"Y", true},  {"off", false}, {"no", false},       {"0", false},
                              {"2", false},  {"", false},  {"10", false},  {"yesterday", false}};
    for (const TextCase& c : cases)
        EXPECT_STREQ(Utilities::getTrueFalseToLower(c.in), c.expected ? "true" : "false") << c.in;
    // Null stays null here, while getTrueOrFalse() turns it into "false", so callers of this form
    // must expect a null result.
    EXPECT_EQ(Utilities::getTrueFalseToLower(nullptr), nullptr);
    // The case-sensitive form refuses capitals.
    EXPECT_STREQ(Utilities::getTrueOrFalse("YES"), "false");
    EXPECT_STREQ(Utilities::getTrueOrFalse("yes"), "true");
    EXPECT_STREQ(Utilities::getTrueOrFalse(nullptr), "false");
}

TEST(UtilitiesTest, TlsSwitchAndNumericTests) {
    EXPECT_TRUE(Utilities::isTrueTls("1"));
    for (const char* s : {"10", "0", "true", "", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(Utilities::isTrueTls(s));
    // An empty text counts as numeric because it holds no character that is not a digit; null does
    // not. Signs, blanks and points are refused.
    for (const char* s : {"0042", "", "7"})
        EXPECT_TRUE(Utilities::isNumeric(s)) << s;
    for (const char* s : {"-1", " 5", "5 ", "1.5", "+3", static_cast<const char*>(nullptr)})
        EXPECT_FALSE(Utilities::isNumeric(s));
    // The pairs sit on both sides of a step in length, as 9 gives 1 and 10 gives 2; zero still
    // takes one digit.
    const std::pair<int, int> sizes[] = {{0, 1}, {9, 1}, {10, 2}, {99, 2}, {100, 3}, {65535, 5}};
    for (auto [n, len] : sizes)
        EXPECT_EQ(Utilities::getNumberStringSize(n), len) << n;
    EXPECT_STREQ(Utilities::getTFString(true), "True");
    EXPECT_STREQ(Utilities::getTFString(false), "False");
}

TEST(UtilitiesTest, EscapingReplacesTheEightCharacters) {
    Utilities u;
    EXPECT_STREQ(u.setEscapeChars("a<b & 'c'", false), "a&lt;b &amp; &apos;c&apos;");
    EXPECT_STREQ(u.setEscapeChars("\t\r\n\">", false), "&#x9;&#xD;&#xA;&quot;&gt;");
    EXPECT_STREQ(u.setEscapeChars("plain", false), "plain");
    EXPECT_STREQ(u.setEscapeChars("", false), "");
    EXPECT_EQ(u.setEscapeChars(nullptr, false), nullptr);
    // In list mode the delimiter is kept even when it is special.
    EXPECT_STREQ(u.setEscapeChars("&k&a<b", true), "&k&a&lt;b");
    // The same text without list mode: both "&" are escaped. In list mode the first character is
    // the delimiter and stays, but "<" inside a value is escaped either way.
    EXPECT_STREQ(u.setEscapeChars("&k&a<b", false), "&amp;k&amp;a&lt;b");
}

TEST(UtilitiesTest, WireAndDisplayDelimiters) {
    Utilities u;
    // The first character names the delimiter, and each occurrence becomes 0x1E. The expected
    // literal is split because "\x1Ea" would be read as one longer hex escape.
    EXPECT_STREQ(u.repDelimiter("|a|1|"), "\x1E"
                                          "a\x1E"
                                          "1\x1E");
    EXPECT_STREQ(u.repDelimiter(""), "");
    cfg.setLogPrintUserDataDelimiter(",");
    // Here the first character is replaced throughout by the delimiter set in cfg, so a text that
    // already uses it comes back unchanged.
    EXPECT_STREQ(u.cvtDelimiter("|a|1|"), ",a,1,");
    EXPECT_STREQ(u.cvtDelimiter(",a,1"), ",a,1");
    cfg.setLogPrintUserDataDelimiter("|");
    EXPECT_STREQ(u.cvtDelimiter("\x1E"
                                "a\x1E"
                                "1"),
                 "|a|1");
}

TEST(UtilitiesTest, ListFilterKeepsRequestedKeysInOrder) {
    Utilities u;
    // The first character of each text is its own delimiter, and the result uses that of the list:
    // keys ",b,a" over a "|" list give "|b|2|a|1|". Empty keys are skipped, an empty value counts
    // as NoMatch, and the first of two equal keys wins.
    struct Case {
        const char* keys;
        const char* list;
        const char* expected;
    } cases[] = {
        {"|b|x", "|a|1|b|2|", "|b|2|x|NoMatch|"},
        {"||b", "|a|1|b|2|", "|b|2|"},
        {"|a", ",a,,b,2,", ",a,NoMatch,"},
        {",b,a", "|a|1|b|2|", "|b|2|a|1|"},
        {"|k", "|k|1|k|2|", "|k|1|"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(u.GetListFilter(c.keys, c.list), c.expected) << c.keys << " / " << c.list;
}

TEST(UtilitiesTest, ListFilterGrowsForManyUnmatchedKeys) {
    // Each missing key adds "NoMatch": the result is sized from the input,
    // not from a fixed margin.
    Utilities u;
    // The 500 keys take 3390 characters and the expected result 7391, as each key gains "|NoMatch"
    // beside its own text.
    std::string keys, expected = "|";
    for (int i = 0; i < 500; ++i) {
        keys += "|key" + std::to_string(i);
        expected += "key" + std::to_string(i) + "|NoMatch|";
    }
    EXPECT_EQ(std::string(u.GetListFilter(keys.c_str(), "|a|1|")), expected);
}

// Both are atomic because the new thread writes them and the test thread reads them.
std::atomic<int> threadRuns{0};
std::atomic<bool> threadGotNull{false};

void threadBody(void* arg) {
    threadGotNull = (arg == nullptr);
    threadRuns++;
}

TEST(UtilitiesTest, CreateThreadRunsTheFunctionWithANullArgument) {
    Utilities u;
    ASSERT_TRUE(u.createThread(threadBody));
    // The thread is left joinable and the caller must join it; only after the join are the two
    // results sure to be written.
    ASSERT_EQ(pthread_join(u.getThreadHandle(), nullptr), 0);
    EXPECT_EQ(threadRuns.load(), 1);
    EXPECT_TRUE(threadGotNull.load());
    EXPECT_FALSE(u.createThread(nullptr));
}

TEST(UtilitiesTest, ToLowerCopies) {
    Utilities u;
    EXPECT_STREQ(u.getToLower("DNIS Abc"), "dnis abc");
    EXPECT_EQ(u.getToLower(nullptr), nullptr);
}

class TimerTest : public SettingsTest {};

// An unarmed timer reports itself as exceeded, so isSet() is needed to tell "never armed" from
// "run out". The limit is inclusive: armed with 500, it is not exceeded after 499 ms but is after
// 500.
TEST_F(TimerTest, OneShotOnTheMonotonicClock) {
    Timer t;
    EXPECT_FALSE(t.isSet());
    EXPECT_TRUE(t.isExceeded());
    t.set(500);
    EXPECT_TRUE(t.isSet());
    clock.advance(499);
    EXPECT_FALSE(t.isExceeded());
    clock.advance(1);
    EXPECT_TRUE(t.isExceeded());
    clock.advance(10000);
    EXPECT_TRUE(t.isExceeded()) << "an armed timer stays exceeded";
    t.reset();
    EXPECT_FALSE(t.isSet());
    EXPECT_TRUE(t.isExceeded());
    // Zero and negative times leave the timer unarmed.
    t.set(0);
    EXPECT_FALSE(t.isSet());
    EXPECT_TRUE(t.isExceeded());
    t.set(-5);
    EXPECT_FALSE(t.isSet());
    EXPECT_TRUE(t.isExceeded());
}

TEST_F(TimerTest, WallClockChangesDoNotMoveIt) {
    Timer t;
    t.set(1000);
    clock.setWall(clock.wall - 3600 * 1000);
    // Moves the monotonic time alone; advance() would move the wall clock as well.
    clock.mono += 1000;
    EXPECT_TRUE(t.isExceeded()) << "setting the wall clock back does not delay the timer";
    t.set(1000);
    clock.setWall(clock.wall + 3600 * 1000);
    EXPECT_FALSE(t.isExceeded()) << "setting the wall clock forward does not fire it";
}

} // namespace

namespace {

class ClockTest : public SettingsTest {};

TEST_F(ClockTest, StampsAndLocalTimeFollowTheInstalledClock) {
    char buf[40];
    EXPECT_STREQ(Clock::formatStamp(buf, sizeof buf), "06/15/26 14:03:07.123 ");
    WallTime a = Clock::toLocal(1781532187123LL);
    // One day and one millisecond later, hence day 16 and millisecond 124.
    WallTime b = Clock::toLocal(1781532187123LL + 86400000LL + 1);
    // Back in the second of the first call after one for another day, so a stale cache entry would
    // show as day 16.
    WallTime c = Clock::toLocal(1781532187999LL);
    EXPECT_EQ(a.day, 15);
    EXPECT_EQ(b.day, 16);
    EXPECT_EQ(b.millisecond, 124);
    EXPECT_EQ(c.day, 15) << "the per-second cache is keyed by the second";
    EXPECT_EQ(c.millisecond, 999);
    clock.advance(1000);
    EXPECT_EQ(Clock::monotonicMs(), 1001000);
    EXPECT_EQ(Clock::wallNow().second, 8);
    // Null brings back the system clock, which must read later than September 2020; the fixture's
    // clock is then installed again.
    Clock::install(nullptr);
    EXPECT_GT(Clock::wallMs(), 1600000000000LL) << "the system clock is back";
    Clock::install(&clock);
}

} // namespace

namespace {

class UserDataLogTest : public SettingsTest {};

// The traces of the escaping, the pair list and the key filter quote a text
// the caller marked as user data only while log_print_udata allows it; an
// unmarked text is always shown.
TEST_F(UserDataLogTest, MarkedTextsFollowTheSetting) {
    cfg.setLogPrintLevel("detail");
    logr.setConfig(false);
    // The text that stands in the trace in place of each hidden part.
    const std::string hidden = "user data not logged per configuration value of log_print_udata = false";
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "log_print_udata true" : "log_print_udata false");
        // Changed after logr.setConfig() and still in force for the traces of this round.
        cfg.setLogPrintUData(shown ? "true" : "false");
        ::testing::internal::CaptureStdout();
        // The last argument marks the text as user data; the next call leaves it out, so its text
        // shows in both rounds.
        util.setEscapeChars("|CardNo|4111", true, true);
        util.setEscapeChars("PlainKey", false);
        {
            // The inner block destroys the list before the capture ends, so whatever its
            // destructor logs is searched too.
            KeyValuePairList list;
            list.addElement("|CardNo|4111", true);
        }
        util.GetListFilter("|CardNo", "|CardNo|4111");
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Input PlainKey message"), std::string::npos) << out;
        if (shown) {
            EXPECT_NE(out.find("key <CardNo> value <4111>"), std::string::npos) << out;
            EXPECT_NE(out.find("Input |CardNo|4111 message"), std::string::npos) << out;
        } else {
            // The bare value is searched for, so a leak from the escaping, the pair list or the
            // key filter would fail here.
            EXPECT_EQ(out.find("4111"), std::string::npos) << out;
            EXPECT_EQ(out.find("CardNo"), std::string::npos) << out;
            EXPECT_NE(out.find("Input " + hidden + " message"), std::string::npos) << out;
            EXPECT_NE(out.find("key <" + hidden + "> value <" + hidden + ">"), std::string::npos) << out;
        }
    }
}

} // namespace
