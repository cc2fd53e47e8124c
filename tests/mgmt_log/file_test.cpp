// File outputs: segment switches by size, by hours and at the end of
// start-up, the kept start-up segment, names that never repeat (a planted
// link is never followed), names that do not fit, network file systems and
// the format output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "log_testing.h"
#include "mgmt/log/LogFileNames.h"
#include "mgmt/log/TLogFileOutput.h"

namespace {

// The tests write records through a log whose options name a file in a fresh temporary directory,
// under a clock moved by hand, and then judge the directory listing and the bytes on disk. Segment
// names carry a time stamp, so a sorted listing is also the order of creation and names[0] is the
// oldest. The fixture owns the directory from SetUp to TearDown. Tests that compare segment
// contents call logFlush before they read. The test of the names runs in a child process, because
// the last name given is remembered for as long as the process lives.
testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

using logtest::ConfiguredLog;
using logtest::FakeClock;

// A file that cannot be opened reads as an empty string, so it shows up as a failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> files(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
                v.push_back(e->d_name);
        closedir(d);
    }
    // readdir64 gives names in no fixed order. The stamp runs from year to millisecond at a fixed
    // width, so string order is time order.
    std::sort(v.begin(), v.end());
    return v;
}

class FileOutput : public testing::Test {
protected:
    void SetUp() override { dir = logtest::tempDir(); }
    void TearDown() override {
        // The hook is global and would otherwise reach into the tests that follow.
        logSetFsTypeHook(nullptr);
        logtest::removeTree(dir);
    }
    std::string path(const std::string& name) { return dir + "/" + name; }
    // The segment files of `base` (not its snapshot), sorted.
    std::vector<std::string> segments(const std::string& base = "app") {
        std::vector<std::string> v;
        // The 1 is the dot; 20240131_235959_042 is 19 characters and .log is 4, which makes 23. A
        // snapshot name ends in .snapshot.log and is too long to match.
        for (const std::string& n : files(dir, base + "."))
            if (n.size() == base.size() + 1 + 23)
                v.push_back(n);
        return v;
    }
    // Records of one kilobyte a line until the output has `n` segments.
    void logUntil(TLogServerHandle* h, size_t n) {
        // The format is a bare %s, so the text passed in sets the record's length. In the loop
        // below up to nine records can follow the switch, about 9 KB, too few to fill another
        // segment. Its bound of 10,000 ends it when the count is not reached.
        LOG_MESSAGE_ENTRY big[] = {{LOG_LEVEL_STANDARD, 30050, 0, "%s", 30050}};
        ASSERT_EQ(0, logLoadMessages(h, big, 1));
        // The directory is read every tenth record only.
        for (int i = 0; (i % 10 || segments().size() < n) && i < 10000; i++)
            logMessage(h, 30050, kText.c_str());
    }
    std::string dir;
    // "14:03:07.123 Std 30050 ", the text and a line feed: 1,024 bytes.
    static constexpr size_t kLine = 1024;
    const std::string kText = std::string(1000, 'x');
};

TEST_F(FileOutput, ASegmentEndsWithTheRecordThatReachesItsSize) {
    std::string base = path("app");
    ConfiguredLog log({{"all", base.c_str()}, {"segment", "100"}, {"no-memory-mapping", "1"}});
    logUntil(log.h, 2);
    logFlush(log.h);
    auto names = segments();
    ASSERT_EQ(2u, names.size());
    std::string first = readFile(path(names[0])), second = readFile(path(names[1]));
    // A bare 100 means kilobytes: 102,400 bytes. The record that reaches the limit is still
    // written whole, so the segment runs over by less than one line.
    EXPECT_GE(first.size(), 102400u);
    EXPECT_LT(first.size(), 102400u + kLine);
    EXPECT_EQ('\n', first.back());
    EXPECT_EQ(0u, first.find("Application name: app\n"));
    EXPECT_EQ(0u, second.find("Application name: app\n")) << second.substr(0, 200);
    EXPECT_NE(std::string::npos, second.find("File:             (2) " + path(names[1]) + "\n"));
}

TEST_F(FileOutput, HoursAreCountedByTheClock) {
    std::string base = path("app");
    ConfiguredLog log({{"all", base.c_str()}, {"segment", "1 Hr"}, {"no-memory-mapping", "1"}});
    logMessage(log.h, 5060);
    // The hour runs from the segment's start, not from the full hour: 14:03:07 plus 3,599 seconds
    // is 15:03:06, past 15:00, and there is still one segment. At 3,600 the next record opens
    // another.
    FakeClock::sec += 3599;
    logMessage(log.h, 5060);
    EXPECT_EQ(1u, segments().size());
    FakeClock::sec += 1;
    logMessage(log.h, 5060);
    EXPECT_EQ(2u, segments().size());
    // Nothing written: the segment stays, however long.
    FakeClock::sec += 7200;
    logFlush(log.h);
    EXPECT_EQ(2u, segments().size());
}

TEST_F(FileOutput, TheStartupSegmentIsKeptAndNeverExpires) {
    std::string base = path("app");
    ConfiguredLog log({{"all", base.c_str()},
                       {"segment", "1 Mb"},
                       {"keep-startup-file", "200 Kb"},
                       {"expire", "1"},
                       {"no-memory-mapping", "1"}});
    logUntil(log.h, 2);
    auto names = segments();
    ASSERT_EQ(2u, names.size());
    const std::string startup = names[0], second = names[1];
    // The start-up segment has a limit of its own, 200 KB or 204,800 bytes, although ordinary
    // segments run to 1 MB.
    size_t size = readFile(path(startup)).size();
    EXPECT_GE(size, 204800u);
    EXPECT_LT(size, 204800u + kLine);
    logUntil(log.h, 3);
    logFlush(log.h);
    size_t secondSize = readFile(path(second)).size();
    EXPECT_GE(secondSize, 1048576u);
    EXPECT_LT(secondSize, 1048576u + kLine);
    // At the next switch expiry (one file) takes the second segment, never
    // the start-up one.
    logUntil(log.h, 4);
    // Expiry holds the count at three, so the call above does not see a fourth name and goes on to
    // its bound of 10,000 records. That is about 10 MB and several switches, and the start-up
    // segment has to outlast them all.
    names = segments();
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ(startup, names[0]);
    EXPECT_NE(second, names[1]);
    EXPECT_EQ(size, readFile(path(startup)).size());
}

TEST_F(FileOutput, TheEndOfStartupEndsTheStartupSegment) {
    std::string base = path("app");
    ConfiguredLog log({{"all", base.c_str()}, {"segment", "1 Mb"}, {"keep-startup-file", "yes"}});
    logMessage(log.h, 5060);
    EXPECT_EQ(1u, segments().size());
    // With "yes" in place of a size, this call ends the start-up segment, far below the 1 MB
    // limit.
    EXPECT_EQ(0, logFinishStartup(log.h));
    logMessage(log.h, 5063);
    logFlush(log.h);
    auto names = segments();
    ASSERT_EQ(2u, names.size());
    std::string first = readFile(path(names[0])), second = readFile(path(names[1]));
    EXPECT_NE(std::string::npos, first.find("Std 05060 Application started\n"));
    EXPECT_EQ(std::string::npos, first.find("05063"));
    EXPECT_NE(std::string::npos, second.find("Std 05063 Normal termination \n"));
    // A second end of start-up changes nothing.
    EXPECT_EQ(0, logFinishStartup(log.h));
    EXPECT_EQ(2u, segments().size());
}

// In a process of its own, so that the names start at the clock's moment.
[[noreturn]] void namesChild(const std::string& dir) {
    std::string base = dir + "/app";
    // Each failed check has its own exit code, from 2 to 6, so the parent's report tells which one
    // it was.
    int code = 0;
    {
        // 2024-01-31 23:59:59.042
        ConfiguredLog log({{"all", base.c_str()},
                           {"segment", "100"},
                           {"keep-startup-file", "yes"},
                           {"no-memory-mapping", "1"}},
                          {}, 0, 1706745599, 42000);
        logFinishStartup(log.h); // a second name within the same millisecond
        // The clock alone would now give 22:59:59, which sorts before the older segments. The next
        // name counts on from the last one instead: 044, which the link occupies, and then 045.
        FakeClock::sec -= 3600;  // the clock goes back
        std::string victim = dir + "/victim";
        std::ofstream(victim) << "victim";
        if (symlink(victim.c_str(), (base + ".20240131_235959_044.log").c_str()) != 0)
            _exit(2);
        // A record is 43 bytes here, so 3,000 of them make 129,000: past 102,400 once, but short
        // of a second switch.
        for (int i = 0; i < 3000; i++)
            logMessage(log.h, 5060);
        logFlush(log.h);
        auto names = files(dir, "app.");
        std::vector<std::string> want = {"app.20240131_235959_042.log", "app.20240131_235959_043.log",
                                         "app.20240131_235959_044.log", "app.20240131_235959_045.log"};
        // lstat64 looks at the link itself, where stat64 would follow it to the victim.
        struct stat64 st;
        if (names != want)
            code = 3;
        else if (readFile(victim) != "victim")
            code = 4;
        else if (lstat64((base + ".20240131_235959_044.log").c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            code = 5;
        else if (readFile(base + ".20240131_235959_045.log").find("Application name: app") != 0)
            code = 6;
        for (const auto& n : names)
            std::fprintf(stderr, "%s\n", n.c_str());
    }
    // The log was closed at the end of the block above; _exit then skips the exit handlers and
    // static destructors.
    _exit(code);
}

TEST_F(FileOutput, NamesStayLaterInOneMillisecondAfterTheClockGoesBackAndPastALink) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again: the directory's name comes from the environment.
    const char* given = std::getenv("KESTOVA_LOG_NAMES_DIR");
    // In the child SetUp has made another directory, so the parent's, which TearDown removes,
    // takes precedence.
    std::string d = given ? given : dir;
    setenv("KESTOVA_LOG_NAMES_DIR", d.c_str(), 1);
    EXPECT_EXIT(namesChild(d), testing::ExitedWithCode(0), "");
    unsetenv("KESTOVA_LOG_NAMES_DIR");
}

TEST_F(FileOutput, ANameThatDoesNotFitRefusesTheOutput) {
    // The path is 241 characters, and the stamp and suffix add 24, which makes 265. The file name
    // alone stays below the 255 bytes that common Linux file systems allow, so it is the length of
    // the whole path that is refused.
    std::string base = path(std::string(240 - dir.size(), 'a'));
    ConfiguredLog log({{"all", ("memory," + base).c_str()}});
    EXPECT_EQ(nullptr, log.output(base.c_str()));
    EXPECT_NE(nullptr, log.output("memory"));
    std::vector<std::string> refused;
    // The time stamps are already cut off, so "Std " fills positions 0 to 3 and the message number
    // begins at 4.
    for (const std::string& l : log.lines())
        if (l.find("02016") == 4)
            refused.push_back(l);
    EXPECT_EQ((std::vector<std::string>{"Std 02016 Unable to open log file '" + base + "', error code 36 "}),
              refused);
    EXPECT_TRUE(files(dir, "a").empty());
    TLogServerRef s(log.h);
    TLogOutputDef def{};
    std::snprintf(def.name, sizeof def.name, "%s", base.c_str());
    EXPECT_EQ(LOG_ERR_CREATE, s->OpenOutput(&def));
}

TEST_F(FileOutput, OnANetworkFileSystemTheFileIsUsedAndReported) {
    // The hook gives the same type for every descriptor, so no real network mount is needed.
    logSetFsTypeHook([](int) -> long { return 0x6969; });
    std::string base = path("app");
    ConfiguredLog log({{"all", ("memory," + base).c_str()}});
    std::vector<std::string> warned;
    for (const std::string& l : log.lines())
        if (l.find("0411") == 4 && (l.find("04118") == 4 || l.find("04119") == 4))
            warned.push_back(l);
    auto names = files(dir, "app.");
    ASSERT_EQ(1u, names.size()); // the snapshot file was refused
    EXPECT_EQ(
        (std::vector<std::string>{
            "Std 04118 Warning, log output file '" + path(names[0]) + "' has been opened on network drive.",
            "Std 04119 Warning, memory mapped buffering cannot be used on the network drive, snapshot file "
            "will be not created."}),
        warned);
    auto* f = dynamic_cast<TLogFileOutput*>(log.output(base.c_str()));
    ASSERT_NE(nullptr, f);
    EXPECT_FALSE(f->snapshot.is_mapped);
}

TEST_F(FileOutput, TheSnapshotFileHoldsTheRecentText) {
    std::string base = path("app");
    {
        ConfiguredLog log({{"all", base.c_str()}});
        logMessage(log.h, 5060);
        auto names = files(dir, "app.");
        ASSERT_EQ(2u, names.size());
        const std::string& snapshot =
            names[0].find(".snapshot.log") != std::string::npos ? names[0] : names[1];
        EXPECT_NE(std::string::npos, snapshot.find(".snapshot.log")) << snapshot;
        // There is no logFlush before this read: the snapshot has to show the record as soon as
        // logMessage returns.
        std::string snap = readFile(path(snapshot));
        EXPECT_NE(std::string::npos, snap.find("Std 05060 Application started\n"));
    }
    EXPECT_EQ(1u, files(dir, "app.").size()); // the snapshot goes with its output
}

TEST_F(FileOutput, TheFormatOutputMarksItsTexts) {
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    // The name "format" holds no directory, so its file goes to the current one.
    ASSERT_EQ(0, chdir(dir.c_str()));
    {
        ConfiguredLog log({{"all", "format,memory"}, {"no-memory-mapping", "1"}});
        auto* f = dynamic_cast<TLogFormatOutput*>(log.output("format"));
        ASSERT_NE(nullptr, f);
        logMessage(log.h, 5060);
        {
            TLogServerRef s(log.h);
            // The text has no conversions, so there is no argument to read from the null list.
            f->vprintf("own text", static_cast<void*>(nullptr));
            EXPECT_EQ(1, f->print_count);
            EXPECT_GE(f->message_count, 1);
        }
        logFlush(log.h);
        auto names = files(".", "format.");
        ASSERT_EQ(1u, names.size());
        EXPECT_EQ(7u + 23u, names[0].size());
        std::string text = readFile(names[0]);
        EXPECT_NE(std::string::npos, text.find("Std 05060 Application started\n|own text"));
    }
    // The working directory is restored before TearDown removes the temporary one.
    EXPECT_EQ(0, chdir(saved));
}

TEST(LogFileNames, ExclusiveCreationMovesOnAndStaysBounded) {
    std::string dir = logtest::tempDir();
    logSetGetTime(&FakeClock::now);
    char name[64];
    // The path alone is longer than 20 bytes. A failed call also has to empty the name, which was
    // not initialised here.
    EXPECT_EQ(-1, logCreateSegmentFile(name, 20, (dir + "/x").c_str(), ".log", O_WRONLY, 0644));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_STREQ("", name);
    int fd = logCreateSegmentFile(name, sizeof name, (dir + "/x").c_str(), ".log", O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    struct stat64 st;
    ASSERT_EQ(0, fstat64(fd, &st));
    // A umask can only take bits away, so 0600 leaves nothing for group and others whatever the
    // umask is.
    EXPECT_EQ(0u, st.st_mode & 0077);
    close(fd);
    logtest::removeTree(dir);
}

} // namespace
