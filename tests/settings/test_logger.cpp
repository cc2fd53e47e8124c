// The logger: thresholds, the write test, prefixes, outputs, files and rotation.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "SettingsFixture.h"
#include "settings/FatalStop.h"

#include "settings/LogPrefix.h"
#include "settings/XaqOptions.h"
#include <unistd.h>

namespace {

class LoggerTest : public SettingsTest {
protected:
    // Logs one line and returns what reached the console.
    std::string consoleOf(const char* text, ksPORT port, ksRQ rq, const char* caller, LogSeverity sev) {
        ::testing::internal::CaptureStdout();
        // The capture holds one line at a time: gtest allows a single stdout capture at once, so
        // this helper must not be called between another CaptureStdout and its GetCapturedStdout.
        log(text, port, rq, caller, sev);
        return ::testing::internal::GetCapturedStdout();
    }
    // Logs long lines until the logger has moved to a new file; returns the new name.
    std::string rotateOnce() {
        // The name may be null while no file is open; it is mapped to an empty string so that the
        // comparisons below work on text.
        const std::string before = logr.getLogFileName() ? logr.getLogFileName() : "";
        std::string text(60000, 'x');
        // With the 100,000-byte segment its callers set, the second line brings the count past the
        // limit (two times 60,000 plus prefixes). Four tries cover a count that starts anywhere,
        // and if no rotation comes the old name is returned, which a caller sees as an unchanged
        // name.
        for (int i = 0; i < 4 && before == (logr.getLogFileName() ? logr.getLogFileName() : ""); ++i)
            log(text.c_str(), ksNO_PORT, 1, nullptr, flow);
        return logr.getLogFileName() ? logr.getLogFileName() : "";
    }
    // Changes the settings alone; the logger takes them over at the setConfig or logToFile that
    // follows. Without stamps and name the prefix shrinks to the 16 characters of "FL|00000001|:::
    // ", which the byte counts in these tests rely on.
    void noStamps() {
        cfg.setLogPrintDate("no");
        cfg.setLogPrintTime("no");
    }
};

TEST_F(LoggerTest, ThresholdMatrix) {
    // The value "zzz" names no level, so in those rows the verbose value decides by itself. A
    // level that is recognised wins over it: "all" alone gives debug, but "all" with "xml" gives
    // xml. Of several names in one value the more detailed counts, as "flowxml" shows. The debug
    // switch lowers the threshold to xml at least, so trace and none become xml while debug and
    // detail stay as they are.
    struct Case {
        const char* verbose;
        const char* level;
        const char* debugSwitch;
        LogSeverity expected;
    } cases[] = {
        {"all", "xml", "no", xml},           {"all", "detail", "no", detail},
        {"all", "zzz", "no", debug},         {"interaction", "zzz", "no", interaction},
        {"standard", "zzz", "no", standard}, {"trace", "zzz", "no", trace},
        {"none", "zzz", "no", none},         {"none", "none", "no", none},
        {"trace debug", "zzz", "no", debug}, {"trace", "flow", "no", flow},
        {"all", "debug", "no", debug},       {"all", "flowxml", "no", xml},
        {"trace", "zzz", "yes", xml},        {"none", "zzz", "yes", xml},
        {"all", "zzz", "yes", debug},        {"all", "detail", "yes", detail},
    };
    // The rows run on one logger that keeps its former threshold when no name is recognised, so
    // each row sets all three options before it reconfigures.
    for (const Case& c : cases) {
        cfg.setVerbose(c.verbose);
        cfg.setLogPrintLevel(c.level);
        cfg.setLogDebug(c.debugSwitch);
        logr.setConfig(false);
        EXPECT_EQ(logr.getLogCfg().getSeverity(), c.expected) << c.verbose << " / " << c.level;
    }
    // A verbose value that names no level keeps the former threshold.
    cfg.setLogDebug("no");
    cfg.setVerbose("trace");
    cfg.setLogPrintLevel("zzz");
    logr.setConfig(false);
    // The level is still "zzz", so neither option names a level now. The expected trace also shows
    // that "nothing" is not mistaken for "none".
    cfg.setVerbose("nothing");
    logr.setConfig(false);
    EXPECT_EQ(logr.getLogCfg().getSeverity(), trace);
}

TEST_F(LoggerTest, WriteTest) {
    // A logger of its own, because the shared one may have been configured by the time the test
    // body runs.
    Logger fresh;
    EXPECT_FALSE(fresh.isAnyLogging(severe)) << "nothing before the first configuration";
    logr.setConfig(false);
    // With the fixture's settings as they stand the threshold is xml: debug falls below it, xml
    // itself passes.
    EXPECT_FALSE(logr.isAnyLogging(debug));
    EXPECT_TRUE(logr.isAnyLogging(xml));
    cfg.setLogPrintLevel("detail");
    // The send and receive switches filter by direction on top of the threshold. At detail both
    // kinds would pass; with send off zerrint is dropped and zerrinf kept, and the next block
    // shows the reverse.
    cfg.setLogPrintSend("no");
    logr.setConfig(false);
    EXPECT_TRUE(logr.isAnyLogging(detail));
    EXPECT_FALSE(logr.isAnyLogging(zerrint));
    EXPECT_TRUE(logr.isAnyLogging(zerrinf));
    cfg.setLogPrintSend("yes");
    cfg.setLogPrintReceive("no");
    logr.setConfig(false);
    EXPECT_TRUE(logr.isAnyLogging(zerrint));
    EXPECT_FALSE(logr.isAnyLogging(zerrinf));
    // These values select neither the console nor a file, so even severe lines have nowhere to go
    // and the test says no. The last round leaves the output list empty, which is why "con" is set
    // again afterwards.
    for (const char* outputs : {"stderr", "network", "memory", ""}) {
        cfg.setLogFileName(outputs);
        logr.setConfig(false);
        EXPECT_FALSE(logr.isAnyLogging(severe)) << outputs;
    }
    // Only severe passes at interaction, since nothing is logged at 9 to 11.
    cfg.setLogFileName("con");
    cfg.setVerbose("interaction");
    cfg.setLogPrintLevel("zzz");
    logr.setConfig(false);
    EXPECT_FALSE(logr.isAnyLogging(trace));
    EXPECT_TRUE(logr.isAnyLogging(severe));
    // The threshold none shuts out severe too, although the console is configured.
    cfg.setVerbose("none");
    logr.setConfig(false);
    EXPECT_FALSE(logr.isAnyLogging(severe));
}

// The prefix is stamp, severity tag, request number as eight hex digits, then name:port:call
// id:connection id and a blank. Request 42 is 0x2a and prints as 0000002a; request 0 without a
// port prints as ffffffff, and ksNO_PORT leaves its field empty.
TEST_F(LoggerTest, PrefixIsByteExact) {
    cfg.setIVRName("IVR1");
    logr.setConfig(false);
    EXPECT_EQ(consoleOf("hello", 12, 42, "X::y()", flow),
              "06/15/26 14:03:07.123 FL|0000002a|IVR1:12:: hello\n");
    // A prefix is padded to the longest one before it. The first was 44 characters and the next is
    // 42, so without this reset two extra blanks would stand before the text.
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("t", ksNO_PORT, 0, nullptr, xml), "06/15/26 14:03:07.123 XM|ffffffff|IVR1::: t\n");
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("t", 3, 0xFFFFFFFFu, nullptr, severe),
              "06/15/26 14:03:07.123 SV|ffffffff|IVR1:3:: t\n");
}

// The date and time text is kept for a second: every line must still carry
// its own second and millisecond, also across a minute, a day, a year and a
// clock that goes back.
TEST_F(LoggerTest, StampFollowsTheClockFromLineToLine) {
    cfg.setLogPrintName("no");
    logr.setConfig(false);
    // The steps sit on both sides of each boundary: 59.999 to 00.000 over a minute, then back by
    // three milliseconds, then from year end to new year, and last a jump back of half a year.
    // Text kept for the wrong second would show up as a stale stamp in one of these rows.
    struct Step {
        int64_t wall;
        const char* stamp;
    } steps[] = {
        {1781532239999LL, "06/15/26 14:03:59.999 "}, {1781532240000LL, "06/15/26 14:04:00.000 "},
        {1781532240001LL, "06/15/26 14:04:00.001 "}, {1781532239998LL, "06/15/26 14:03:59.998 "},
        {1798761599999LL, "12/31/26 23:59:59.999 "}, {1798761600000LL, "01/01/27 00:00:00.000 "},
        {1781532187123LL, "06/15/26 14:03:07.123 "},
    };
    for (const Step& s : steps) {
        clock.setWall(s.wall);
        logr.resetPrefix();
        EXPECT_EQ(consoleOf("t", ksNO_PORT, 1, nullptr, flow), std::string(s.stamp) + "FL|00000001|::: t\n");
    }
    // Time without milliseconds, and the date alone.
    cfg.setLogPrintTimeMS("no");
    logr.setConfig(false);
    // Dropping ".123" makes the prefix four characters shorter than the lines before it, which
    // would otherwise be filled up with blanks.
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("t", ksNO_PORT, 1, nullptr, flow), "06/15/26 14:03:07 FL|00000001|::: t\n");
    cfg.setLogPrintTime("no");
    logr.setConfig(false);
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("t", ksNO_PORT, 1, nullptr, flow), "06/15/26 FL|00000001|::: t\n");
}

TEST_F(LoggerTest, PrefixTakesCallDataFromThePortRecord) {
    noStamps();
    cfg.setLogPrintName("no");
    // The default threshold would drop the debug and detail lines at the end of this test.
    cfg.setLogPrintLevel("detail");
    logr.setConfig(false);
    FakePort p;
    p.latestRq = 0x33;
    p.callId = "C1";
    p.hasCallId = true;
    p.connId = "00a1";
    p.hasConnId = true;
    tables.ports[12] = p;
    tables.ports[13] = FakePort{};
    // Request 0 means that the port's latest request is used, here 0x33. A request given by the
    // caller wins over it, as the next line shows with 3.
    EXPECT_EQ(consoleOf("a", 12, 0, nullptr, flow), "FL|00000033|:12:C1:00a1 a\n");
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("a", 12, 3, nullptr, flow), "FL|00000003|:12:C1:00a1 a\n");
    logr.resetPrefix();
    // Port 13 has a record left at its defaults and port 99 has none at all; both print their
    // number, request ffffffff and empty ids, so a missing record does not hinder the line.
    EXPECT_EQ(consoleOf("a", 13, 0, nullptr, flow), "FL|ffffffff|:13:: a\n");
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("a", 99, 0, nullptr, flow), "FL|ffffffff|:99:: a\n");
    logr.resetPrefix();
    // The caller's name is printed at debug and detail. The same call at flow, the last one here,
    // leaves it out.
    EXPECT_EQ(consoleOf("b", 99, 0, "KeyValuePairList::addElement()", debug),
              "DB|ffffffff|:99:: KeyValuePairList::addElement() b\n");
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("b", 99, 0, "KeyValuePairList::addElement()", detail),
              "EX|ffffffff|:99:: KeyValuePairList::addElement() b\n");
    logr.resetPrefix();
    EXPECT_EQ(consoleOf("b", 99, 0, "KeyValuePairList::addElement()", flow), "FL|ffffffff|:99:: b\n");
}

TEST_F(LoggerTest, DateAndTimeSwitches) {
    cfg.setLogPrintName("no");
    cfg.setLogPrintDate("no");
    logr.setConfig(false);
    EXPECT_EQ(consoleOf("a", ksNO_PORT, 1, nullptr, xml), "14:03:07.123 XM|00000001|::: a\n");
    logr.resetPrefix();
    cfg.setLogPrintTimeMS("no");
    logr.setConfig(false);
    EXPECT_EQ(consoleOf("a", ksNO_PORT, 1, nullptr, xml), "14:03:07 XM|00000001|::: a\n");
    logr.resetPrefix();
    // Milliseconds are switched on again while the time is off: the result shows the date alone,
    // so the millisecond switch has no effect by itself.
    cfg.setLogPrintTimeMS("yes");
    cfg.setLogPrintTime("no");
    cfg.setLogPrintDate("yes");
    logr.setConfig(false);
    EXPECT_EQ(consoleOf("a", ksNO_PORT, 1, nullptr, xml), "06/15/26 XM|00000001|::: a\n");
}

TEST(LogPrefixTest, TagsOfEverySeverity) {
    const char* tags[] = {"EX|", "DB|", "XM|", "FL|", "AP<", "AP>", "ZR<",
                          "ZR>", "TR|", "IN|", "??|", "ER|", "SV|", "??|"};
    // The array position is the numeric value of the severity, so inserting or reordering a
    // severity shifts this table as well.
    for (int s = 0; s <= 13; ++s)
        EXPECT_STREQ(LogPrefix::tagOf(static_cast<LogSeverity>(s)), tags[s]) << s;
    // A value far past the table must give the unknown tag and not read beyond the array.
    EXPECT_STREQ(LogPrefix::tagOf(static_cast<LogSeverity>(40)), "??|");
}

TEST(LogPrefixTest, PaddingFollowsTheLongestPrefix) {
    // One builder serves the whole test because the longest length so far is kept inside it.
    LogPrefix p;
    // "FL|00000001|" + name + ":::" + " " is 16 characters plus the name.
    auto build = [&p](int length) {
        // The argument is the wanted total length before padding, so it must be at least 16 or the
        // subtraction would wrap to a huge size.
        std::string name(static_cast<size_t>(length - 16), 'n');
        p.setPrefix(false, false, false, flow, 1, name.c_str(), ksNO_PORT, nullptr, nullptr, nullptr);
        return p.getLength() - length; // blanks added
    };
    // Length 40 sets the mark, so 35 gets 5 blanks. Length 50 raises the mark, so 45 gets 5 as
    // well, and after the reset the same 45 sets a new mark and gets none.
    EXPECT_EQ(build(40), 0);
    EXPECT_EQ(build(35), 5);
    EXPECT_EQ(build(50), 0);
    EXPECT_EQ(build(45), 5);
    p.resetLargestPrefix();
    EXPECT_EQ(build(45), 0);
    EXPECT_EQ(build(250), 0);
    // Aligning 100 with 250 would take 150 blanks, but the padding stops at 101, for a total of
    // 201.
    EXPECT_EQ(build(100), 101) << "at most 101 blanks";
    // The prefix's own closing blank lies within the first 100 characters, so what follows is
    // padding and nothing else.
    EXPECT_EQ(std::string(p.getPrefix()).substr(100), std::string(101, ' '));
}

TEST(LogPrefixTest, LongPiecesAreCutAt300Characters) {
    LogPrefix p;
    std::string huge(1000, 'x');
    p.setPrefix(true, true, true, debug, 1, huge.c_str(), 7, huge.c_str(), huge.c_str(), huge.c_str());
    // The bound applies to the whole prefix, not to one piece: four texts of 1000 characters
    // together with the stamps still give 300, and the terminator stands right behind them.
    EXPECT_EQ(p.getLength(), 300);
    EXPECT_EQ(strlen(p.getPrefix()), 300u);
}

// Every piece of the prefix, byte for byte, from one builder whose date and
// time text is kept from line to line.
TEST(LogPrefixTest, ExactTexts) {
    ManualClock clock{1781532187123LL}; // 15 June 2026 14:03:07.123 UTC
    Clock::install(&clock);
    // The lengths are chosen to put the cut in different places. The tag and request take 12
    // characters: with 280 more, ":123456:" ends exactly at 300; with 285 just ":12" still fits.
    // The debug row has 16 characters before the caller, which leaves room for 284 of its 290.
    const std::string n280(280, 'n');
    const std::string n285(285, 'n');
    const std::string c290(290, 'c');
    // Null and empty ids give the same text. The port is printed as a signed number, so 0x80000000
    // becomes -2147483648 and 0xfffffffe becomes -2, while port 0 is a real port and prints as 0.
    // Some rows change the second while the time is switched off and then switch it on again, so
    // that text kept from an earlier row must be renewed.
    struct Case {
        int64_t wall;
        bool date, time, ms;
        LogSeverity sev;
        ksRQ rq;
        const char* name;
        ksPORT port;
        const char* callId;
        const char* caller;
        const char* connId;
        std::string out;
    } cases[] = {
        {1781532187123LL, true, true, true, flow, 0x2a, "IVR1", 12, "C1", "X::y()", "00a1",
         "06/15/26 14:03:07.123 FL|0000002a|IVR1:12:C1:00a1 "},
        {1781532187123LL, true, true, true, debug, 0xdeadbeef, "IVR1", 0, "", "X::y()", "",
         "06/15/26 14:03:07.123 DB|deadbeef|IVR1:0:: X::y() "},
        {1781532187123LL, false, false, true, detail, 0x0f0f0f0f, nullptr, ksNO_PORT, nullptr, "K::f()",
         nullptr, "EX|0f0f0f0f|::: K::f() "},
        {1781532187123LL, false, false, false, detail, 1, nullptr, ksNO_PORT, nullptr, nullptr, nullptr,
         "EX|00000001|::: "},
        {1781532187123LL, false, false, false, severe, 0xffffffff, "A", 2147483647u, "c", "X::y()", "d",
         "SV|ffffffff|A:2147483647:c:d "},
        {1781532187123LL, false, false, false, trace, 0x10, "A", 0x80000000u, nullptr, nullptr, nullptr,
         "TR|00000010|A:-2147483648:: "},
        {1781532187123LL, false, false, false, zerrinf, 0x10, "A", 0xfffffffeu, nullptr, nullptr, nullptr,
         "ZR>00000010|A:-2:: "},
        {1781532187005LL, false, true, true, applicationt, 1, "", 7, nullptr, nullptr, nullptr,
         "14:03:07.005 AP<00000001|:7:: "},
        {1781532187059LL, false, true, true, xml, 1, "", 7, nullptr, nullptr, nullptr,
         "14:03:07.059 XM|00000001|:7:: "},
        {1781532187999LL, false, true, false, xml, 1, "", 7, nullptr, nullptr, nullptr,
         "14:03:07 XM|00000001|:7:: "},
        {1781532188000LL, true, false, true, xml, 1, "", 7, nullptr, nullptr, nullptr,
         "06/15/26 XM|00000001|:7:: "},
        {1781532188000LL, true, true, true, xml, 1, "", 7, nullptr, nullptr, nullptr,
         "06/15/26 14:03:08.000 XM|00000001|:7:: "},
        {1798761599999LL, true, true, true, interaction, 1, "", 7, nullptr, nullptr, nullptr,
         "12/31/26 23:59:59.999 IN|00000001|:7:: "},
        // Cut at 300 characters wherever the bound falls, later pieces left out.
        {1781532187123LL, false, false, false, flow, 1, n280.c_str(), 123456, "call", nullptr, "conn",
         "FL|00000001|" + n280 + ":123456:"},
        {1781532187123LL, false, false, false, flow, 1, n285.c_str(), 123456, "call", nullptr, "conn",
         "FL|00000001|" + n285 + ":12"},
        {1781532187123LL, false, false, false, debug, 1, "", ksNO_PORT, "", c290.c_str(), "",
         "DB|00000001|::: " + c290.substr(0, 284)},
    };
    LogPrefix p;
    for (const Case& c : cases) {
        clock.setWall(c.wall);
        // Forgets the longest prefix, since a row following a longer one would otherwise end in
        // padding that its expected text does not have.
        p.resetLargestPrefix();
        p.setPrefix(c.date, c.time, c.ms, c.sev, c.rq, c.name, c.port, c.callId, c.caller, c.connId);
        // The first check reads exactly the reported length and the second measures up to the
        // terminator, so a zero byte inside the text or characters left behind it would be caught.
        EXPECT_EQ(std::string(p.getPrefix(), static_cast<size_t>(p.getLength())), c.out) << c.out;
        EXPECT_EQ(strlen(p.getPrefix()), c.out.size()) << c.out;
    }
    // A cut prefix is the longest so far: the next short one is padded to it.
    p.setPrefix(false, false, false, flow, 1, "A", 5, nullptr, nullptr, nullptr);
    // "FL|00000001|A:5:: " has 18 characters, 282 short of the cut prefix of 300, so the limit of
    // 101 blanks applies here as well.
    EXPECT_EQ(std::string(p.getPrefix()), "FL|00000001|A:5:: " + std::string(101, ' '));
    // The clock is a local object, so it must be uninstalled before the test returns, or later
    // calls would reach an object that no longer exists.
    Clock::install(nullptr);
}

TEST(HexPrintTest, UpperCaseDigitsWithoutSeparators) {
    const unsigned char hdr[] = {0x00, 0x03, 0x00, 0x2A, 0x02, 0x00};
    char out[32];
    // Filled with a letter first, so that a zero found later must have been written by the call.
    memset(out, 'z', sizeof out);
    EXPECT_EQ(Logger::HexPrint(out, sizeof out, hdr, sizeof hdr), 12u);
    EXPECT_STREQ(out, "0003002A0200");
    // Two zero bytes follow the 12 digits, at positions 12 and 13, while the returned count
    // includes neither.
    EXPECT_EQ(out[13], '\0');
    EXPECT_EQ(Logger::HexPrint(hdr, 6), "0003002A0200");
    // Stops after the 16-byte group in which the output passed 40,890 digits.
    std::vector<unsigned char> big(30000, 0xAB);
    // A group of 16 bytes gives 32 digits. After 1277 groups there are 40,864, still under the
    // limit; group 1278 brings 40,896 and ends the output, well before the 60,000 digits of the
    // full input.
    EXPECT_EQ(Logger::HexPrint(big.data(), big.size()).size(), 40896u);
    // Never past the buffer it is given.
    char small[7];
    // Of the 7 characters two are kept for the closing zeros. The 5 that remain hold two whole
    // pairs of digits, so the result is "0003" and half a byte is not printed.
    EXPECT_EQ(Logger::HexPrint(small, sizeof small, hdr, sizeof hdr), 4u);
    EXPECT_STREQ(small, "0003");
}

TEST(XaqOptionsTest, OutputLists) {
    // Console words are matched without regard to case, and "connect.log" counts as the console
    // since it begins with "con". In a list of files the last one wins. Blanks before an entry are
    // dropped but those after it stay in the name, the name keeps its case, and empty entries are
    // ignored.
    struct Case {
        const char* value;
        bool console;
        const char* file; // null: no file
    } cases[] = {
        {"con", true, nullptr},
        {"Console", true, nullptr},
        {"CON", true, nullptr},
        {"stdout", true, nullptr},
        {"stdout, app.log", true, "app.log"},
        {"a.log,b.log", false, "b.log"},
        {"connect.log", true, nullptr},
        {"stderr", false, nullptr},
        {"network", false, nullptr},
        {"memory", false, nullptr},
        {"", false, nullptr},
        {"  My.Log ", false, "My.Log "},
        {"con,,", true, nullptr},
    };
    for (const Case& c : cases) {
        XaqOptions o(c.value);
        EXPECT_EQ(o.isStdout(), c.console) << c.value;
        EXPECT_EQ(o.isFile(), c.file != nullptr) << c.value;
        if (c.file) {
            EXPECT_STREQ(o.getFileName(), c.file) << c.value;
        }
    }
    // A null value is accepted and treated as a blank list.
    EXPECT_TRUE(XaqOptions(nullptr).isBlank());
    EXPECT_TRUE(XaqOptions("stderr").isStderr());
}

TEST_F(LoggerTest, SegmentSizeAndKeptFiles) {
    // A positive size below 100,000 is raised to 100,000, so both "1" and "50000" give that value.
    // Zero, a word or a negative number gives 0.
    struct Case {
        const char* size;
        uint32_t bytes;
    } sizes[] = {{"50000", 100000}, {"1", 100000}, {"100000", 100000}, {"250000", 250000},
                 {"0", 0},          {"off", 0},    {"abc", 0},         {"-5", 0}};
    for (const Case& c : sizes) {
        cfg.setLogFileSize(c.size);
        logr.setConfig(false);
        EXPECT_EQ(logr.getLogCfg().getSegment(), c.bytes) << c.size;
    }
    // The number of kept files has no lower bound of this kind: "3" is taken as it is, and
    // whatever is not a number becomes 0.
    struct Keep {
        const char* value;
        uint32_t n;
    } keeps[] = {{"3", 3}, {"0", 0}, {"off", 0}, {"x", 0}};
    for (const Keep& k : keeps) {
        cfg.setLogFileBackupAmount(k.value);
        logr.setConfig(false);
        EXPECT_EQ(logr.getLogCfg().getExpire(), k.n) << k.value;
    }
}

TEST_F(LoggerTest, SevereLinesAlwaysReachTheConsole) {
    noStamps();
    logToFile();
    // A file is the one configured output, yet the severe line appears on the console as well; the
    // trace line after it goes to the file alone.
    std::string out = consoleOf("bad", ksNO_PORT, 1, nullptr, severe);
    EXPECT_EQ(out, "SV|00000001|::: bad\n");
    EXPECT_EQ(consoleOf("fine", ksNO_PORT, 1, nullptr, trace), "");
    std::string file = readFile(logr.getLogFileName());
    EXPECT_NE(file.find("SV|00000001|::: bad\n"), std::string::npos);
    EXPECT_NE(file.find("TR|00000001|::: fine\n"), std::string::npos);
}

TEST_F(LoggerTest, HandedOverLinesGoOnlyToTheLoggingLibrary) {
    // Stands in for the logging library and records what arrives: numbered events through log,
    // finished text lines through logWriteLocal.
    struct Sink : VantrelSeam {
        int log(int msgNo, va_list args) override {
            events.push_back(msgNo);
            // Reads the first variable argument as an int, so an event that gets here must carry
            // one. Event 20030 passes 77; event 20050 below passes none and is expected to be held
            // back before this point.
            args1.push_back(va_arg(args, int));
            return 0;
        }
        int logWriteLocal(const char* line) override {
            lines.push_back(line);
            return 0;
        }
        std::vector<int> events, args1;
        std::vector<std::string> lines;
    } sink;
    installVantrelSeam(&sink);
    noStamps();
    logToFile();
    // Comes after the file was opened, so the empty file checked below proves that lines were
    // diverted and not merely that no file existed.
    logr.setLogToVantrel(true);
    // In this mode even a severe line stays off the console.
    EXPECT_EQ(consoleOf("bad", ksNO_PORT, 1, nullptr, severe), "");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "SV|00000001|::: bad\n");
    EXPECT_EQ(readFile(logr.getLogFileName()), "");
    {
        // The logger's own log is called with csLogger held by the caller, unlike the log helper
        // used elsewhere in these tests.
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log(trace, 20030, 77);
        logr.log(debug, 20040, 1); // below the threshold
    }
    EXPECT_EQ(sink.events, (std::vector<int>{20030}));
    EXPECT_EQ(sink.args1, (std::vector<int>{77}));
    // No own output configured: nothing is handed over either.
    cfg.setLogFileName("network");
    logr.setConfig(false);
    {
        std::lock_guard<std::mutex> lock(csLogger);
        logr.log(severe, 20050);
        logr.log("x", ksNO_PORT, 1, nullptr, severe);
    }
    // Both counts are still those from before the change of output: neither the event nor the text
    // line was added.
    EXPECT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.lines.size(), 1u);
}

TEST_F(LoggerTest, HandedOverLinesAreNotBuiltWhenTheLoggingLibraryTakesNoText) {
    struct Sink : VantrelSeam {
        int logWriteLocal(const char* line) override {
            lines.push_back(line);
            return 0;
        }
        // Answers whether text lines are wanted and counts the questions, so the test can tell a
        // remembered answer from a fresh one.
        bool isLocalWriteTaken() override {
            ++asked;
            return taken;
        }
        bool taken = false;
        int asked = 0;
        std::vector<std::string> lines;
    } sink;
    installVantrelSeam(&sink);
    noStamps();
    logToFile();
    // The library is asked here, and its no is remembered for the lines that follow.
    logr.setLogToVantrel(true);
    // The test every builder of a line asks first says no, so nothing is built.
    EXPECT_FALSE(logr.isAnyLogging(severe));
    {
        std::lock_guard<std::mutex> lock(csLogger);
        EXPECT_FALSE(logr.wouldWrite(severe));
        logr.log("dropped", ksNO_PORT, 1, nullptr, severe);
        logr.logf(ksNO_PORT, 1, nullptr, severe, "%s", "dropped too");
    }
    // This variant is called outside the locked block, without csLogger, and is stopped by the
    // same remembered answer.
    logr.logfLocked(ksNO_PORT, 1, nullptr, severe, "%s", "and this");
    EXPECT_TRUE(sink.lines.empty());
    // The logging library was asked at the hand-over, not at each line.
    EXPECT_EQ(sink.asked, 1);
    // The level changes and the integration says so: the next line goes through.
    sink.taken = true;
    logr.noteHandOverLevel();
    EXPECT_TRUE(logr.isAnyLogging(severe));
    {
        std::lock_guard<std::mutex> lock(csLogger);
        EXPECT_TRUE(logr.wouldWrite(severe));
        logr.log("kept", ksNO_PORT, 1, nullptr, severe);
    }
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "SV|00000001|::: kept\n");
    // The own outputs do not ask the logging library.
    logr.setLogToVantrel(false);
    // The answer is no again, but it does not matter once lines go to the logger's own outputs.
    sink.taken = false;
    std::lock_guard<std::mutex> lock(csLogger);
    EXPECT_TRUE(logr.wouldWrite(severe));
}

TEST_F(LoggerTest, TextsAreCutAt65000Characters) {
    noStamps();
    logToFile();
    std::string big(70000, 'q');
    log(big.c_str(), ksNO_PORT, 1, nullptr, flow);
    // The limit applies to the text without its prefix and newline, so the last line has 16 +
    // 65,000 + 1 characters. The formatted variant below is cut in the same way, which also
    // removes its closing "!".
    EXPECT_EQ(logr.getLastLine(), "FL|00000001|::: " + std::string(65000, 'q') + "\n");
    {
        std::lock_guard<std::mutex> lock(csLogger);
        logr.logf(ksNO_PORT, 1, nullptr, flow, "%s!", big.c_str());
    }
    EXPECT_EQ(logr.getLastLine().size(), 16 + 65000 + 1u);
}

TEST_F(LoggerTest, TimeStampedNamesAreNeverRepeated) {
    std::string a, b, c;
    logr.setNewLogFileName(a, "ivr");
    logr.setNewLogFileName(b, "ivr");
    // The first two names were made at one and the same clock time and must differ already; now
    // the clock even lies before them. The generator therefore has to go on from the last stamp it
    // gave out and cannot rely on the clock alone.
    clock.setWall(clock.wall - 5000); // the wall clock goes back
    logr.setNewLogFileName(c, "ivr");
    EXPECT_EQ(a.substr(0, 4), "ivr.");
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c) << "later names sort after earlier ones";
    std::string d;
    // One hour after the starting time is later than the stamps given out so far, so the clock's
    // own time is used again: 14:03:07.123 becomes 150307_123. The directory part of the name is
    // kept in front.
    clock.setWall(1781532187123LL + 3600 * 1000);
    logr.setNewLogFileName(d, "dir/ivr");
    EXPECT_EQ(d, "dir/ivr.061526_150307_123.log");
}

TEST_F(LoggerTest, RotationAtTheSegmentSize) {
    cfg.setLogPrintName("no");
    logToFile("100000", "off");
    const std::string first = logr.getLogFileName();
    // Prefix "06/15/26 14:03:07.123 FL|00000001|::: " is 38 characters: 300-byte lines.
    std::string text(261, 'L');
    // 333 lines of 300 bytes make 99,900, just under the segment of 100,000, so no rotation may
    // have happened yet.
    for (int i = 1; i <= 333; ++i)
        log(text.c_str(), ksNO_PORT, 1, nullptr, flow);
    EXPECT_EQ(logr.getLogFileName(), first);
    EXPECT_EQ(logr.getSizeCount(), 99900u);
    // This line brings the count to 100,200. The size is checked after the write, so the line
    // completes the old file and the new one starts empty with a count of 0.
    log(text.c_str(), ksNO_PORT, 1, nullptr, flow);
    ASSERT_NE(logr.getLogFileName(), first) << "the 334th line rotates";
    EXPECT_EQ(readFile(first).size(), 100200u) << "and is the last line of the old file";
    EXPECT_EQ(readFile(logr.getLogFileName()), "");
    EXPECT_EQ(logr.getSizeCount(), 0u);
    EXPECT_EQ(logr.getRotationList().size(), 1u);
}

TEST_F(LoggerTest, OnlyTheNewestRotatedFilesAreKept) {
    noStamps();
    cfg.setLogPrintName("no");
    // Keeps one rotated file, and the file in use counts as that one. The first file came from a
    // new-file request and is outside this count.
    logToFile("100000", "1");
    const std::string f0 = logr.getLogFileName();
    const std::string f1 = rotateOnce();
    // The test does not move the clock, so the distinct names here depend on the rule that a time
    // stamp is not given out twice.
    const std::string f2 = rotateOnce(); // F1 goes
    ASSERT_NE(f1, f0);
    ASSERT_NE(f2, f1);
    EXPECT_TRUE(std::filesystem::exists(f0)) << "the file of the new-file request stays";
    EXPECT_FALSE(std::filesystem::exists(f1));
    EXPECT_TRUE(std::filesystem::exists(f2));
    EXPECT_EQ(filesStartingWith("log.").size(), 2u);

    // The limit is raised without asking for a new file, so the rotation list goes on from F2.
    // Five more rotations make six listed files, of which the newest three stay, the open one
    // among them.
    cfg.setLogFileBackupAmount("3");
    logr.setConfig(false);
    for (int i = 0; i < 5; ++i)
        rotateOnce();
    EXPECT_EQ(filesStartingWith("log.").size(), 4u) << "F0 and the three newest";
    EXPECT_TRUE(std::filesystem::exists(logr.getLogFileName()));
}

TEST_F(LoggerTest, HeaderStartsEveryNewFileInDirectMode) {
    noStamps();
    cfg.setLogPrintName("no");
    // Level 65 stands for direct mode here, and 70 further down for configuration-server mode.
    cfg.setConnectionLevel(65);
    logr.setLogHeader("HEADER");
    // An empty header does not replace the one set before; the files below still begin with
    // HEADER.
    logr.setLogHeader("");
    ::testing::internal::CaptureStdout();
    logToFile("100000", "off");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(logr.getLogFileName()), "FL|ffffffff|::: HEADER\n");
    const std::string first = logr.getLogFileName();
    ::testing::internal::CaptureStdout();
    // rotateOnce logs without capturing, so it may run inside the capture already open here. A
    // file opened by rotation gets the header just like the first one.
    ASSERT_NE(rotateOnce(), first);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(logr.getLogFileName()), "FL|ffffffff|::: HEADER\n");
    cfg.setConnectionLevel(70);
    ::testing::internal::CaptureStdout();
    // The request opens a new file, so the missing header is due to the mode and not to an old
    // file still in use.
    logr.setConfig(true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(logr.getLogFileName()), "") << "no header line in configuration-server mode";
}

TEST_F(LoggerTest, NewFileRequestsKeepTheSizeCount) {
    noStamps();
    logToFile("100000", "off");
    log("abc", ksNO_PORT, 1, nullptr, flow);
    // The one line has 16 + 3 + 1 = 20 bytes. That count is carried into the new, empty file, so
    // the new file's segment is reached correspondingly earlier.
    uint32_t count = logr.getSizeCount();
    const std::string first = logr.getLogFileName();
    logr.setConfig(true);
    EXPECT_NE(logr.getLogFileName(), first);
    EXPECT_EQ(logr.getSizeCount(), count);
    // The list holds files opened by rotation. A file from a request does not enter it and so is
    // not removed by the limit on kept files.
    EXPECT_TRUE(logr.getRotationList().empty());
    // Console only: the open file stays open but gets no more lines.
    cfg.setLogFileName("con");
    logr.setConfig(true);
    // The name is still reported although the output is now the console alone, so a non-empty name
    // does not mean that lines go to that file.
    const std::string still = logr.getLogFileName();
    ::testing::internal::CaptureStdout();
    log("to console", ksNO_PORT, 1, nullptr, flow);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(readFile(still).find("to console"), std::string::npos);
}

TEST_F(LoggerTest, ARotationThatCannotOpenKeepsTheOldFile) {
    noStamps();
    // The log gets a directory of its own, which can be deleted without touching the rest of the
    // test's directory.
    std::string sub = dir + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    cfg.setLogFileName((sub + "/log").c_str());
    cfg.setLogFileSize("100000");
    logr.setConfig(true);
    const std::string first = logr.getLogFileName();
    // The open file can still be written after its directory is gone, since the system keeps it
    // until it is closed; creating another one there fails.
    std::filesystem::remove_all(sub); // the next file cannot be created
    ::testing::internal::CaptureStdout();
    std::string text(60000, 'x');
    log(text.c_str(), ksNO_PORT, 1, nullptr, flow);
    // The second line takes the count past 100,000 and sets off the rotation that fails.
    log(text.c_str(), ksNO_PORT, 1, nullptr, flow);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SV|ffffffff|::: The log file, " + sub + "/log."), std::string::npos) << out;
    EXPECT_NE(out.find("could not be opened, logging continues in " + first), std::string::npos) << out;
    EXPECT_EQ(logr.getLogFileName(), first);
    // The count starts over after the failure. If it stayed above the limit, every further line
    // would try to open a file and report the error again.
    EXPECT_LT(logr.getSizeCount(), 100000u) << "the next try waits for another segment";
    // A later new-file request that fails is not fatal either.
    ::testing::internal::CaptureStdout();
    // A file is open already, so the logger can go on with it. A logger without one stops the
    // process in the same situation, as AStartUpLogFileThatCannotOpenStopsTheProcess shows.
    logr.setConfig(true);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("could not be opened, logging continues"), std::string::npos) << out;
    EXPECT_EQ(logr.getLogFileName(), first);
}

// A prefix that cannot be built (here its port lookup throws, as anything
// may) gives "<exception prefix>"; the line itself is still written.
TEST_F(LoggerTest, PrefixThatCannotBeBuiltStillWritesTheLine) {
    noStamps();
    cfg.setLogPrintLevel("detail");
    logr.setConfig(false);
    // Port 12 with request 0 needs the port table to build its prefix, so the exception comes in
    // the middle of that work.
    tables.throwOnLookup = true;
    EXPECT_EQ(consoleOf("the line", 12, 0, nullptr, flow), "<exception prefix>the line\n");
    tables.throwOnLookup = false;
    logr.resetPrefix();
    // The replacement text belongs to the failed line and must not be carried over to the next.
    EXPECT_EQ(consoleOf("next", ksNO_PORT, 0, nullptr, flow).find("<exception prefix>"), std::string::npos);
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FailedAllocationEndsTheProcessThroughTheFatalStop) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reports an impossible size itself";
#endif
    GTEST_FLAG_SET(death_test_style, "fast");
    // The exit codes tell the outcomes apart: 255 means the fatal stop ran, 3 that an exception
    // reached the catch-all, and 4 that the allocation returned.
    EXPECT_EXIT(
        {
            installOutOfMemoryStop();
            installOutOfMemoryStop(); // once is enough; a second call changes nothing
            try {
                // More than any address space holds: operator new fails.
                volatile size_t huge = static_cast<size_t>(-1) - 4096;
                // The volatile size and the write to the result keep the compiler from dropping an
                // allocation whose result would otherwise go unused.
                char* p = new char[huge];
                p[0] = 1;
            } catch (...) {
                // Must never be reached: a catch-all would swallow the failure.
                _exit(3);
            }
            _exit(4);
        },
        ::testing::ExitedWithCode(255), "");
    // The child has ended by now, so the parent can read the file it left in the directory they
    // share.
    EXPECT_EQ(readFile(dir + "/Kestova_exit.log"), "Kestova could not allocate memory, exiting...\n");
}

TEST_F(LoggerDeathTest, AStartUpLogFileThatCannotOpenStopsTheProcess) {
    // Forked, so the child writes into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The parent directories do not exist, so opening the file must fail.
    std::string base = dir + "/missing/dir/ivr";
    cfg.setLogFileName(base.c_str());
    EXPECT_EXIT(
        {
            Logger first;
            first.setConfig(true);
        },
        ::testing::ExitedWithCode(255), "");
    std::string exitLog = readFile(dir + "/Kestova_exit.log");
    // Searching backwards from position 0 can match at the start alone, so this is a begins-with
    // test. The name is compared up to the dot before the time stamp, which is not fixed here.
    EXPECT_EQ(exitLog.rfind("The log file, " + base + ".", 0), 0u) << exitLog;
    EXPECT_NE(exitLog.find(", is invalid, it could not be opened, exiting...\n"), std::string::npos);
}

// The lines of one call go to the file together as its outermost batch ends
// (or when it flushes before a wait, or past 64 KB), in their order.
TEST_F(LoggerTest, LinesOfOneCallGoOutTogetherAtItsEnd) {
    noStamps();
    logToFile();
    const std::string file = logr.getLogFileName();
    // Batches nest. This one stays open while the inner pair below begins and ends, and its own
    // end is what writes the three lines.
    Logger::beginBatch();
    log("one", ksNO_PORT, 1, nullptr, flow);
    Logger::beginBatch();
    log("two", ksNO_PORT, 1, nullptr, flow);
    logr.endBatch();
    EXPECT_EQ(readFile(file), "") << "an inner end wrote the call's lines";
    // The size count follows bytes written to the file, so held lines do not yet count towards the
    // segment.
    EXPECT_EQ(logr.getSizeCount(), 0u);
    log("three", ksNO_PORT, 1, nullptr, flow);
    logr.endBatch();
    const std::string whole = "FL|00000001|::: one\nFL|00000001|::: two\nFL|00000001|::: three\n";
    EXPECT_EQ(readFile(file), whole);
    EXPECT_EQ(logr.getSizeCount(), whole.size());

    Logger::beginBatch();
    log("before the wait", ksNO_PORT, 1, nullptr, flow);
    // Writes what is held but leaves the batch open, so the endBatch further down is still needed
    // to match its beginBatch.
    logr.flushBatch();
    EXPECT_EQ(readFile(file), whole + "FL|00000001|::: before the wait\n");
    const std::string big(30000, 'b');
    // Two of these lines hold 60,034 bytes, which is below 64 KB; the third makes 90,051 and
    // forces them out although the batch is still open.
    for (int i = 0; i < 3; ++i)
        log(big.c_str(), ksNO_PORT, 1, nullptr, flow);
    EXPECT_GT(readFile(file).size(), whole.size() + 60000) << "more than 64 KB held";
    logr.endBatch();
    log("alone", ksNO_PORT, 1, nullptr, flow);
    const std::string last = readFile(file);
    // The line is 16 + 5 + 1 = 22 bytes long and is already in the file, which shows that the
    // nesting is back to zero.
    EXPECT_EQ(last.substr(last.size() - 22), "FL|00000001|::: alone\n") << "a line outside a call waited";
}

// A call that stops the process still leaves the lines it wrote before the
// stop's own line.
TEST_F(LoggerDeathTest, AFatalStopWritesTheLinesItsCallHeld) {
    GTEST_FLAG_SET(death_test_style, "fast");
    noStamps();
    logToFile();
    const std::string file = logr.getLogFileName();
    // The log file was opened before the fork, so the child inherits it and its lines land in the
    // file the parent reads. endBatch is not reached, so the stop itself has to write the held
    // line, and do so before its own.
    EXPECT_EXIT(
        {
            Logger::beginBatch();
            log("held line", ksNO_PORT, 1, nullptr, flow);
            fatalStop("stopping\n");
        },
        ::testing::ExitedWithCode(255), "");
    const std::string text = readFile(file);
    const size_t held = text.find("held line"), stop = text.find("stopping");
    EXPECT_NE(held, std::string::npos) << text;
    EXPECT_NE(stop, std::string::npos) << text;
    EXPECT_LT(held, stop) << text;
}

TEST_F(LoggerDeathTest, FatalStopWritesTheExitFile) {
    // Forked, so the child writes into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The formatted text goes into the exit file as it is, without prefix or stamp, and the
    // process ends with status 255.
    EXPECT_EXIT(fatalStopf("No IVR name given %d\n", 1), ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(readFile(dir + "/Kestova_exit.log"), "No IVR name given 1\n");
}

} // namespace

namespace {

// Adds nothing to the fixture; it gives the tests that start threads a suite name of their own.
class LoggerThreadsTest : public SettingsTest {};

TEST_F(LoggerThreadsTest, LinesFromManyThreadsStayWhole) {
    cfg.setLogPrintDate("no");
    cfg.setLogPrintTime("no");
    cfg.setLogPrintName("no");
    logToFile();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Called without a lock, since the function does its own locking. The padding varies
            // from 50 to 56 characters, so neighbouring lines differ in length and an overlap
            // would show.
            for (int i = 0; i < 300; ++i)
                logr.logfLocked(ksNO_PORT, static_cast<ksRQ>(t + 1), nullptr, flow, "thread %d line %d %s", t,
                                i, std::string(static_cast<size_t>(50 + i % 7), 'z').c_str());
        });
    for (auto& th : threads)
        th.join();
    std::istringstream in(readFile(logr.getLogFileName()));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The request numbers run from 1 to 4, so seven zeros must follow the tag. Together with
        // the closing z and the count of 4 times 300 lines this rules out lines that were split,
        // joined or lost.
        ASSERT_EQ(line.rfind("FL|0000000", 0), 0u) << line;
        EXPECT_NE(line.find(" line "), std::string::npos) << line;
        EXPECT_EQ(line.back(), 'z') << line;
    }
    EXPECT_EQ(count, 1200);
}

// A call's lines are written at its end with the library lock and the logger
// lock let go, while other calls log, rotate and ask for new files: no batch
// is lost or written into a file already closed, and each stays whole, in its
// thread's order.
TEST_F(LoggerThreadsTest, BatchesWrittenWhileFilesChangeAreAllKeptWhole) {
    cfg.setLogPrintDate("no");
    cfg.setLogPrintTime("no");
    cfg.setLogPrintName("no");
    // The 3600 lines come to about 387,000 bytes, more than three segments, so files change by
    // rotation even if the renewing thread gets little time.
    logToFile("100000", "off");
    constexpr int kThreads = 4, kBatches = 300;
    std::atomic<bool> done{false};
    // New-file requests close the file in use, as the segments do.
    std::thread renewer([&] {
        for (int i = 0; i < 20 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            // Reconfiguring happens under the library lock, the same one the writers hold while
            // they log. Their final write comes after that lock is released, and that overlap is
            // what this test is about.
            std::lock_guard<LibraryMutex> lk(csThread);
            logr.setConfig(true);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            const std::string pad(80, 'z');
            for (int b = 0; b < kBatches; ++b) {
                // The batch begins before the lock is taken and ends after the inner block has let
                // it go, so the lines are built under the lock and written without it.
                Logger::beginBatch();
                {
                    std::lock_guard<LibraryMutex> lk(csThread);
                    for (int l = 0; l < 3; ++l)
                        logr.logfLocked(ksNO_PORT, static_cast<ksRQ>(t + 1), nullptr, flow, "t%d b%d l%d %s",
                                        t, b, l, pad.c_str());
                }
                logr.endBatch();
            }
        });
    for (auto& th : writers)
        th.join();
    // Set after the writers have finished, so the renewing thread stops early if its 20 rounds are
    // not used up.
    done.store(true);
    renewer.join();
    const std::vector<std::string> files = filesStartingWith("log");
    ASSERT_GT(files.size(), 2u) << "no file changed while the batches were written";
    std::vector<std::vector<int>> seen(kThreads); // each thread's batches
    std::string lastFile[kThreads];
    for (const std::string& name : files) {
        std::istringstream in(readFile(dir + "/" + name));
        std::string line;
        int t = -1, b = -1, next = 0;
        while (std::getline(in, line)) {
            int lt = 0, lb = 0, ll = 0;
            // The request number is matched but not stored, so a good line yields three values.
            ASSERT_EQ(sscanf(line.c_str(), "FL|%*8x|::: t%d b%d l%d", &lt, &lb, &ll), 3)
                << name << ": " << line;
            // The first " zzz" is the blank before the padding. That blank and 80 letters make 81
            // characters, and the line must end exactly there.
            ASSERT_EQ(line.size(), line.find(" zzz") + 81) << "a cut line: " << line;
            // next is the line number due within the current batch; 0 means that a new batch must
            // begin here. It runs 0, 1, 2 and back to 0.
            if (next == 0) {
                ASSERT_EQ(ll, 0) << "a batch begun in the middle: " << line;
                ASSERT_TRUE(lt >= 0 && lt < kThreads) << line;
                auto& mine = seen[static_cast<size_t>(lt)];
                // Order is checked within one file. When the thread's previous batch was found in
                // another file nothing is concluded, since no order is assumed between files.
                EXPECT_TRUE(mine.empty() || lb > mine.back() || name != lastFile[lt])
                    << "thread " << lt << "'s batches out of order in " << name;
                lastFile[lt] = name;
                t = lt;
                b = lb;
                mine.push_back(b);
            } else {
                ASSERT_TRUE(lt == t && lb == b && ll == next) << "a batch broken up: " << line;
            }
            next = (ll + 1) % 3;
        }
        // A remainder would mean that a batch was divided between two files.
        EXPECT_EQ(next, 0) << name << " ends inside a batch";
    }
    std::vector<int> all(kBatches);
    for (int b = 0; b < kBatches; ++b)
        all[static_cast<size_t>(b)] = b;
    for (int t = 0; t < kThreads; ++t) {
        // Sorted, the batch numbers must be exactly 0 to 299: a missing one or a double would make
        // the lists differ.
        std::sort(seen[static_cast<size_t>(t)].begin(), seen[static_cast<size_t>(t)].end());
        EXPECT_EQ(seen[static_cast<size_t>(t)], all) << "thread " << t << ": a batch lost or written twice";
    }
}

} // namespace

namespace {

class LoggerFileTest : public SettingsTest {
protected:
    // The base set-up runs first, so these switches are applied on top of what it prepares. They
    // reach the logger when a test calls logToFile.
    void SetUp() override {
        SettingsTest::SetUp();
        cfg.setLogPrintDate("no");
        cfg.setLogPrintTime("no");
        cfg.setLogPrintName("no");
    }
    // Reads the file in use at that moment, so after a rotation it shows the new file.
    std::string file() { return readFile(logr.getLogFileName()); }
};

TEST_F(LoggerFileTest, EveryLineIsInTheFileAtOnce) {
    logToFile();
    for (int i = 0; i < 3; ++i) {
        log("line", ksNO_PORT, 1, nullptr, flow);
        // "FL|00000001|::: line" and its newline are 21 bytes. No batch is open, so the file must
        // grow by that much after each call.
        EXPECT_EQ(file().size(), 21u * static_cast<size_t>(i + 1));
    }
}

// The line that reaches the segment size stays in the old file and the header
// opens the new one.
TEST_F(LoggerFileTest, RotationKeepsFilesAndSizes) {
    cfg.setConnectionLevel(65);
    logr.clean(); // a size count of 0 and a header again
    // The header must be known before logToFile, because it is written as the file is opened.
    logr.setLogHeader("HEADER");
    ::testing::internal::CaptureStdout();
    logToFile("100000", "off");
    ::testing::internal::GetCapturedStdout();
    const std::string first = logr.getLogFileName();
    const std::string text(283, 'L'); // 300-byte lines
    // The header takes 23 bytes, so 333 lines give 99,923 and the 334th passes the limit with
    // 100,223. The header counts but does not change which line rotates.
    for (int i = 1; i <= 334; ++i)
        log(text.c_str(), ksNO_PORT, 1, nullptr, flow);
    const std::string second = logr.getLogFileName();
    log("after", ksNO_PORT, 1, nullptr, flow);
    ASSERT_NE(second, first);
    EXPECT_EQ(readFile(first).size(), 23u + 334 * 300);
    EXPECT_EQ(readFile(second), "FL|ffffffff|::: HEADER\nFL|00000001|::: after\n");
    // The count of the new file starts with its header: 23 bytes, plus 22 for the line "after".
    EXPECT_EQ(logr.getSizeCount(), 23u + 22);
    cfg.setConnectionLevel(0);
}

} // namespace
