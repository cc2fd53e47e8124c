// The catalogue: the built-in rows, loading files (CRC, versions, paths),
// what a file may not change, lookups and re-assignment.
#include <set>

#include "kestova/gsafe.h"
#include "log_testing.h"
#include "mgmt/log/LogCatalogue.h"

namespace {

using logtest::writeLms;

// Gives each test an empty catalogue and a folder of its own. The catalogue's files are unloaded
// before the folder that held them is removed.
class Catalogue : public testing::Test {
protected:
    void SetUp() override { dir = logtest::tempDir(); }
    void TearDown() override {
        logUnloadMsgFiles(d);
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    // Writes the body to f.lms, replacing what an earlier call left there, and loads it into d.
    // What the loader prints to stderr goes to diagnostics, which holds the output of the latest
    // call and not a running log.
    int load(const std::string& body, const char* minVersion = "1.0.001", const char* crc = nullptr) {
        std::string path = dir + "/f.lms";
        writeLms(path, body, crc);
        testing::internal::CaptureStderr();
        int r = logLoadMsgFile(d, path.c_str(), minVersion);
        diagnostics = testing::internal::GetCapturedStderr();
        return r;
    }
    std::string dir, diagnostics;
    TLogMsgFormatsData d;
};

std::string file(const char* version, const std::string& entries) {
    return std::string("LMS|7.0|f.lms|") + version + "|*\n" + entries;
}

// Pins the table as a whole: a row added, removed or moved to another level has to be matched
// here. The four counts below make 144 + 39 + 3 + 7 = 193, and the three alarm ids bring it to
// 196.
TEST(CommonMessages, TheBuiltInTable) {
    ASSERT_EQ(196, CommonLmsMessagesSize);
    std::set<int> ids;
    int byLevel[7] = {};
    for (int i = 0; i < CommonLmsMessagesSize; i++) {
        const LOG_MESSAGE_ENTRY& e = CommonLmsMessages[i];
        ids.insert(e.id);
        EXPECT_EQ(e.id, e.real_id);
        byLevel[e.level]++;
        bool alarm = e.id == 4115 || e.id == 4200 || e.id == 4210;
        EXPECT_EQ(alarm ? LOG_CATEGORY_ALARM : LOG_CATEGORY_APP, e.category) << e.id;
        EXPECT_EQ(alarm, e.level == LOG_LEVEL_ALARM) << e.id;
        LOGFMTINFO info;
        EXPECT_EQ(0, parse_format(e.format, &info)) << e.id;
    }
    // A set drops duplicates, so 196 distinct ids from 196 rows means that no id is used twice.
    EXPECT_EQ(196u, ids.size());
    EXPECT_EQ(144, byLevel[LOG_LEVEL_STANDARD]);
    EXPECT_EQ(39, byLevel[LOG_LEVEL_TRACE]);
    EXPECT_EQ(3, byLevel[LOG_LEVEL_INTERACTION]);
    EXPECT_EQ(7, byLevel[LOG_LEVEL_DEBUG]);
    for (int id : {1000, 2024, 4546, 5200, 9999, 4001, 4528, 8103, 4543, 9005, 9900})
        EXPECT_TRUE(ids.count(id)) << id;
}

TEST_F(Catalogue, BuiltInRowsAndPriorities) {
    ASSERT_EQ(0, logLoadMessages(d, CommonLmsMessages, CommonLmsMessagesSize, 0));
    TLogMsgFileEntry* e = logGetMsgData(d, 4100);
    ASSERT_NE(nullptr, e);
    EXPECT_STREQ("Logging service started", e->szFormatStr);
    EXPECT_EQ(LOG_MSG_INFORMATION, e->MsgPriority);
    EXPECT_EQ(0x02, e->priorityMask);
    EXPECT_EQ(nullptr, logGetMsgData(d, 4099));
    EXPECT_GE(d.Size, 1009u);
    // A row starts with its level and id. Level 0 is stored with error priority, level 6 gives an
    // empty mask and level 5 the alarm bit 0x10.
    LOG_MESSAGE_ENTRY rows[] = {{0, 1, 0, "all", 1}, {6, 2, 0, "none", 2}, {5, 3, 0, "alarm", 3}};
    ASSERT_EQ(0, logLoadMessages(d, rows, 3, 9));
    EXPECT_EQ(LOG_MSG_ERROR, logGetMsgData(d, 1)->MsgPriority);
    EXPECT_EQ(0, logGetMsgData(d, 2)->priorityMask);
    EXPECT_EQ(0x10, logGetMsgData(d, 3)->priorityMask);
    EXPECT_EQ(10, logLoadMessages(d, nullptr, 3, 0));
    EXPECT_EQ(33, logIsMsgFileLoadRequired(d, "Unknown"));
    // Ids far out of the usual range are looked up without fault.
    for (int id : {-1, -100000, 4194304, 0x7FFFFFFF, static_cast<int>(0x80000000u)})
        EXPECT_EQ(nullptr, logGetMsgData(d, id));
}

// A re-assignment changes the mask in use and leaves RealMsgPriority as loaded, which is what
// makes undoing it possible: 4100 goes from 0x02 to 0x10 and back to 0x02. An id without a
// definition gives 11, both when assigning and when clearing.
TEST_F(Catalogue, ReAssignment) {
    ASSERT_EQ(0, logLoadMessages(d, CommonLmsMessages, CommonLmsMessagesSize, 0));
    EXPECT_EQ(0, logMsgDataPriorityReAssign(d, 4100, LOG_LEVEL_ALARM));
    EXPECT_EQ(0x10, logGetMsgData(d, 4100)->priorityMask);
    EXPECT_EQ(LOG_MSG_INFORMATION, logGetMsgData(d, 4100)->RealMsgPriority);
    EXPECT_EQ(0, logMsgDataPriorityReAssignClear(d, 4100));
    EXPECT_EQ(0x02, logGetMsgData(d, 4100)->priorityMask);
    EXPECT_EQ(11, logMsgDataPriorityReAssign(d, 4099, LOG_LEVEL_ALARM));
    EXPECT_EQ(11, logMsgDataPriorityReAssignClear(d, 4099));
    logMsgDataPriorityReAssign(d, 4100, LOG_LEVEL_DEBUG);
    logMsgDataPriorityReAssign(d, 4109, LOG_LEVEL_STANDARD);
    // Undoes the re-assignments of the whole catalogue in one call, where the Clear function takes
    // a single id.
    logMsgDataPriorityReset(d);
    EXPECT_EQ(0x02, logGetMsgData(d, 4100)->priorityMask);
    EXPECT_EQ(0x02, logGetMsgData(d, 4109)->priorityMask);
}

TEST_F(Catalogue, LoadsAFileOverTheTable) {
    ASSERT_EQ(0, logLoadMessages(d, CommonLmsMessages, CommonLmsMessagesSize, 0));
    // The file is loaded after the table, so its row for 4100 replaces the built-in one while
    // 4109, which it does not mention, stays. In "100=7100" the message is looked up by 100 and
    // carries 7100 as its real id.
    ASSERT_EQ(0, load(file("1.0.001", "4100|ALARM|Started|Another start text\n100=7100|ERROR|Lost|Lost %s\n"
                                      "101|INFO|Info|i\n")));
    TLogMsgFileEntry* e = logGetMsgData(d, 4100);
    EXPECT_STREQ("Another start text", e->szFormatStr);
    EXPECT_EQ(0x10, e->priorityMask);
    EXPECT_STREQ("Logging service stopped", logGetMsgData(d, 4109)->szFormatStr);
    e = logGetMsgData(d, 100);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(7100, e->RealMsgID);
    EXPECT_EQ(0x08, e->priorityMask);
    EXPECT_EQ(0x02, logGetMsgData(d, 101)->priorityMask);
    // A loaded file is known by the path it was loaded with: its bare name gives 33, the same as a
    // file that was not loaded.
    EXPECT_EQ(33, logIsMsgFileLoadRequired(d, "f.lms"));
    EXPECT_EQ(0, logIsMsgFileLoadRequired(d, (dir + "/f.lms").c_str()));
    EXPECT_EQ(29, logIsMsgFileLoadRequired(d, ""));
}

// Separates the failures: 29 for an empty name, 30 for a file that is not there, 32 for a CRC that
// does not match, 31 for a repeated id or a header without a version. The refused files leave
// nothing in the list, and a good file under the same path then loads.
TEST_F(Catalogue, LoadResults) {
    EXPECT_EQ(29, logLoadMsgFile(d, "", nullptr));
    EXPECT_EQ(30, logLoadMsgFile(d, (dir + "/none.lms").c_str(), nullptr));
    EXPECT_EQ(32, load(file("1.0.001", "1|TRACE|A|a\n"), "1.0.001", "0BADC0DE\n"));
    EXPECT_EQ(31, load(file("1.0.001", "1|TRACE|A|a\n1|TRACE|B|b\n")));
    EXPECT_EQ(31, load("LMS|7.0|f.lms\n1|TRACE|A|a\n"));
    EXPECT_EQ(nullptr, d.pMsgFiles);
    EXPECT_EQ(0, load(file("1.0.001", "1|TRACE|A|a\n")));
}

TEST_F(Catalogue, TheCrcLeavesOutLineEnds) {
    std::string lf = file("1.0.001", "1|TRACE|A|a\n2|TRACE|B|b\n");
    std::string crlf = file("1.0.001", "1|TRACE|A|a\r\n2|TRACE|B|b\r\n");
    char line[16];
    // The CRC line is taken from the text with plain line feeds and used for the one with carriage
    // returns. Eight digits, the line feed and the NUL need 10 of the 16 bytes.
    std::snprintf(line, sizeof line, "%08x\n", logtest::lmsCrc(lf));
    EXPECT_EQ(logtest::lmsCrc(lf), logtest::lmsCrc(crlf));
    EXPECT_EQ(0, load(crlf, "1.0.001", line));
    EXPECT_EQ(2, d.pMsgFiles->iEntryCount);
#ifdef KESTOVA_HAVE_ZLIB
    // The test's own CRC (used where zlib is missing) agrees with zlib's.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : std::string("LMS|abc")) {
        c ^= b;
        // Works one bit at a time. 0u - (c & 1u) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is applied just when a one is shifted out.
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    EXPECT_EQ(~c, logtest::lmsCrc("LMS|abc"));
#endif
}

TEST_F(Catalogue, VersionsCompareByNumber) {
    // Parts are compared as numbers, so 1.0.10 satisfies a required 1.0.9 although it sorts before
    // it as text. With an equal beginning the longer version is the newer one, and parts that are
    // not numbers go by their text, x before y.
    struct Case {
        const char* required;
        const char* file;
        int result;
    } cases[] = {
        {"1.0.001", "1.0.001", 0},  {"1.0.001", "1.0.002", 0}, {"1.0.001", "1.0.000", 31},
        {"7.1.000", "7.0.999", 31}, {"1.0.9", "1.0.10", 0},    {"1.0", "1.0.1", 0},
        {"1.0.1", "1.0", 31},       {"8.1.x", "8.1.y", 0},     {"8.1.y", "8.1.x", 31},
    };
    // The setting takes no catalogue, so it outlives this one and is put back to 0 after the loop.
    logSetVerbose(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.required) + " " + c.file);
        // Each case starts without the file of the case before, which defines the same id 1 under
        // the same path.
        logUnloadMsgFiles(d);
        EXPECT_EQ(c.result, load(file(c.file, "1|TRACE|A|a\n"), c.required));
        // The message is expected word for word on a refusal, and an accepted file must print
        // nothing.
        std::string want = "Version " + std::string(c.file) + " of log messages file " + dir +
                           "/f.lms is incorrect. Required version " + c.required + "\n";
        EXPECT_EQ(c.result ? want : "", diagnostics);
    }
    logSetVerbose(0);
    // The common library's own comparison is left as it is: by text.
    EXPECT_LT(0, cmp_versions("1.0.9", "1.0.10"));
}

TEST_F(Catalogue, LongPathsAreRefusedNotCut) {
    std::string name(505, 'n');
    // The limit applies to the joined path. "/tmp/" and 505 characters make 510, which is tried
    // and not found (30); one more makes 511 and is refused before that (29). An absolute path of
    // 1 + 510 = 511 characters is refused too.
    std::snprintf(d.szLMSPath, sizeof d.szLMSPath, "/tmp/");
    EXPECT_EQ(30, logLoadMsgFile(d, name.c_str(), nullptr));
    name += "x";
    EXPECT_EQ(29, logLoadMsgFile(d, name.c_str(), nullptr));
    EXPECT_EQ(29, logLoadMsgFile(d, ("/" + std::string(510, 'p')).c_str(), nullptr));
}

TEST_F(Catalogue, AFileCannotChangeTheArgumentsOfKnownMessages) {
    ASSERT_EQ(0, logLoadMessages(d, CommonLmsMessages, CommonLmsMessagesSize, 0));
    // An entry whose arguments do not fit is dropped with a warning, and the load as a whole still
    // returns 0. For 4502 the file would read the second argument, a text in the built-in format,
    // as a number, so the built-in format stays.
    ASSERT_EQ(0, load(file("1.0.001", "4502|STANDARD|CannotConnect|Cannot %s '%d'\n"
                                      "4503|STANDARD|Connected|Connected to %s '%s'\n"
                                      "4504|STANDARD|Lost|Lost %s %s at %s port %u\n"
                                      "20100|TRACE|ThreadFailed|%s thread creation failed\n"
                                      "20140|TRACE|NoServers|No servers configured %s\n"
                                      "20150|TRACE|BadResult|100%% %s\n"
                                      "30010|TRACE|Long|%ld and %s\n"
                                      "30011|TRACE|Free|any %s %d\n"
                                      // a dump reads a pointer and a count: not a text and a port
                                      "4500|TRACE|Connecting|Connecting to %s '%s' at host %D\n")));
    EXPECT_STREQ("Cannot connect to %s '%s' at host '%s', port %d, reason '%s'",
                 logGetMsgData(d, 4502)->szFormatStr);
    EXPECT_STREQ("Connected to %s '%s'", logGetMsgData(d, 4503)->szFormatStr);
    EXPECT_STREQ("Lost %s %s at %s port %u", logGetMsgData(d, 4504)->szFormatStr);
    EXPECT_STREQ("%s thread creation failed", logGetMsgData(d, 20100)->szFormatStr);
    // These ids have no built-in row to fall back on, so a refused entry leaves them undefined.
    EXPECT_EQ(nullptr, logGetMsgData(d, 20140));
    EXPECT_EQ(nullptr, logGetMsgData(d, 20150));
    EXPECT_EQ(nullptr, logGetMsgData(d, 30010));
    EXPECT_STREQ("any %s %d", logGetMsgData(d, 30011)->szFormatStr);
    EXPECT_STREQ("Connecting to %s '%s' at host '%s', port %d", logGetMsgData(d, 4500)->szFormatStr);
    std::string where = "Warning '" + dir + "/f.lms': Message ";
    for (const char* id :
         {"4502 in line 2 ", "20140 in line 6 ", "20150 in line 7 ", "30010 in line 8 ", "4500 in line 10 "})
        EXPECT_NE(std::string::npos, diagnostics.find(where + id)) << id << diagnostics;
}

TEST_F(Catalogue, LookupsMoveTheFoundDefinitionToTheFront) {
    std::string entries;
    // 1009 buckets: ids 1 and 1010 share a chain ((id | id << 9) mod 1009).
    int a = 1, b = -1;
    // The search stops at 1010. Id 1 gives 1 | 512 = 513, and 1010 gives 1010 + 517120 = 518130,
    // which also leaves 513 when divided by 1009.
    for (int id = 2; id < 200000 && b < 0; id++)
        if (((uint32_t)id | ((uint32_t)id << 9)) % 1009 == ((1u | (1u << 9)) % 1009))
            b = id;
    ASSERT_GT(b, 0);
    entries += std::to_string(a) + "|TRACE|A|a\n" + std::to_string(b) + "|TRACE|B|b\n";
    ASSERT_EQ(0, load(file("1.0.001", entries)));
    unsigned bucket = ((uint32_t)a | ((uint32_t)a << 9)) % d.Size;
    // Takes whichever entry is in front and looks up the other, so the order in which loading
    // fills a chain does not matter. A lookup relinks the chain, so it is a write to the catalogue
    // even though the caller just reads.
    TLogMsgFileEntry* first = d.ppLMEHash[bucket];
    int other = first->MsgID == a ? b : a;
    EXPECT_EQ(other, logGetMsgData(d, other)->MsgID);
    EXPECT_EQ(other, d.ppLMEHash[bucket]->MsgID);
}

TEST(DetectLMSPath, FromTheStartupInformation) {
    char buf[32];
    char prog[] = "/opt/app/bin/driver";
    char* argv[] = {prog, nullptr};
    TGStartupInfo info{};
    info.argc = 1;
    info.argv = argv;
    EXPECT_STREQ("/opt/app/bin/", DetectLMSPath(&info, buf, sizeof buf));
    std::snprintf(info.szLMSPath, sizeof info.szLMSPath, "/etc/lms");
    EXPECT_STREQ("/etc/lms/", DetectLMSPath(&info, buf, sizeof buf));
    // Five bytes hold four characters and the NUL. The path is cut to make room for the closing
    // slash, so the result still ends in one.
    EXPECT_STREQ("/et/", DetectLMSPath(&info, buf, 5));
    char plain[] = "driver";
    argv[0] = plain;
    // An empty configured path makes the program's own name count again, and "driver" has no
    // folder part.
    info.szLMSPath[0] = 0;
    EXPECT_STREQ("", DetectLMSPath(&info, buf, sizeof buf));
    // A buffer of 2 is refused outright, although the empty result of the call before would fit in
    // it.
    EXPECT_EQ(nullptr, DetectLMSPath(&info, buf, 2));
    EXPECT_EQ(nullptr, DetectLMSPath(nullptr, buf, sizeof buf));
}

} // namespace
