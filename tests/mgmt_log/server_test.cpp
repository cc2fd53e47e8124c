// The log server through the exported functions: records and their headers,
// time stamps, bad handles, suspend and resume, free text, the segment header
// block, attached data, outputs, the proxy, timers and cluster lists.
#include <limits>
#include <vector>

#include "kestova/conn_api.h"
#include "log_testing.h"
#include "mgmt/log/LogConfClient.h"

namespace {

// The initialiser runs before main, which puts the environment in place for every test of the
// program.
testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

using logtest::FakeClock;
using logtest::OpenLog;

// What the capturing outputs saw; they live in their server, this outlives them.
struct Seen {
    // Records hold header and text joined together; texts hold free text and raw bytes behind the
    // name of the output that got them.
    std::vector<std::string> records, texts;
    int flushes = 0;
};
Seen seen;

// An output that writes nothing and notes its calls in the global seen. Tests add it with the mask
// they need and then compare what arrived, in order.
class Capture : public TLogOutput {
public:
    // The mask is set directly, without passing through the options, so a test can choose any
    // combination of bits.
    Capture(TLogServer* s, int mask, const char* n = "capture") : TLogOutput(s, nullptr) {
        priorityMask = mask;
        std::snprintf(name, sizeof name, "%s", n);
    }
    int OutMessage(TLogMessage& r) override {
        seen.records.push_back(std::string(r.header) + r.text);
        return 0;
    }
    // vsnprintf uses up the arguments behind args, so a caller with several outputs has to give
    // each of them a fresh copy. Text beyond 255 characters is cut here.
    int logvprintf(const char* format, va_list* args) override {
        char buf[256];
        vsnprintf(buf, sizeof buf, format, *args);
        seen.texts.push_back(std::string(name) + ":" + buf);
        return 1;
    }
    int Write(const void* data, unsigned size) override {
        seen.texts.push_back(std::string(name) + ":" + std::string(static_cast<const char*>(data), size));
        return 1;
    }
    void AutoFlush() override { seen.flushes++; }
};

// The server owns the output once it is added and deletes it on closing, so tests must not delete
// it, nor use the pointer after the log is closed.
Capture* addCapture(TLogServerHandle* h, int mask, const char* n = "capture") {
    TLogServerRef s(h);
    auto* c = new Capture(s.get(), mask, n);
    EXPECT_EQ(0, s->AddOutput(c));
    return c;
}

class LogServer : public testing::Test {
protected:
    // What was seen and the fake clock are shared by all tests, so both go back to a known state;
    // the fixed time is what makes 14:03:07.123 appear in the expected headers.
    void SetUp() override {
        seen = Seen();
        FakeClock::sec = logtest::kSecond;
        FakeClock::usec = 123000;
    }
};

TEST_F(LogServer, ShortHeaderOfARecord) {
    OpenLog log;
    EXPECT_EQ(0, logMessage(log.h, 4100));
    EXPECT_EQ(0, logMessageVA(log.h, 4100));
    EXPECT_EQ(
        "14:03:07.123 Trc 04100 Logging service started\n14:03:07.123 Trc 04100 Logging service started\n",
        log.lines());
}

TEST_F(LogServer, FullHeaderOfARecord) {
    // The 9 is the application type. It shows in the header of message 10012 as QORM-09, while the
    // common messages 4100 and 5060 carry 00.
    OpenLog log("memory", 0x1F, 9);
    logSetHostName(log.h, "host1");
    // Changes the server directly, without a configuration; the next record already uses the new
    // format.
    log.set([](TLogServer& s) { s.message_format = LOG_MF_FULL; });
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_STANDARD, 10012, 0, "own %s", 10012}};
    EXPECT_EQ(0, logLoadMessages(log.h, own, 1));
    logMessage(log.h, 4100);
    logMessage(log.h, 5060);
    logMessage(log.h, 10012, "text");
    EXPECT_EQ("14:03:07.123   Trace   host1   app   QORM-00-04100   Logging service started\n"
              "14:03:07.123   Standard   host1   app   QORM-00-05060   Application started\n"
              "14:03:07.123   Standard   host1   app   QORM-09-10012   own text\n",
              log.lines());
}

TEST_F(LogServer, TimeStamps) {
    OpenLog log;
    // The steps stay in one second and then move on, so both a reused and a newly made time text
    // are covered. Microseconds are cut, not rounded: 999999 gives .999 and 4000 gives .004. A
    // negative value counts as 0.
    struct Step {
        time_t sec;
        int usec;
    } steps[] = {{logtest::kSecond, 123000}, {logtest::kSecond, 4000},  {logtest::kSecond, -5},
                 {logtest::kSecond + 1, 0},  {logtest::kSecond + 2, 0}, {logtest::kSecond + 2, 999999}};
    for (const Step& s : steps) {
        FakeClock::sec = s.sec;
        FakeClock::usec = s.usec;
        logMessage(log.h, 4109);
    }
    EXPECT_EQ("14:03:07.123 Trc 04109 Logging service stopped\n"
              "14:03:07.004 Trc 04109 Logging service stopped\n"
              "14:03:07.000 Trc 04109 Logging service stopped\n"
              "14:03:08.000 Trc 04109 Logging service stopped\n"
              "14:03:09.000 Trc 04109 Logging service stopped\n"
              "14:03:09.999 Trc 04109 Logging service stopped\n",
              log.lines());
    char buf[64];
    // Six bytes hold five characters and the terminator. The result is the number of characters
    // written, so a missing buffer gives 0.
    EXPECT_EQ(5, logTimeStamp(log.h, logtest::kSecond, buf, 6));
    EXPECT_STREQ("14:03", buf);
    EXPECT_EQ(8, logTimeStamp(log.h, logtest::kSecond, buf, sizeof buf));
    EXPECT_STREQ("14:03:07", buf);
    EXPECT_EQ(0, logTimeStamp(log.h, logtest::kSecond, nullptr, 6));
    log.set([](TLogServer& s) {
        s.time_format = LOG_TF_ISO8601;
        s.time_convert = LOG_TC_UTC;
    });
    FakeClock::sec = logtest::kSecond;
    FakeClock::usec = 123000;
    logMessage(log.h, 4117);
    std::string all = log.lines();
    ASSERT_NE(std::string::npos, all.rfind("2024")) << all;
    // The earlier lines have no date, so the last "2024" marks the start of the one record written
    // in the new format.
    EXPECT_EQ("2024-05-01T14:03:07.123 Trc 04117 Logging service resumed\n", all.substr(all.rfind("2024")));
}

// Both the header and a %T in the text follow a change of the time
// conversion within the second, not only from the next second on.
TEST_F(LogServer, ChangingTheTimeConversionTakesEffectAtOnce) {
    OpenLog log;
    // POSIX zone strings count westwards, so XYZ-2 is two hours ahead of UTC and 14:03 becomes
    // 16:03.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    // The zone changed under the log: the second it has cached goes.
    log.set([](TLogServer& s) { s.time_cache = std::numeric_limits<time_t>::min(); });
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_STANDARD, 10013, 0, "at %.3T", 10013}};
    EXPECT_EQ(0, logLoadMessages(log.h, own, 1));
    logMessage(log.h, 10013);
    // This time the cached second is not dropped by hand: the server has to notice the changed
    // conversion itself, although the clock stands still.
    log.set([](TLogServer& s) { s.time_convert = LOG_TC_UTC; });
    logMessage(log.h, 10013);
    log.set([](TLogServer& s) { s.time_convert = LOG_TC_LOCAL; });
    logMessage(log.h, 10013);
    // The zone belongs to the whole process, so it goes back to UTC before the next test.
    logtest::useUtc();
    EXPECT_EQ("16:03:07.123 Std 10013 at 16:03:07.123\n"
              "14:03:07.123 Std 10013 at 14:03:07.123\n"
              "16:03:07.123 Std 10013 at 16:03:07.123\n",
              log.lines());
}

TEST_F(LogServer, DebugAndUnknownRecords) {
    OpenLog log;
    // By default a debug record of id 9900 has its text and no header.
    logMessage(log.h, 9900, "first");
    // A value that is refused leaves the setting as it was. The next line shows that the name is
    // matched without regard to case.
    EXPECT_EQ(29, logSetProperty(log.h, "debug_message_header", "2"));
    EXPECT_EQ(0, logSetProperty(log.h, "DEBUG_MESSAGE_HEADER", "1"));
    logMessage(log.h, 9900, "second");
    // No message has this id, so the record is written with the priority "Non" and an empty text.
    logMessage(log.h, 4099);
    EXPECT_EQ(0, logSetProperty(log.h, "debug_message_header", "yes"));
    logMessage(log.h, 9900, "third");
    EXPECT_EQ("first\n14:03:07.123 Dbg 09900 second\n14:03:07.123 Non 04099 \nthird\n", log.lines());
    EXPECT_EQ(29, logSetProperty(log.h, nullptr, "1"));
    EXPECT_EQ(29, logSetProperty(log.h, "Site", nullptr));
}

TEST_F(LogServer, OnlyMatchingPrioritiesReachAnOutput) {
    // The output takes standard records alone: 4100 is a trace record and 4099 has no known
    // priority, so neither arrives.
    OpenLog log("memory", LOG_MASK_STANDARD);
    logMessage(log.h, 4100);
    logMessage(log.h, 5060);
    logMessage(log.h, 4099);
    EXPECT_EQ("14:03:07.123 Std 05060 Application started\n", log.lines());
    // The server's mask is checked besides the output's. With 0 nothing gets through, though the
    // output's own mask would still accept the record.
    log.set([](TLogServer& s) { s.priorityMask = 0; });
    logMessage(log.h, 5060);
    EXPECT_EQ("14:03:07.123 Std 05060 Application started\n", log.lines());
}

// A text longer than its room is cut at 9,998 characters, with or without
// conversions; a text of no conversion is written as it stands.
TEST_F(LogServer, ARecordsTextIsCutAtItsRoom) {
    OpenLog log(nullptr);
    addCapture(log.h, 0x1F);
    // The first string just fits the room, the second is far too long.
    const std::string fits(9998, 'f'), over(12000, 'o');
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_STANDARD, 10031, 0, fits.c_str(), 10031},
                               {LOG_LEVEL_STANDARD, 10032, 0, over.c_str(), 10032},
                               {LOG_LEVEL_STANDARD, 10033, 0, "<%s>", 10033},
                               {LOG_LEVEL_STANDARD, 10034, 0, "100%% done, no %d here", 10034},
                               {LOG_LEVEL_STANDARD, 10035, 0, "", 10035}};
    ASSERT_EQ(0, logLoadMessages(log.h, own, 5));
    const struct {
        int id;
        std::string text;
    } cases[] = {
        {10031, fits},
        {10032, std::string(9998, 'o')},
        {10033, "<" + std::string(9997, 'o')},
        {10034, "100% done, no 7 here"},
        {10035, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        seen.records.clear();
        // The calls must pass what their format takes: a string for 10033, an int for 10034,
        // nothing for the others.
        if (c.id == 10033)
            logMessage(log.h, c.id, over.c_str());
        else if (c.id == 10034)
            logMessage(log.h, c.id, 7);
        else
            logMessage(log.h, c.id);
        ASSERT_EQ(1u, seen.records.size());
        std::string header = "14:03:07.123 Std " + std::to_string(c.id) + " ";
        EXPECT_EQ(header + c.text, seen.records[0]);
    }
}

TEST_F(LogServer, BadHandles) {
    OpenLog log;
    TLogServerHandle* h = log.h;
    ASSERT_EQ(0, logClose(h));
    // The handle is closed already; clearing it keeps OpenLog from closing it a second time.
    log.h = nullptr;
    char buf[16] = "x";
    va_list* none = nullptr;
    LOG_MESSAGE_ENTRY row[] = {{2, 1, 0, "", 1}};
    // The calls run while the table is built, all with the handle of a closed log. Functions that
    // return a status give 11. The others fall back on a value of their own kind: 0 or a null
    // pointer, -1 for logEnableLog, where 0 and 1 are states, and 6 for logGetLevel.
    struct Case {
        const char* what;
        long got, want;
    } cases[] = {
        {"logClose", logClose(h), 11},
        {"logSetSegmentHeader", logSetSegmentHeader(h, "x"), 11},
        {"logSetProperty", logSetProperty(h, "a", "b"), 11},
        {"logGetLMSStatus", logGetLMSStatus(h, 0), 11},
        {"logMessageData", logMessageData(h, 4100, 0, nullptr, LOG_DATA_FMT_HEX), 11},
        {"logMessageV", logMessageV(h, 4100, none), 11},
        {"logMessageVA", logMessageVA(h, 4100), 11},
        {"logConfigure", logConfigure(h, nullptr, nullptr), 11},
        {"logConfigure2", logConfigure2(h, nullptr, nullptr, nullptr), 11},
        {"logReconfigure", logReconfigure(h, nullptr), 11},
        {"logprintf", logprintf(h, "x"), 11},
        {"logWrite", logWrite(h, "x", 1), 11},
        {"logLoadMessages", logLoadMessages(h, row, 1), 11},
        {"logFinishStartup", logFinishStartup(h), 11},
        {"logMessage", logMessage(h, 4100), 0},
        {"logFlush", logFlush(h), 0},
        {"logGetLogMask", logGetLogMask(h), 0},
        {"logTimeStamp", logTimeStamp(h, 0, buf, sizeof buf), 0},
        {"logEnableLog", logEnableLog(h, 1), -1},
        {"logGetLevel", logGetLevel(h), 6},
        {"logGetAppLMSFileName", logGetAppLMSFileName(h) != nullptr, 0},
        {"logFormatMessage", logFormatMessage(h, 4100, buf, sizeof buf) != nullptr, 0},
        {"logOpenEx without a place", logOpenEx(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 29},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, c.got) << c.what;
    // Nothing is returned here, so the check is simply that the call comes back.
    logSetHostName(h, "x");
    // A made-up pointer that is never followed. It shows that a failed open does not write to the
    // caller's handle.
    TLogServerHandle* untouched = reinterpret_cast<TLogServerHandle*>(0x1234);
    EXPECT_EQ(29, logOpen(&untouched, nullptr, nullptr));
    EXPECT_EQ(reinterpret_cast<TLogServerHandle*>(0x1234), untouched);
}

// A table of messages goes in whole or not at all: a count that is no count
// is refused, as a missing table is, and adds nothing.
TEST_F(LogServer, LoadMessagesRefusesACountThatIsNoCount) {
    OpenLog log;
    LOG_MESSAGE_ENTRY row[] = {{LOG_LEVEL_STANDARD, 30077, 0, "loaded %d", 30077}};
    const struct {
        const char* what;
        LOG_MESSAGE_ENTRY* rows;
        int count;
        int want;
    } cases[] = {
        {"a negative count", row, -1, LOG_ERR_PARAM},
        {"the most negative count", row, std::numeric_limits<int>::min(), LOG_ERR_PARAM},
        {"no table", nullptr, 1, LOG_ERR_MEMORY},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, logLoadMessages(log.h, c.rows, c.count)) << c.what;
    // After the refused calls the id is still unknown, which gives the empty "Non" record. The
    // same row with a true count of 1 then loads and is used at once.
    logMessage(log.h, 30077, 1);
    EXPECT_EQ(0, logLoadMessages(log.h, row, 1));
    logMessage(log.h, 30077, 2);
    EXPECT_EQ("14:03:07.123 Non 30077 \n14:03:07.123 Std 30077 loaded 2\n", log.lines());
}

TEST_F(LogServer, SuspendAndResume) {
    OpenLog log;
    addCapture(log.h, 0x1F);
    // The result is the state before the call, 1 for running. Only a real change writes its
    // record, so the repeated calls add nothing, and message 5060, sent in between, is lost.
    EXPECT_EQ(1, logEnableLog(log.h, 0));
    EXPECT_EQ(0, logEnableLog(log.h, 0));
    logMessage(log.h, 5060);
    EXPECT_EQ(0, logEnableLog(log.h, 1));
    EXPECT_EQ(1, logEnableLog(log.h, 1));
    EXPECT_EQ((std::vector<std::string>{"14:03:07.123 Trc 04116 Logging service suspended",
                                        "14:03:07.123 Trc 04117 Logging service resumed"}),
              seen.records);
}

TEST_F(LogServer, ClosingWritesTheStopRecordWhenOpened) {
    {
        // The inner block closes the log; seen is a global and can be checked afterwards.
        OpenLog log;
        addCapture(log.h, LOG_MASK_TRACE);
        // The stop record is a trace record, so this output must not get it; the list below would
        // otherwise have two entries.
        addCapture(log.h, LOG_MASK_STANDARD);
    }
    EXPECT_EQ((std::vector<std::string>{"14:03:07.123 Trc 04109 Logging service stopped"}), seen.records);
    seen = Seen();
    {
        OpenLog log;
        addCapture(log.h, LOG_MASK_TRACE);
        // A suspended log closes silently: the record of the suspension is the last one.
        logEnableLog(log.h, 0);
    }
    EXPECT_EQ((std::vector<std::string>{"14:03:07.123 Trc 04116 Logging service suspended"}), seen.records);
}

TEST_F(LogServer, OutputsOpenedAndClosedAreReported) {
    OpenLog log(nullptr);
    addCapture(log.h, 0x1F);
    // Declared after the log, so the reference is released before the log is closed.
    TLogServerRef s(log.h);
    TLogOutputDef def{"memory", 0x1F, 0};
    ASSERT_EQ(0, s->OpenOutput(&def));
    // The capture was added first, so memory is second in the list and its opening record goes to
    // the capture.
    TLogOutput* memory = s->NextOutput(s->FirstOutput());
    // Without a cluster the network output opens silenced: 9900 and mask 0.
    std::strcpy(def.name, "network");
    EXPECT_EQ(0, s->OpenOutput(&def));
    // Found through memory, so it has to be fetched before memory is closed and deleted.
    TLogOutput* network = s->NextOutput(memory);
    ASSERT_NE(nullptr, network);
    EXPECT_EQ(0, network->priorityMask);
    EXPECT_EQ(0, s->CloseOutput(memory));
    // This output was never added to the server, so removing it fails, and it is destroyed here as
    // an ordinary local.
    Capture stray(s.get(), 0);
    EXPECT_EQ(28, s->RemoveOutput(&stray));
    EXPECT_EQ((std::vector<std::string>{
                  "14:03:07.123 Trc 04112 The Log Output of type 'memory' has been created and opened",
                  "Network output disabled, cluster undefined",
                  "14:03:07.123 Trc 04112 The Log Output of type 'network' has been created and opened",
                  "14:03:07.123 Trc 04113 The Log Output of type 'memory' has been closed and deleted"}),
              seen.records);
    // Factories are found by the whole name without regard to case; "syslog.txt" merely starts
    // like one and is not found.
    EXPECT_STREQ("syslog", FindLogOutputFactory("SysLog")->GetName());
    EXPECT_STREQ("stdout", FindLogOutputFactory("STDOUT")->GetName());
    EXPECT_EQ(nullptr, FindLogOutputFactory("syslog.txt"));
    // The name is taken already, so a second registration is refused.
    EXPECT_EQ(28, RegisterLogOutputFactory(FindLogOutputFactory("memory")));
    EXPECT_EQ(28, s->AddOutput(nullptr));
}

TEST_F(LogServer, FreeTextAndRawBytesNeedLevelDebug) {
    OpenLog log(nullptr);
    // Two outputs, of which one has the debug bit: free text must reach that one and pass over the
    // other.
    addCapture(log.h, LOG_MASK_DEBUG | LOG_MASK_TRACE, "debug");
    addCapture(log.h, LOG_MASK_TRACE, "trace");
    log.set([](TLogServer& s) { s.level = LOG_LEVEL_STANDARD; });
    EXPECT_EQ(0, logprintf(log.h, "n=%d", 1));
    EXPECT_EQ(0, logWrite(log.h, "raw", 3));
    // logBookmark reports 1 when nothing was written and 0 on success, whereas logprintf and
    // logWrite give 0 here and 1 once the level allows them.
    EXPECT_EQ(1, logBookmark(log.h, const_cast<char*>("b")));
    EXPECT_TRUE(seen.texts.empty());
    log.set([](TLogServer& s) { s.level = LOG_LEVEL_DEBUG; });
    EXPECT_EQ(1, logprintf(log.h, "n=%d", 2));
    EXPECT_EQ(1, logWrite(log.h, "raw", 3));
    EXPECT_EQ(0, logBookmark(log.h, const_cast<char*>("b")));
    EXPECT_EQ((std::vector<std::string>{"debug:n=2", "debug:raw", "debug:Log bookmark b\n"}), seen.texts);
}

TEST_F(LogServer, FormatsWithoutWriting) {
    OpenLog log;
    char buf[10];
    // Ten bytes hold nine characters of the text and the terminator. The function returns the
    // caller's buffer, or null when there is none.
    EXPECT_EQ(buf, logFormatMessage(log.h, 4112, buf, sizeof buf, "memory"));
    EXPECT_STREQ("The Log O", buf);
    char big[64];
    logFormatMessage(log.h, 4099, big, sizeof big);
    EXPECT_STREQ("NO MESSAGE\n", big);
    // A negative id also gets a second line that names it.
    logFormatMessage(log.h, -5, big, sizeof big);
    EXPECT_STREQ("NO MESSAGE\n ID = -5", big);
    EXPECT_EQ(nullptr, logFormatMessage(log.h, 4100, nullptr, 5));
    EXPECT_EQ("", log.lines());
}

TEST_F(LogServer, SegmentHeaderBlock) {
    OpenLog log(nullptr);
    logSetProperty(log.h, "Site", "A");
    logSetProperty(log.h, "Other", "x");
    // Setting a property again replaces its value: the block has one Site line, with B.
    logSetProperty(log.h, "Site", "B");
    // With a null handle the text becomes the default for logs that have none of their own.
    logSetSegmentHeader(nullptr, "Default text");
    // Writes the block into a memory output and returns it. The server reference ends with the
    // call, so the test can change the header between two blocks.
    auto block = [&]() {
        char buf[8192];
        TLogServerRef s(log.h);
        TLogMemoryOutput out(s.get(), buf, sizeof buf);
        s->OutSegmentHeader(&out, 3, "seg.log");
        return std::string(buf, static_cast<size_t>(out.ptr - buf));
    };
    std::string b = block();
    // The default text was given without a newline and gets one. The text set further down ends in
    // one already and gets no second.
    EXPECT_EQ(0u, b.find("Default text\n")) << b;
    EXPECT_EQ(
        0u,
        b.find("Default text\nApplication name: app\nApplication type: Unknown (101)\nCommand line:     "));
    for (const char* line :
         {"\nHost name:        ", "\nDST:              TZ = ", "\nTime zone:        0, UTC, UTC\n",
          "\nUTC time:         2024-05-01T14:03:07.123\n", "\nLocal time:       2024-05-01T14:03:07.123\n",
          "\nStart time (UTC): 2024-05-01T14:03:07\n", "\nRunning time:     0:00:00:00\n",
          "\nHost info:        Linux, ", "\nFile:             (3) seg.log\nOther: x\nSite: B\n\n"})
        EXPECT_NE(std::string::npos, b.find(line)) << line << "\n" << b;
    // The first empty line is also the end of the block, so there is none inside it.
    EXPECT_EQ(b.size() - 2, b.find("\n\n"));
    logSetSegmentHeader(log.h, "Own text\n");
    EXPECT_EQ(0u, block().find("Own text\nApplication name: app\n"));
    // Taking away the log's own text brings back the default, and an empty default leaves no line
    // at all, so the block starts with the application name.
    logSetSegmentHeader(log.h, nullptr);
    logSetSegmentHeader(nullptr, "");
    EXPECT_EQ(0u, block().find("Application name: app\n"));
    // The server's own method takes a null value as removal, while the exported logSetProperty
    // refuses it with 29.
    TLogServerRef(log.h)->SetProperty("Site", nullptr);
    EXPECT_EQ(std::string::npos, block().find("Site:"));
    // The default is shared by all logs of the process, so it is cleared for the tests that
    // follow.
    logSetSegmentHeader(nullptr, nullptr);
}

TEST_F(LogServer, AttachedData) {
    OpenLog log;
    unsigned char bytes[20];
    // Byte 17 is the one printable value; in the character column it is the A among the dots.
    for (int i = 0; i < 20; i++)
        bytes[i] = static_cast<unsigned char>(i == 17 ? 'A' : i);
    logMessageData(log.h, 9900, 20, bytes, LOG_DATA_FMT_HEX, "hex");
    // The size counts, not the terminator: three of the six characters are written.
    logMessageData(log.h, 9900, 3, "abcdef", LOG_DATA_FMT_STRING, "text");
    LOG_ATTRIBUTES* set = nullptr;
    logCreateAttributes(&set);
    logAddAttribute(set, "ANI", "123");
    // Printing attributes is off by default, so the text appears without them; after the next line
    // the same set is written as " ANI:123". The size is 0 because the set describes itself.
    logMessageData(log.h, 9900, 0, set, LOG_DATA_FMT_ATTRIBUTES, "hidden");
    log.set([](TLogServer& s) { s.print_attributes = 1; });
    logMessageData(log.h, 9900, 0, set, LOG_DATA_FMT_ATTRIBUTES, "attrs");
    logDeleteAttributes(set);
    // The second row holds 4 of 16 bytes. The 12 missing ones are filled with 3 blanks each, 36 in
    // all, so that the character column stays in line.
    std::string want = "hex\n"
                       "0000: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................\n"
                       "0010: 10 41 12 13  " +
                       std::string(36, ' ') + ".A..\n" + "text\nabc\nhidden\nattrs\n ANI:123\n";
    EXPECT_EQ(want, log.lines());
}

TEST_F(LogServer, InteractionAttributesFromAMessage) {
    OpenLog log;
    // Both settings are needed: attributes are printed, and the mask must include the priority of
    // the record, debug for 9900. Clearing the mask further down leaves just the text.
    log.set([](TLogServer& s) {
        s.print_attributes = 1;
        s.interactionPriorityMask = LOG_MASK_DEBUG;
    });
    // The message's own number is what is printed as OPER, so 7 here and 8 for the bare one.
    message_t* m = msg_create(7);
    msg_add_string_attrib(m, 19, "555");
    msg_add_long_attrib(m, 9, 0xFF);
    // Attribute 18 has no line in the expected text; the block shows the others and leaves it out.
    msg_add_int_attrib(m, 18, 4);
    logMessageData(log.h, 9900, 0, m, LOG_DATA_FMT_TMESSAGE, "call");
    // Without attributes the block still has its IID line, as a plain 0 and not as 16 digits, and
    // no ANI line.
    message_t* bare = msg_create(8);
    logMessageData(log.h, 9900, 0, bare, LOG_DATA_FMT_TMESSAGE, "bare");
    log.set([](TLogServer& s) { s.interactionPriorityMask = 0; });
    logMessageData(log.h, 9900, 0, m, LOG_DATA_FMT_TMESSAGE, "off");
    msg_delete(m);
    msg_delete(bare);
    EXPECT_EQ("call\n IID:00000000000000FF\n ANI:555\n OPER:7\n\nbare\n IID:0\n OPER:8\n\noff\n",
              log.lines());
}

TEST_F(LogServer, TheProxyOutlivesItsLog) {
    OpenLog log(nullptr);
    addCapture(log.h, 0x1F);
    IGUnknown* object = nullptr;
    // The proxy arrives with one reference, which the test has to release.
    ASSERT_EQ(
        0, GetObjectFromHandle(static_cast<GHANDLE>(reinterpret_cast<intptr_t>(log.h)), &object, IID_IGLog));
    auto* proxy = static_cast<logsvc::IGLog*>(object);
    void* again = nullptr;
    // The query adds a second reference, so the Release below returns 1. The failing query after
    // it must add none, or that count would be 2.
    EXPECT_EQ(0, proxy->QueryInterface(IID_IGLog, &again));
    EXPECT_EQ(-1, proxy->QueryInterface(UUID_TLogServer, &again));
    EXPECT_EQ(1, proxy->Release());
    EXPECT_EQ(0, proxy->logMessage(5060, nullptr));
    EXPECT_EQ((std::vector<std::string>{"14:03:07.123 Std 05060 Application started"}), seen.records);
    // The proxy does not keep the log open. Its calls then return 11, as the functions do for a
    // closed handle, and the object itself lives on until its last Release returns 0.
    logClose(log.h);
    log.h = nullptr;
    EXPECT_EQ(11, proxy->logMessage(5060, nullptr));
    EXPECT_EQ(11, proxy->printf("x"));
    EXPECT_EQ(0, proxy->Release());
}

TEST_F(LogServer, CatalogueStatusesAndOpenArguments) {
    OpenLog log;
    // No "common.lms" here: the file's result stays, and the built-in rows are used.
    EXPECT_EQ(30, logGetLMSStatus(log.h, 0));
    {
        TLogServerRef s(log.h);
        // The entry belongs to the server's table, so it is read while the reference is held.
        TLogMsgFileEntry* e = logGetMsgData(s->msgFormatsData, 4100);
        ASSERT_NE(nullptr, e);
        EXPECT_STREQ("Logging service started", e->szFormatStr);
        EXPECT_EQ(LOG_MSG_INFORMATION, e->MsgPriority);
    }
    // Without a file name of its own the log tries its type's name.
    EXPECT_EQ(30, logGetLMSStatus(log.h, 1));
    // 0 asks for the common catalogue and 1 for the application's; other numbers are refused.
    EXPECT_EQ(29, logGetLMSStatus(log.h, 2));
    EXPECT_STREQ("Unknown.lms", logGetAppLMSFileName(log.h));
    EXPECT_EQ(0, logGetLevel(log.h));
    EXPECT_EQ(0x1F, logGetLogMask(log.h));
    EXPECT_STREQ("8.1.300.07 MT", loglib_get_version_info());
    EXPECT_EQ(1, log_multithreaded());
    logtest::App app("driver", 43);
    TLogServerHandle* h = nullptr;
    // A second log, opened while the first is still open. It is given a file name, so it does not
    // fall back on the name of its type as the first one did.
    ASSERT_EQ(0, logOpenEx(&h, &app.rec, nullptr, "kestova.lms", "1.0.001", "1.0.001"));
    EXPECT_STREQ("kestova.lms", logGetAppLMSFileName(h));
    {
        // The block releases the reference before the log is closed.
        TLogServerRef s(h);
        EXPECT_EQ(1, s->alarm);
        EXPECT_STREQ("1.0.001", s->lms_file_version_common_min);
        EXPECT_EQ(LOG_STATE_OPENED, s->state);
    }
    EXPECT_EQ(0, logClose(h));
}

TEST_F(LogServer, TheFlushTimerRunsWhileTheLogIsOpen) {
    // The timers need the connection library: it is started before the log opens, and its polling
    // is what makes them fire.
    ASSERT_EQ(0, ConnStartup(0, 0, nullptr));
    // Polls in slices of 100 ms until the wanted number of flushes is reached. The time is counted
    // in slices, so the limit is shorter in reality when a poll returns early.
    auto pollUntil = [](int flushes, int ms) {
        int n = 0;
        for (int waited = 0; seen.flushes < flushes && waited < ms; waited += 100)
            ConnPoll(0x80, 100, &n);
    };
    {
        OpenLog log(nullptr);
        addCapture(log.h, 0x1F);
        pollUntil(2, 5000);
        EXPECT_EQ(2, seen.flushes);
    }
    // The next firing finds no log and arms nothing.
    int before = seen.flushes;
    // Waits for one more flush, which must not come; the loop therefore runs to its limit.
    pollUntil(before + 1, 1300);
    EXPECT_EQ(before, seen.flushes);
    // Comes after the log is closed, because the open log still uses the timer.
    ConnCleanup();
}

// ---- Cluster lists -----------------------------------------------------------------

TEST(LogCluster, FromTexts) {
    // Primary and backup may not have the same DBID, here 5, and the primary needs a host.
    EXPECT_EQ(nullptr, logCreateCluster("p", 1, 5, "b", 2, 5));
    EXPECT_EQ(nullptr, logCreateCluster(nullptr, 1, 5, "b", 2, 6));
    // A null backup host means no backup, so the list gets no such section. The empty string
    // further down does count as a host and makes one.
    TKVList* c = logCreateClusterEx("p", 1, 5, "ms", nullptr, 0, 6, nullptr);
    ASSERT_NE(nullptr, c);
    TKVList* p = TKVListGetListValue(c, "primary", nullptr);
    EXPECT_STREQ("p", TKVListGetStringValue(p, "host", nullptr));
    EXPECT_EQ(1, TKVListGetIntValue(p, "port", nullptr));
    EXPECT_EQ(5, TKVListGetIntValue(p, "dbid", nullptr));
    EXPECT_STREQ("ms", TKVListGetStringValue(p, "name", nullptr));
    EXPECT_EQ(nullptr, TKVListGetListValue(c, "backup", nullptr));
    TKVList* d = logCreateCluster("p", 1, 5, "", 2, 6);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("", TKVListGetStringValue(TKVListGetListValue(d, "backup", nullptr), "host", nullptr));
    // The comparison gives 0 for equal and 1 for different, and two missing clusters are equal.
    EXPECT_EQ(1, logCompareCluster(c, d));
    EXPECT_EQ(0, logCompareCluster(d, d));
    EXPECT_EQ(1, logCompareCluster(c, nullptr));
    EXPECT_EQ(0, logCompareCluster(nullptr, nullptr));
    // The name does not take part in the comparison: "ms" and "other name" still count as the same
    // cluster.
    TKVList* e = logCreateClusterEx("p", 1, 5, "other name", nullptr, 0, 6, nullptr);
    EXPECT_EQ(0, logCompareCluster(c, e));
    logFreeCluster(c);
    logFreeCluster(d);
    logFreeCluster(e);
    logFreeCluster(nullptr);
}

// A fake configuration-server client: port records by listener id.
CfgPortInfo fakePort{};
// Knows one listener id and returns null for any other. The port and parameters tell the two
// servers apart: 4000 and "tls=1" for DBID 20, 4001 and an empty text for the rest. The result
// comes from new and has to go back through fakeFreePort; its strings are literals and are not
// freed.
CfgPortInfo* fakeGetPort(const char* id, CfgApplication* server) {
    if (!id || std::strcmp(id, "listener") != 0)
        return nullptr;
    auto* p = new CfgPortInfo(fakePort);
    p->port = const_cast<char*>(server->DBID == 20 ? "4000" : "4001");
    p->transportParams = const_cast<char*>(server->DBID == 20 ? "tls=1" : "");
    return p;
}
void fakeFreePort(CfgPortInfo* p) {
    delete p;
}
// The table is a constant of the program, so the pointer given to logSetConfClient stays valid.
const LogConfClient kFake = {nullptr, fakeGetPort, fakeFreePort, nullptr};

TEST(LogCluster, FromConfigurationObjects) {
    logSetConfClient(&kFake);
    char listener[] = "listener", other[] = "other";
    // Both connections lead to server 20, but the fake client knows the id of the second alone, so
    // port 4000 can come from no other entry.
    CfgConnInfo conns[2] = {};
    conns[0].appServerDBID = 20;
    conns[0].id = other;
    conns[1].appServerDBID = 20;
    conns[1].id = listener;
    LIST* list = ListCreate();
    ListAddTail(list, &conns[0]);
    ListAddTail(list, &conns[1]);
    logtest::App app("driver"), primary("ms1", 42, 20), backup("ms2", 42, 21);
    app.rec.appServerDBIDs = list;
    // The first field is the DBID of the server's host and must match the host passed along with
    // it. The third names the backup: 21 is the DBID of ms2.
    CfgServer si1{100, nullptr, 21, 0, 0}, si2{101, nullptr, 0, 0, 0};
    primary.rec.serverInfo = &si1;
    backup.rec.serverInfo = &si2;
    char h1[] = "hostA", h2[] = "hostB";
    CfgHost host1{}, host2{};
    host1.DBID = 100;
    host1.name = h1;
    host2.DBID = 101;
    host2.name = h2;
    TKVList* c = logCreateClusterEx2(&app.rec, &primary.rec, &host1, &backup.rec, &host2);
    ASSERT_NE(nullptr, c);
    TLOGCLUSTERDEF def;
    _logGetClusterDef(def, c);
    EXPECT_STREQ("hostA", def.primary.host);
    EXPECT_EQ(4000, def.primary.port);
    EXPECT_EQ(20, def.primary.dbid);
    EXPECT_STREQ("ms1", def.primary.name);
    EXPECT_STREQ("tls=1", def.primary.transportParams);
    EXPECT_STREQ("hostB", def.backup.host);
    // There is no connection to server 21; its port is found under the listener id of the
    // connection to the primary.
    EXPECT_EQ(4001, def.backup.port);
    // The empty parameters of the backup come out as a null pointer, not as an empty string.
    EXPECT_EQ(nullptr, def.backup.transportParams);
    logFreeCluster(c);
    // The host no longer matches the primary's server entry, so no cluster is made. It is put back
    // before the backup's host is changed, which leaves one mismatch at a time.
    host1.DBID = 999;
    EXPECT_EQ(nullptr, logCreateClusterEx2(&app.rec, &primary.rec, &host1, &backup.rec, &host2));
    host1.DBID = 100;
    host2.DBID = 999;
    EXPECT_EQ(nullptr, logCreateClusterEx2(&app.rec, &primary.rec, &host1, &backup.rec, &host2));
    // With neither id known there is no port for the primary, and that alone is enough to get no
    // cluster.
    conns[1].id = other;
    EXPECT_EQ(nullptr, logCreateClusterEx2(&app.rec, &primary.rec, &host1, nullptr, nullptr));
    ListDelete(list);
    // The client table is set for the whole process, so it is taken out again for the tests that
    // follow.
    logSetConfClient(nullptr);
}

} // namespace
