// Memory regions and the memory output's modes: markers, the fixed buffer,
// the whole-region ring, the windowed ring's laps, mapped files, a child's
// memory file, and the console outputs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "log_testing.h"
#include "mgmt/log/LogFileNames.h"

namespace {

using logtest::OpenLog;

// Names come in directory order, unsorted, and a directory that cannot be opened gives the same
// empty list as one without files. Callers therefore assert the count before they index the
// result. Skipping names that begin with a dot leaves out "." and "..".
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Read in binary and returned with its full length, so zero bytes in a memory file survive. A file
// that cannot be opened reads as "".
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LogMemory, HeapRegionBetweenMarkers) {
    TLogMemoryOutput out(nullptr, nullptr, 100, nullptr, 1);
    ASSERT_TRUE(out.HasRegion());
    EXPECT_EQ(0, out.snapshot.is_mapped);
    const unsigned char start[16] = {0x24, 0x24, 0x24, 0x4C, 0x4F, 0x47, 0x5F, 0x53,
                                     0x54, 0x41, 0x52, 0x54, 0x24, 0x24, 0x24, 0x00};
    const unsigned char end[16] = {0x24, 0x24, 0x24, 0x24, 0x4C, 0x4F, 0x47, 0x5F,
                                   0x45, 0x4E, 0x44, 0x24, 0x24, 0x24, 0x24, 0x00};
    // The markers touch the region without a gap: real_buffer points just past the first one, and
    // the second begins at byte 100. Both comparisons take in the final zero byte.
    EXPECT_EQ(0, std::memcmp(out.real_buffer - 16, start, 16));
    EXPECT_EQ(0, std::memcmp(out.real_buffer + 100, end, 16));
    EXPECT_EQ(std::string(100, '\0'), std::string(out.real_buffer, 100));
    EXPECT_STREQ("memory", out.GetFileName());
    EXPECT_EQ(0, out.GetSegmentNumber());
}

TEST(LogMemory, FixedBufferStopsWhenFull) {
    char buf[8];
    TLogMemoryOutput out(nullptr, buf, 8);
    EXPECT_EQ(0, out.Write("abcd", 4));
    // Four of the eight bytes are free, so "efgh" is stored, "ijk" is dropped and the result is 1.
    // The buffer is then full to its last byte with no terminator, hence the explicit length in
    // the next check.
    EXPECT_EQ(1, out.Write("efghijk", 7));
    EXPECT_EQ("abcdefgh", std::string(buf, 8));
    EXPECT_EQ(1, out.Flush());
    EXPECT_EQ(1, out.Reset());
    // A null text gives 0 even though the buffer is full, where real text that did not fit gave 1.
    EXPECT_EQ(0, out.Write(nullptr, 3));
}

TEST(LogMemory, WholeRegionRingStartsAgainAtTheStart) {
    TLogMemoryOutput out(nullptr, nullptr, 10, nullptr, -1);
    // Ten bytes fill the region and the remaining two go to its start, so ptr ends at offset 2.
    // Unlike the fixed buffer, running past the end is no error here.
    EXPECT_EQ(0, out.Write("0123456789ab", 12));
    EXPECT_EQ("ab", std::string(out.real_buffer, 2));
    EXPECT_EQ(out.real_buffer + 2, out.ptr);
    out.Flush();
    EXPECT_EQ(out.real_buffer, out.ptr);
}

TEST(LogMemory, LapMarkersOfAWindowedRing) {
    TLogMemoryOutput out(nullptr, nullptr, 1000, nullptr, -1);
    out.SetSegmentSize(100);
    std::vector<int> laps;
    // 102 laps are enough to see the number turn over: it runs from 0 to 99 and goes on with 1, so
    // 0 marks the very first lap alone.
    for (int i = 0; i < 102; i++) {
        ASSERT_EQ(0, out.Reset());
        std::string before(out.real_buffer, static_cast<size_t>(out.ptr - out.real_buffer));
        // Markers of earlier laps may still stand in the region; the last one before ptr is the
        // one this Reset wrote. The number starts 4 characters on, after "\nLS:".
        size_t at = before.rfind("\nLS:");
        ASSERT_NE(std::string::npos, at);
        laps.push_back(std::atoi(before.c_str() + at + 4));
        EXPECT_EQ(out.buffer, out.ptr); // the marker is not handed on
        out.Write(std::string(60, 'x').data(), 60);
    }
    EXPECT_EQ(0, laps[0]);
    EXPECT_EQ(1, laps[1]);
    EXPECT_EQ(99, laps[99]);
    EXPECT_EQ(1, laps[100]);
    EXPECT_EQ(2, laps[101]);
}

TEST(LogMemory, MappedMemoryFileWrapsBehindAFreshHeader) {
    std::string dir = logtest::tempDir();
    // A fixed clock makes the time in each line, and the year in the file name, known beforehand.
    logtest::FakeClock::sec = logtest::kSecond;
    logtest::FakeClock::usec = 123000;
    {
        OpenLog log(nullptr);
        TLogMemoryOutput* m = nullptr;
        { // unlocked again before records are logged
            TLogServerRef s(log.h);
            // The name and the size have to be set before OpenOutput, which makes the mapped
            // region from them.
            std::snprintf(s->memory_file, sizeof s->memory_file, "%s/mem", dir.c_str());
            s->bufferSize = 4096;
            TLogOutputDef def{"memory", 0x1F, 0};
            ASSERT_EQ(0, s->OpenOutput(&def));
            m = static_cast<TLogMemoryOutput*>(s->FirstOutput());
            ASSERT_EQ(1, m->snapshot.is_mapped);
            std::vector<std::string> files = filesIn(dir);
            ASSERT_EQ(1u, files.size());
            EXPECT_EQ(0u, files[0].find("mem.2024"));
            // ".memory.log" has 11 characters, so finding it at size - 11 means that the name ends
            // with it.
            EXPECT_EQ(files[0].size() - 11, files[0].find(".memory.log"));
            EXPECT_EQ(0, std::strncmp(m->real_buffer, "Application name: app\n", 22));
        }
        // A line takes 43 bytes, 23 of header and 20 of text with its line end. 200 of them come
        // to 8,600 bytes, more than twice around the region of 4,096.
        for (int i = 0; i < 200; i++)
            logMessage(log.h, 5060);
        std::string region(m->real_buffer, 4096);
        EXPECT_EQ(0u, region.find("Application name: app\n"));
        EXPECT_LT(m->ptr - m->real_buffer, 4096);
        logFlush(log.h);
        logMessage(log.h, 4100);
        // After a flush the next record goes to the very start of the region, over the application
        // header that a wrap would have put there.
        EXPECT_EQ(0, std::strncmp(m->real_buffer, "14:03:07.123 Trc 04100 Logging service started\n", 47));
    }
    // A memory file stays after its output.
    ASSERT_EQ(1u, filesIn(dir).size());
    EXPECT_EQ(0, std::system(("rm -rf " + dir).c_str()));
}

TEST(LogMemory, AMemoryOutputMadeAgainReplacesTheFileItsNameLeft) {
    std::string dir = logtest::tempDir(), mem = dir + "/mem", other = dir + "/app";
    // The directory also receives the files of the "app" output, so those of the memory output are
    // picked out by their prefix.
    auto memoryFiles = [&] {
        std::vector<std::string> v;
        for (const std::string& n : filesIn(dir))
            if (n.compare(0, 4, "mem.") == 0)
                v.push_back(n);
        return v;
    };
    {
        logtest::ConfiguredLog log(
            {{"all", "memory"}, {"memory", mem.c_str()}, {"memory-storage-size", "128 Kb"}});
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(round);
            // Without the memory output its file stays; made again, the new one replaces it.
            log.configure({{"all", other.c_str()}, {"memory", mem.c_str()}, {"no-memory-mapping", "1"}});
            ASSERT_EQ(1u, memoryFiles().size());
            // Options absent from a new configuration do not carry over: without
            // "no-memory-mapping" the output is mapped again, as checked below.
            log.configure({{"all", "memory"}, {"memory", mem.c_str()}, {"memory-storage-size", "128 Kb"}});
            std::vector<std::string> now = memoryFiles();
            ASSERT_EQ(1u, now.size());
            auto* m = dynamic_cast<TLogMemoryOutput*>(log.output("memory"));
            ASSERT_TRUE(m && m->snapshot.is_mapped);
            // A count of one would also hold if the old file had stayed and the new one were
            // missing; comparing the names shows that the file left is the one now mapped.
            EXPECT_EQ(dir + "/" + now[0], m->snapshot.name);
        }
    }
    EXPECT_EQ(1u, memoryFiles().size());
    logtest::removeTree(dir);
}

TEST(LogMemory, SnapshotFilesGoWithTheirOutput) {
    std::string dir = logtest::tempDir();
    OpenLog log(nullptr);
    TLogServerRef s(log.h);
    {
        TLogMemoryOutput snap(s.get(), nullptr, 8192, (dir + "/app").c_str(), 0);
        EXPECT_EQ(1, snap.snapshot.is_mapped);
        std::vector<std::string> files = filesIn(dir);
        ASSERT_EQ(1u, files.size());
        EXPECT_NE(std::string::npos, files[0].find(".snapshot.log"));
        struct stat64 st;
        ASSERT_EQ(0, stat64((dir + "/" + files[0]).c_str(), &st));
        EXPECT_EQ(8192, st.st_size);
        // Masking out the write bits of group and others makes the check hold under different
        // umasks: 0644, 0664 and 0666 all come out as 0644.
        EXPECT_EQ(0644u, st.st_mode & 0777 & ~0022u);
    }
    EXPECT_TRUE(filesIn(dir).empty());
    s->no_memory_mapping = 1;
    {
        TLogMemoryOutput heap(s.get(), nullptr, 8192, (dir + "/app").c_str(), 0);
        EXPECT_EQ(0, heap.snapshot.is_mapped);
        EXPECT_EQ(0, std::memcmp(heap.real_buffer - 16, "$$$LOG_START$$$", 16));
    }
    s->no_memory_mapping = 0;
    // The hook supplies the file system type, so no such mount is needed. With this type the
    // output falls back to the heap and sets mmap_configuration_error on the server.
    logSetFsTypeHook([](int) -> long { return 0x6969; });
    {
        TLogMemoryOutput nfs(s.get(), nullptr, 8192, (dir + "/app").c_str(), 1);
        EXPECT_EQ(0, nfs.snapshot.is_mapped);
        EXPECT_EQ(1, s->mmap_configuration_error);
    }
    EXPECT_EQ(1, CheckNetworkDrive("x", 1));
    logSetFsTypeHook([](int) -> long { return 0x517B; });
    EXPECT_EQ(1, CheckNetworkDrive("x", 1));
    logSetFsTypeHook([](int) -> long { return 0x564C; });
    EXPECT_EQ(1, CheckNetworkDrive("x", 1));
    // Same type as in the line before, but with 0 as the second argument the answer is 0.
    EXPECT_EQ(0, CheckNetworkDrive("x", 0));
    logSetFsTypeHook([](int) -> long { return 0xEF53; });
    EXPECT_EQ(0, CheckNetworkDrive("x", 1));
    // The hook is global to the process; left in place, it would decide the type for later tests
    // too.
    logSetFsTypeHook(nullptr);
    EXPECT_TRUE(filesIn(dir).empty());
    EXPECT_EQ(0, std::system(("rm -rf " + dir).c_str()));
}

TEST(LogMemory, SegmentNamesNeverGoBack) {
    logtest::useUtc();
    logSetGetTime(&logtest::FakeClock::now);
    // Ten days on: later than every suffix the other tests made.
    logtest::FakeClock::sec = logtest::kSecond + 864000 + 100;
    logtest::FakeClock::usec = 999500;
    char a[64], b[64], c[64];
    logGetFileSuffix(a, sizeof a, 0, ".log");
    logGetFileSuffix(b, sizeof b, 0, ".log");
    logtest::FakeClock::sec = logtest::kSecond + 864000; // the clock went back
    logGetFileSuffix(c, sizeof c, 0, ".log");
    // Past the second's end the step lands on the next second's first
    // millisecond less 999,000 microseconds: 1,500.
    EXPECT_STREQ("20240511_140447_999.log", a);
    EXPECT_STREQ("20240511_140448_001.log", b);
    // The last suffix handed out is remembered across calls. With the clock 100 seconds back, the
    // name is still one millisecond after the previous one, so names keep sorting in the order
    // they were made.
    EXPECT_STREQ("20240511_140448_002.log", c);
    // The offset is subtracted from the time, so 14:04:48 becomes 13:04:48, while the millisecond
    // steps on to 003 as in any other call. The result is the length of the text: 8 + 1 + 6 + 1 +
    // 3 = 19.
    EXPECT_EQ(19, logGetFileSuffix(a, sizeof a, 3600, ""));
    EXPECT_STREQ("20240511_130448_003", a);
    char small[24];
    // The name needs 7 + 1 + 19 + 4 characters and a terminator, 32 bytes in all; 24 are too few,
    // and the result is null rather than a cut name.
    EXPECT_EQ(nullptr, logNewSegmentName(small, sizeof small, "pattern", ".log"));
    char name[128];
    // Making a name does not need its directory to exist.
    EXPECT_NE(nullptr, logNewSegmentName(name, sizeof name, "/nonexistent/app", ".log"));
    // 33 characters reach up to the milliseconds, which are left open: the check does not depend
    // on whether the failed call above used up a step.
    EXPECT_EQ(0, std::strncmp(name, "/nonexistent/app.20240511_140448_", 33));
    logSetGetTime(nullptr);
}

// Logs into a memory file and ends without closing anything.
[[noreturn]] void logAndExit(const std::string& dir) {
    OpenLog log(nullptr);
    {
        TLogServerRef s(log.h);
        std::snprintf(s->memory_file, sizeof s->memory_file, "%s/child", dir.c_str());
        TLogOutputDef def{"memory", 0x1F, 0};
        if (s->OpenOutput(&def) != 0)
            _exit(2);
    }
    logMessage(log.h, 5060);
    // _exit runs no destructors and no exit handlers, so the record must already be in the mapped
    // file when logMessage returns.
    _exit(0);
}

TEST(LogMemory, AChildsMemoryFileOutlivesIt) {
    // The child runs this test again: it finds the directory in its environment.
    const char* given = std::getenv("KESTOVA_LOG_CHILD_DIR");
    std::string dir = given ? given : logtest::tempDir();
    // Set before the death test starts: the "threadsafe" style runs the program anew, and a child
    // without the variable would log into a directory of its own that the parent never looks at.
    setenv("KESTOVA_LOG_CHILD_DIR", dir.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(logAndExit(dir), testing::ExitedWithCode(0), "");
    std::vector<std::string> files = filesIn(dir);
    ASSERT_EQ(1u, files.size());
    std::string content = readFile(dir + "/" + files[0]);
    // The file has the size of the whole region, however little was logged.
    EXPECT_EQ(65536u, content.size());
    EXPECT_NE(std::string::npos, content.find("Std 05060 Application started\n"));
    // The next test reads the same variable and would otherwise take over this directory, which is
    // about to be removed.
    unsetenv("KESTOVA_LOG_CHILD_DIR");
    EXPECT_EQ(0, std::system(("rm -rf " + dir).c_str()));
}

// Logs into a memory file, and again from an exit handler, with a conversion:
// exit runs the handlers after the exiting thread's own objects are gone.
TLogServerHandle* g_exitLog = nullptr;

[[noreturn]] void logFromAnExitHandler(const std::string& dir) {
    auto* log = new OpenLog(nullptr); // left open: the handler logs to it
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_STANDARD, 10040, 0, "leaving with %d", 10040}};
    if (logLoadMessages(log->h, own, 1) != 0)
        _exit(2);
    {
        TLogServerRef s(log->h);
        std::snprintf(s->memory_file, sizeof s->memory_file, "%s/child", dir.c_str());
        TLogOutputDef def{"memory", 0x1F, 0};
        if (s->OpenOutput(&def) != 0)
            _exit(2);
    }
    logMessage(log->h, 10040, 1);
    g_exitLog = log->h;
    // atexit takes a plain function without captures, so the handle travels in g_exitLog, which
    // must be set first. Handlers run in reverse order of registration, so this one precedes those
    // registered earlier.
    std::atexit([] {
        logMessage(g_exitLog, 10040, 2);
        logClose(g_exitLog);
    });
    std::exit(0);
}

TEST(LogMemory, ARecordFromAnExitHandlerIsFormattedAndKept) {
    const char* given = std::getenv("KESTOVA_LOG_CHILD_DIR");
    std::string dir = given ? given : logtest::tempDir();
    setenv("KESTOVA_LOG_CHILD_DIR", dir.c_str(), 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(logFromAnExitHandler(dir), testing::ExitedWithCode(0), "");
    std::vector<std::string> files = filesIn(dir);
    ASSERT_EQ(1u, files.size());
    std::string content = readFile(dir + "/" + files[0]);
    EXPECT_NE(std::string::npos, content.find("Std 10040 leaving with 1\n"));
    // The second record was formatted inside the handler; its number shows that the conversion
    // still worked there.
    EXPECT_NE(std::string::npos, content.find("Std 10040 leaving with 2\n"));
    unsetenv("KESTOVA_LOG_CHILD_DIR");
    EXPECT_EQ(0, std::system(("rm -rf " + dir).c_str()));
}

TEST(LogConsole, LinesOfAnyLengthReachTheStream) {
    OpenLog log("stdout", LOG_MASK_STANDARD);
    LOG_MESSAGE_ENTRY rows[] = {{LOG_LEVEL_STANDARD, 30001, 0, "%s", 30001}};
    logLoadMessages(log.h, rows, 1);
    // The header is 23 characters: lines of 8,190 and 8,191 bytes with the line end.
    std::string fits(8190 - 23 - 1, 'f'), over(8191 - 23 - 1, 'o'), huge(9000, 'h');
    testing::internal::CaptureStdout();
    logMessage(log.h, 30001, fits.c_str());
    logMessage(log.h, 30001, over.c_str());
    logMessage(log.h, 30001, huge.c_str());
    logMessage(log.h, 30001, "short");
    logFlush(log.h);
    // Two buffers may hold text, the log's and the C library's; both are emptied before the
    // capture ends.
    std::fflush(stdout);
    std::string got = testing::internal::GetCapturedStdout();
    std::string h = "14:03:07.123 Std 30001 ";
    std::string want = h + fits + "\n" + h + over + "\n" + h + huge + "\n" + h + "short\n";
    EXPECT_EQ(want.size(), got.size());
    // Compared inside EXPECT_TRUE so that a failure prints 200 characters instead of two strings
    // of some 25,000.
    EXPECT_TRUE(want == got) << got.substr(0, 200);
}

} // namespace
