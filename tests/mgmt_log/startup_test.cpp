// The start-up record the logging library reads: the catalogue folder of
// "-lmspath" and the command line of segment headers, both from what
// g_startup kept, and nothing of the process's own arguments without it.
#include <cstring>
#include <string>
#include <vector>

#include "kestova/tamber.h"
#include "log_testing.h"

// The hosting program's hooks: this program runs none of its own.
int g_run_app(int, char**, TGStartupInfo*) {
    return 0;
}
int g_shutdown_app() {
    return 0;
}
int g_print_version() {
    return 0;
}

namespace {

testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

// The segment header block of the log's first output, as it writes it.
std::string headerBlock(TLogServerHandle* h) {
    char buf[8192];
    TLogServerRef s(h);
    TLogMemoryOutput out(s.get(), buf, sizeof buf);
    s->OutSegmentHeader(&out, 1, "seg.log");
    return std::string(buf, static_cast<size_t>(out.ptr - buf));
}

class StartupRecord : public testing::Test {
protected:
    void TearDown() override {
        // The record is the process's: the next tests find it as at load.
        std::memset(get_startup_info(), 0, sizeof(TGStartupInfo));
        if (!dir.empty())
            logtest::removeTree(dir);
    }
    std::string dir;
};

TEST_F(StartupRecord, WithoutStartupTheCommandLineIsEmpty) {
    ASSERT_EQ(nullptr, get_startup_info()->argv);
    logtest::OpenLog log(nullptr);
    std::string b = headerBlock(log.h);
    EXPECT_NE(std::string::npos, b.find("\nCommand line:     \nHost name:        ")) << b;
}

TEST_F(StartupRecord, TheCatalogueFolderAndTheCommandLineComeFromTheRecord) {
    dir = logtest::tempDir();
    // A common catalogue only this folder has: its 4100 says where it came from.
    logtest::writeLms(dir + "/common.lms", "LMS|7.0|common.lms|7.1.000|*\n"
                                           "4100|TRACE|LogStarted|Logging started from the given folder\n");
    std::vector<std::string> words = {"driver", "-app", "a1", "-lmspath", dir};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    ASSERT_EQ(0, g_startup(0, 0, static_cast<int>(words.size()), argv.data()));
    ASSERT_EQ(dir, get_startup_info()->szLMSPath);

    logtest::OpenLog log;
    EXPECT_EQ(0, logGetLMSStatus(log.h, 0));
    {
        TLogServerRef s(log.h);
        EXPECT_EQ(dir + "/", s->msgFormatsData.szLMSPath);
        TLogMsgFileEntry* e = logGetMsgData(s->msgFormatsData, 4100);
        ASSERT_NE(nullptr, e);
        EXPECT_STREQ("Logging started from the given folder", e->szFormatStr);
    }
    std::string b = headerBlock(log.h);
    EXPECT_NE(std::string::npos, b.find("\nCommand line:     driver -app a1 -lmspath " + dir + " \n")) << b;
}

} // namespace
