// The spooled queue: where records are after so many puts, everything back
// in order, damaged and vanished spool files, spills that fail, what destroy
// removes; and the log's start-up spool replayed at its configuration.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>

#include "log_testing.h"
#include "mgmt/log/CGSafeSpooledQueue.h"

namespace {

// The initializer registers the environment before main runs, as gtest needs it before
// RUN_ALL_TESTS. gtest then owns the object, so nothing here may delete it.
testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new logtest::QuietCommonLibraries);

// A record holding its number, and some bytes after it.
TGSSQueuePackedData record(int n) {
    // The bytes come from malloc because whoever takes the record out of the queue releases them
    // with free. The number sits in the first bytes in the machine's own byte order, and the 'r'
    // filler brings the record to a fixed 16 bytes, which the file size and offset sums below rely
    // on.
    TGSSQueuePackedData d;
    d.DataLength = 16;
    d.pData = static_cast<char*>(std::malloc(16));
    std::memset(d.pData, 'r', 16);
    std::memcpy(d.pData, &n, sizeof n);
    return d;
}

// A record with no data or another length gives -1, which no test puts, so a mangled record shows
// up as a mismatch in the drained list.
int number(const TGSSQueuePackedData& d) {
    int n = -1;
    if (d.pData && d.DataLength == 16)
        std::memcpy(&n, d.pData, sizeof n);
    return n;
}

// Gives each test its own directory and at most one queue at a time. A test calls make before put,
// and may damage files in between; drain then shows which records came back and in what order.
class Spool : public testing::Test {
protected:
    void SetUp() override { dir = logtest::tempDir(); }
    // The queue is deleted before its directory is removed. A test that never reached make leaves
    // q null, which delete accepts.
    void TearDown() override {
        delete q;
        logtest::removeTree(dir);
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the same holds for
    // put. The ring built here takes 999 records, one fewer than the 1000 asked for, while a spool
    // file takes the full 1000.
    void make(const std::string& base) {
        q = new CGSafeSpooledQueue(1000);
        ASSERT_EQ(0, q->create(1000, base.c_str(), 3));
    }
    // Puts the numbers from up to but not including to, so successive calls such as put(0, 2000)
    // and put(2000, 2999) join without a gap or a repeat.
    void put(int from, int to) {
        for (int i = from; i < to; i++)
            ASSERT_EQ(0, q->put(record(i)));
    }
    // Everything that can be had, without ever blocking: the numbers.
    std::vector<int> drain() {
        std::vector<int> got;
        // The count is read anew each round because a get may also lower it by the records of a
        // file that is given up. A failing get ends the loop, which could otherwise spin on a
        // count that stays above zero.
        while (q->get_count() > 0) {
            TGSSQueuePackedData d;
            if (q->get(&d) != 0)
                break;
            got.push_back(number(d));
            // A successful get hands the bytes over to the caller, who has to free them.
            std::free(d.pData);
        }
        return got;
    }
    // Lists whatever has .qsp in its name, the queue's own or not. readdir gives no fixed order,
    // so the names are sorted to be comparable; a directory that cannot be opened gives an empty
    // list.
    std::vector<std::string> spoolFiles() {
        std::vector<std::string> v;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent64* e = readdir64(d))
                if (std::strstr(e->d_name, ".qsp"))
                    v.push_back(e->d_name);
            closedir(d);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    static std::vector<int> range(int from, int to) {
        std::vector<int> v;
        for (int i = from; i < to; i++)
            v.push_back(i);
        return v;
    }
    std::string dir;
    // Null until make runs, and owned by the fixture.
    CGSafeSpooledQueue* q = nullptr;
};

// The first 999 records stay in the ring, later ones gather in the put buffer, and a put that
// finds 1000 of them there first writes them to a file. So the 2,000th put writes records 999 to
// 1,998 as file 0 and leaves itself alone in the buffer, and the 3,000th does the same for file 1.
TEST_F(Spool, WhereRecordsAreAfterSoManyPuts) {
    make(dir + "/lognet");
    // The puts are running totals on one queue, not additions. The spooled number covers files and
    // put buffer together: after 2,999 puts it is 1000 in the file plus 1000 in the buffer.
    struct Step {
        int puts, count;
        unsigned long spooled;
        int putBuffer;
        unsigned long files;
    } steps[] = {
        {999, 999, 0, 0, 0},
        {1000, 1000, 1, 1, 0},
        {2999, 2999, 2000, 1000, 1},
        {3000, 3000, 2001, 1, 2},
    };
    int done = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.puts);
        put(done, s.puts);
        done = s.puts;
        EXPECT_EQ(s.count, q->get_count());
        EXPECT_EQ(s.spooled, q->spooled_count());
        EXPECT_EQ(s.putBuffer, q->put_buffer_count());
        EXPECT_EQ(s.files, q->store_file_num());
        EXPECT_EQ(s.files, spoolFiles().size());
    }
    // Each record takes a marker byte, a 4-byte length and its 16 bytes, so a full file is 21,000
    // bytes. The mode leaves the file to its owner alone.
    struct stat64 st;
    ASSERT_EQ(0, stat64(q->spool_file_name(0).c_str(), &st));
    EXPECT_EQ(1000 * (5 + 16), st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(0u, q->spool_file_name(0).find(dir + "/lognet-"));
    EXPECT_EQ(range(0, 3000), drain());
    // A file is removed once its records have been read back.
    EXPECT_TRUE(spoolFiles().empty());
    TGSSQueuePackedData d;
    EXPECT_EQ(-1, q->get(nullptr));
    EXPECT_EQ(-1, q->put(d)); // no data
}

// The 501st record starts at 500 * 21 = 10,500. File 0 begins with record 999, so 999 to 1,498 are
// still read and 1,499 to 1,998 are lost, as nothing after the bad marker is used. Reading then
// goes on with file 1.
TEST_F(Spool, ADamagedFileEndsAtTheDamage) {
    make(dir + "/lognet");
    put(0, 3000);
    // The 501st record of file 0 gets another marker.
    std::string file0 = q->spool_file_name(0);
    {
        // Opening for both input and output overwrites in place and keeps the rest of the file.
        // The block closes the stream, so the byte is on file before drain reads it.
        std::fstream f(file0, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(500 * (5 + 16));
        f.put(static_cast<char>(0xFE));
    }
    std::vector<int> want = range(0, 1499);
    std::vector<int> rest = range(1999, 3000);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(want, drain());
    EXPECT_EQ(0, q->get_count());
    EXPECT_EQ(500u, q->lost_count());
    EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(Spool, AVanishedFileIsGivenUpAfterThreeTries) {
    make(dir + "/lognet");
    // This leaves 999 records in the ring, 1000 in file 0 and 501 in the put buffer.
    put(0, 2500);
    ASSERT_EQ(0, unlink(q->spool_file_name(0).c_str()));
    std::vector<int> got;
    for (int i = 0; i < 3; i++) {
        TGSSQueuePackedData d;
        // These gets succeed although the file is gone, since the ring still has records to give.
        ASSERT_EQ(0, q->get(&d));
        got.push_back(number(d));
        std::free(d.pData);
    }
    // Three taken from the ring; at the third try the file's thousand records
    // left the count.
    EXPECT_EQ(1497, q->get_count());
    // The expected list covers the whole run, so the three records taken above are joined with the
    // drained ones before comparing.
    std::vector<int> want = range(0, 999);
    std::vector<int> rest = range(1999, 2500);
    want.insert(want.end(), rest.begin(), rest.end());
    std::vector<int> more = drain();
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(want, got);
}

// A spool file that is not read back whole costs its records under what
// happened to it: the loss names the file and says whether it was cut,
// damaged, missing or unreadable. After 3,000 puts file 0 holds records 999
// to 1,998 and file 1 records 1,999 to 2,998.
TEST_F(Spool, ASpoolFileNotReadBackWholeIsLostUnderWhatHappenedToIt) {
    constexpr long kRecord = 5 + 16;
    struct Case {
        const char* name;
        // Runs after the 3,000 puts and before the drain, on files the queue has finished writing
        // but not yet read.
        std::function<void(const std::string& f0, const std::string& f1)> damage;
        std::vector<std::pair<int, int>> lost; // ranges of record numbers, from and to
        std::vector<std::string> causes;       // with %0 and %1 for the files' names
        std::vector<unsigned long> counts;
    };
    auto truncateTo = [](const std::string& f, long bytes) { ASSERT_EQ(0, truncate(f.c_str(), bytes)); };
    // Changes one byte and leaves the file's length alone, so the case tests damage and not a cut.
    // The stream is flushed and closed when the lambda returns.
    auto poke = [](const std::string& f, long at, char c) {
        std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(at);
        io.put(c);
    };
    const Case cases[] = {
        {"cut in the middle of a record",
         [&](auto& f0, auto&) { truncateTo(f0, 500 * kRecord + 9); },
         {{1499, 1999}},
         {"the spool file '%0' was cut: it ends after 500 of its 1000 records"},
         {500}},
        {"cut at a record's end",
         [&](auto& f0, auto&) { truncateTo(f0, 700 * kRecord); },
         {{1699, 1999}},
         {"the spool file '%0' was cut: it ends after 700 of its 1000 records"},
         {300}},
        {"emptied",
         [&](auto& f0, auto&) { truncateTo(f0, 0); },
         {{999, 1999}},
         {"the spool file '%0' was cut: it ends after 0 of its 1000 records"},
         {1000}},
        {"a record's marker changed",
         [&](auto& f0, auto&) { poke(f0, 500 * kRecord, '\xFE'); },
         {{1499, 1999}},
         {"the spool file '%0' holds a damaged record after 500 of its 1000 records"},
         {500}},
        {"a record's length made 0",
         [&](auto& f0, auto&) {
             // Bytes 1 to 4 after the marker are the length. With the marker left intact, a length
             // of zero must itself count as damage.
             for (int i = 1; i <= 4; i++)
                 poke(f0, 250 * kRecord + i, 0);
         },
         {{1249, 1999}},
         {"the spool file '%0' holds a damaged record after 250 of its 1000 records"},
         {750}},
        {"missing",
         [](auto& f0, auto&) { ASSERT_EQ(0, unlink(f0.c_str())); },
         {{999, 1999}},
         {"the spool file '%0' is missing"},
         {1000}},
        {"a folder in its place",
         [](auto& f0, auto&) {
             // A directory can be opened for reading but not read, so the error is EISDIR at the
             // first read, and the cause speaks of reading and not of opening.
             ASSERT_EQ(0, unlink(f0.c_str()));
             ASSERT_EQ(0, mkdir(f0.c_str(), 0700));
         },
         {{999, 1999}},
         {"the spool file '%0' could not be read after 0 of its 1000 records, error code " +
          std::to_string(EISDIR)},
         {1000}},
        {"a link in its place",
         [](auto& f0, auto& f1) {
             // The link leads to a sound spool file, so following it would give file 1's records
             // twice. ELOOP is what open returns for a link it was told not to follow.
             ASSERT_EQ(0, unlink(f0.c_str()));
             ASSERT_EQ(0, symlink(f1.c_str(), f0.c_str()));
         },
         {{999, 1999}},
         {"the spool file '%0' could not be opened, error code " + std::to_string(ELOOP)},
         {1000}},
        {"one cut, the next missing",
         [&](auto& f0, auto& f1) {
             // The two losses touch, 1,499 to 1,998 and 1,999 to 2,998, so one range covers them,
             // but they must still be reported as two causes with their own counts.
             truncateTo(f0, 500 * kRecord);
             ASSERT_EQ(0, unlink(f1.c_str()));
         },
         {{1499, 2999}},
         {"the spool file '%0' was cut: it ends after 500 of its 1000 records",
          "the spool file '%1' is missing"},
         {500, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with a fresh queue and directory, so no loss or file carries over. q
        // is nulled so that it does not point to a deleted queue until make sets it.
        delete q;
        q = nullptr;
        logtest::removeTree(dir);
        dir = logtest::tempDir();
        make(dir + "/lognet");
        put(0, 3000);
        // The names are taken while both files are still queued; the checks after the drain need
        // them when the files are gone.
        const std::string f0 = q->spool_file_name(0), f1 = q->spool_file_name(1);
        c.damage(f0, f1);
        std::vector<int> want;
        for (int n = 0; n < 3000; n++) {
            bool gone = false;
            for (const auto& [from, to] : c.lost)
                gone = gone || (n >= from && n < to);
            if (!gone)
                want.push_back(n);
        }
        EXPECT_EQ(want, drain());
        EXPECT_EQ(0, q->get_count());
        std::vector<CGSafeSpooledQueue::Loss> losses;
        // The return value is the total lost, and the list splits it by cause. For the last case
        // that is 3000 - 1500 = 1500, made of 500 and 1000.
        EXPECT_EQ(3000u - want.size(), q->take_losses(losses));
        ASSERT_EQ(c.causes.size(), losses.size());
        for (size_t i = 0; i < losses.size(); i++) {
            std::string cause = c.causes[i];
            for (const auto& [mark, file] : {std::pair<std::string, std::string>{"%0", f0}, {"%1", f1}})
                if (auto at = cause.find(mark); at != std::string::npos)
                    cause.replace(at, mark.size(), file);
            EXPECT_EQ(cause, losses[i].cause);
            EXPECT_EQ(c.counts[i], losses[i].count);
        }
        // Taken once.
        EXPECT_EQ(3000u - want.size(), q->take_losses(losses));
        // The total stays the same on a second call; only the list is handed over, leaving nothing
        // for the next caller.
        EXPECT_TRUE(losses.empty());
        // Read or given up, the file goes (a folder in its place stays).
        struct stat64 st;
        // lstat looks at the link itself. In the link case the target has been read and removed by
        // now, so stat would fail and hide a link left behind.
        EXPECT_FALSE(lstat64(f0.c_str(), &st) == 0 && !S_ISDIR(st.st_mode));
    }
}

TEST_F(Spool, AFailedSpillKeepsTheRecordsUntilTheNextOne) {
    std::string sub = dir + "/later";
    // Creating the queue succeeds without the directory; it is first needed at a spill.
    make(sub + "/lognet");
    put(0, 2000); // the spill at the 2,000th fails: no directory
    // The batch of 1000 stays in the buffer and the put that set off the spill is still accepted,
    // hence 1001.
    EXPECT_EQ(1001, q->put_buffer_count());
    EXPECT_EQ(0u, q->store_file_num());
    ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
    put(2000, 2999);
    // The directory exists by now, yet these 999 puts do not retry. The next attempt comes only
    // when the buffer holds another full thousand, here 2000.
    EXPECT_EQ(2000, q->put_buffer_count());
    put(2999, 3000); // the next spill: two files
    EXPECT_EQ(2u, q->store_file_num());
    EXPECT_EQ(1, q->put_buffer_count());
    EXPECT_EQ(range(0, 3000), drain());
    EXPECT_EQ(0u, q->lost_count());
}

// A spill the file system cuts short, wherever the cut falls (here a file
// size limit: the write that passes it fails with EFBIG): the file goes,
// every record of the batch stays held, and the next spill writes them all;
// none is lost, none is read back twice.
TEST_F(Spool, ASpillCutShortKeepsEveryRecordOfItWhereverTheCutFalls) {
    // In this style the child starts the test program anew instead of going on from a bare fork,
    // which matters if threads are running. gtest restores its flags after each test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each record in a file: a marker, a 4-byte length, its 16 bytes.
    constexpr long kFramed = 5 + 16;
    // The limits apply to a file of 21,000 bytes. 500 * 21 + 12 stops after the 501st record's
    // head and 7 of its 16 bytes, and 4096 is one byte past the 195th record.
    const struct {
        const char* where;
        long limit;
    } cuts[] = {
        {"at the first byte", 0},
        {"in the first record's head", 3},
        {"in a record's bytes", 500 * kFramed + 12},
        {"at a record's end", 500 * kFramed},
        {"at the end of a stdio buffer", 4096},
        {"in the last record", 1000 * kFramed - 1},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.where);
        // Runs in the child process, where a failed gtest assertion would not reach the parent.
        // The exit code carries the result instead: 2 for the set-up and the puts, 3 to 7 for the
        // separate checks, 0 for success.
        auto child = [&] {
            auto check = [](bool ok, int code) {
                if (!ok)
                    _exit(code);
            };
            // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error
            // the queue can handle.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{};
            check(getrlimit(RLIMIT_FSIZE, &lim) == 0, 2);
            // Only the soft limit is lowered, so the process may raise it again, up to the hard
            // limit, without privileges.
            const rlim_t hard = lim.rlim_max;
            lim.rlim_cur = static_cast<rlim_t>(c.limit);
            check(setrlimit(RLIMIT_FSIZE, &lim) == 0, 2);
            q = new CGSafeSpooledQueue(1000);
            check(q->create(1000, (dir + "/lognet").c_str(), 3) == 0, 2);
            for (int i = 0; i < 2000; i++) // the spill at the 2,000th is cut
                check(q->put(record(i)) == 0, 2);
            // As with a missing directory, the 1000 records of the failed batch and the 2,000th
            // are held, and no file is counted.
            check(q->put_buffer_count() == 1001 && q->store_file_num() == 0, 3);
            // A part-written file must not stay, or its records would exist both there and in the
            // buffer.
            check(spoolFiles().empty(), 4);
            lim.rlim_cur = hard;
            check(setrlimit(RLIMIT_FSIZE, &lim) == 0, 2);
            for (int i = 2000; i < 3000; i++) // the next spill: two files
                check(q->put(record(i)) == 0, 2);
            check(q->store_file_num() == 2 && q->put_buffer_count() == 1, 5);
            check(drain() == range(0, 3000), 6);
            std::vector<CGSafeSpooledQueue::Loss> losses;
            check(q->take_losses(losses) == 0 && losses.empty(), 7);
            _exit(0);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    }
}

TEST_F(Spool, PastTheBoundTheOldestHeldRecordsGoAndAreReportedOnce) {
    // This directory is never made, so each spill fails and the records pile up in memory.
    make(dir + "/nowhere/lognet");
    struct Report {
        int calls = 0;
        std::string file;
        int err = 0;
    } report;
    q->set_loss_report(
        [](void* cookie, const char* file, int err, unsigned long) {
            auto* r = static_cast<Report*>(cookie);
            r->calls++;
            r->file = file;
            r->err = err;
        },
        &report);
    // 999 fill the ring, kMaxHeld are held, and 500 more push out the oldest held ones. The ring
    // is not touched: 0 to 998 stay and 999 to 1,498 go.
    put(0, 999 + CGSafeSpooledQueue::kMaxHeld + 500);
    EXPECT_EQ(500u, q->lost_count());
    EXPECT_EQ(999 + CGSafeSpooledQueue::kMaxHeld, q->get_count());
    EXPECT_EQ(1, report.calls);
    EXPECT_EQ(ENOENT, report.err);
    EXPECT_EQ(0u, report.file.find(dir + "/nowhere/lognet-"));
    std::vector<int> want = range(0, 999);
    std::vector<int> rest = range(1499, 999 + CGSafeSpooledQueue::kMaxHeld + 500);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(want, drain());
}

TEST_F(Spool, DestroyRemovesOnlyItsOwnFiles) {
    // The name shares the queue's base and suffix, so a clean-up that went by pattern would delete
    // it too.
    std::string other = dir + "/lognet-other-0.qsp";
    std::ofstream(other) << "not ours";
    make(dir + "/lognet");
    put(0, 4000);
    EXPECT_EQ(4u, spoolFiles().size()); // three of ours and the other
    // A file of our own name made by someone else is passed over, not used.
    std::string taken = q->spool_file_name(3);
    std::ofstream(taken) << "planted";
    put(4000, 5000);
    // The number passed over is counted as well: three files, the taken one, and the new file
    // after it make 5.
    EXPECT_EQ(5u, q->store_file_num());
    EXPECT_EQ(0, q->destroy());
    // The list is in sorted order, where the taken name comes before the other file's.
    EXPECT_EQ((std::vector<std::string>{taken.substr(dir.size() + 1), "lognet-other-0.qsp"}), spoolFiles());
    EXPECT_EQ(0, q->get_count());
    TGSSQueuePackedData late = record(1);
    EXPECT_EQ(-1, q->put(late));
    // A refused put leaves the bytes with the caller.
    std::free(late.pData);
}

// Writes and reads one record on a plain stream, without a spill. store_record only copies the
// bytes out, so d is still freed here, while load_next_record allocates the bytes it returns.
TEST_F(Spool, ARecordOfTheSpoolFileFormat) {
    make(dir + "/lognet");
    FILE* fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    TGSSQueuePackedData d = record(42), back;
    ASSERT_EQ(0, q->store_record(&d, fp));
    // The length is stored with its highest byte first: 00 01 90 00 is 65,536 + 36,864 = 102,400.
    unsigned char bad[] = {0xFF, 0, 1, 0x90, 0x00}; // 102,400 bytes: refused
    fwrite(bad, 1, sizeof bad, fp);
    // C requires a repositioning between writing to and reading from the same stream.
    rewind(fp);
    ASSERT_EQ(0, q->load_next_record(&back, fp, 0));
    EXPECT_EQ(42, number(back));
    EXPECT_EQ(-1, q->load_next_record(&back, fp, 0));
    fclose(fp);
    std::free(d.pData);
    std::free(back.pData);
}

// ---- The log's start-up spool ------------------------------------------------------

TEST(StartupSpool, WithoutALogSectionRecordsWaitForTheConfiguration) {
    std::string dir = logtest::tempDir();
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end for the tests that follow.
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    ASSERT_EQ(0, chdir(dir.c_str())); // spool files go to the current directory
    logtest::useUtc();
    logSetGetTime(&logtest::FakeClock::now);
    logtest::App app("app", 0);
    app.noOptions();
    TLogServerHandle* h = nullptr;
    ASSERT_EQ(0, logOpen(&h, &app.rec, nullptr));
    // The program's own message has to be loaded so that number 30060 has a text and the replayed
    // lines can be recognized by it.
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_TRACE, 30060, 0, "early %d", 30060}};
    ASSERT_EQ(0, logLoadMessages(h, own, 1));
    for (int i = 0; i < 2500; i++)
        logMessage(h, 30060, i);
    {
        TLogServerRef s(h);
        ASSERT_NE(nullptr, s->pStartupSpool);
        // Of the 2,500 records one full thousand has gone to a file; the others are still in
        // memory.
        EXPECT_EQ(1u, s->pStartupSpool->store_file_num());
    }
    DIR* d = opendir(".");
    int spoolFiles = 0;
    while (dirent64* e = readdir64(d))
        spoolFiles += std::strncmp(e->d_name, "logstartup-", 11) == 0;
    closedir(d);
    EXPECT_EQ(1, spoolFiles);

    // The memory output must have room for all 2,500 lines, as the checks below count them in its
    // buffer.
    app.section("log", {{"all", "memory"}, {"memory-storage-size", "1 Mb"}});
    // Configuring replays the waiting records into the new output and then drops the spool.
    ASSERT_EQ(0, logConfigure(h, &app.rec, nullptr));
    {
        TLogServerRef s(h);
        EXPECT_EQ(nullptr, s->pStartupSpool);
        EXPECT_STREQ("memory", s->FirstOutput()->name);
        EXPECT_EQ(nullptr, s->NextOutput(s->FirstOutput())); // the default stderr is gone
        auto* m = static_cast<TLogMemoryOutput*>(s->FirstOutput());
        // The written text runs from real_buffer up to ptr, so the length comes from the two
        // pointers and not from a terminator.
        std::string text(m->real_buffer, static_cast<size_t>(m->ptr - m->real_buffer));
        int next = 0;
        for (size_t at = text.find("Trc 30060 early "); at != std::string::npos;
             at = text.find("Trc 30060 early ", at + 1)) {
            // The searched text is 16 characters long, so the number starts right after it.
            // Comparing it with a running count proves order and shows repeats as well as gaps.
            EXPECT_EQ(next, std::atoi(text.c_str() + at + 16));
            next++;
        }
        EXPECT_EQ(2500, next);
        EXPECT_NE(std::string::npos, text.find("Trc 04100 Logging service started\n"));
    }
    d = opendir(".");
    spoolFiles = 0;
    while (dirent64* e = readdir64(d))
        spoolFiles += std::strncmp(e->d_name, "logstartup-", 11) == 0;
    closedir(d);
    EXPECT_EQ(0, spoolFiles);
    logClose(h);
    logSetGetTime(nullptr);
    // The process leaves the directory before it is removed, so later tests do not run in one that
    // no longer exists.
    EXPECT_EQ(0, chdir(saved));
    logtest::removeTree(dir);
}

// A start-up spool file damaged before the configuration came: its lost
// records are counted in a line under what happened to the file, and the
// others are written in order.
TEST(StartupSpool, RecordsItCannotReadBackAreCountedUnderTheirCause) {
    std::string dir = logtest::tempDir();
    char saved[4096];
    ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
    ASSERT_EQ(0, chdir(dir.c_str()));
    logtest::useUtc();
    logSetGetTime(&logtest::FakeClock::now);
    logtest::App app("app", 0);
    app.noOptions();
    TLogServerHandle* h = nullptr;
    ASSERT_EQ(0, logOpen(&h, &app.rec, nullptr));
    LOG_MESSAGE_ENTRY own[] = {{LOG_LEVEL_TRACE, 30060, 0, "early %d", 30060}};
    ASSERT_EQ(0, logLoadMessages(h, own, 1));
    for (int i = 0; i < 2500; i++)
        logMessage(h, 30060, i);
    std::string file;
    {
        TLogServerRef s(h);
        ASSERT_NE(nullptr, s->pStartupSpool);
        // The name is asked for now because the spool no longer exists once the log is configured.
        file = s->pStartupSpool->spool_file_name(0);
    }
    ASSERT_EQ(0, unlink(file.c_str()));
    app.section("log", {{"all", "memory"}, {"memory-storage-size", "1 Mb"}});
    ASSERT_EQ(0, logConfigure(h, &app.rec, nullptr));
    {
        TLogServerRef s(h);
        auto* m = static_cast<TLogMemoryOutput*>(s->FirstOutput());
        std::string text(m->real_buffer, static_cast<size_t>(m->ptr - m->real_buffer));
        int kept = 0;
        for (size_t at = text.find("Trc 30060 early "); at != std::string::npos;
             at = text.find("Trc 30060 early ", at + 1))
            kept++;
        // The missing file held 1000 of the 2,500 records, and the replay goes on past it with the
        // later ones.
        EXPECT_EQ(1500, kept);
        // The loss appears as one line in the configured output itself, with the count and the
        // file's name. On failure the last 2,000 characters of the log are shown.
        EXPECT_NE(
            std::string::npos,
            text.find("Std 02020 1000 records of the start-up spool output were lost: the spool file '" +
                      file + "' is missing\n"))
            << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    }
    logClose(h);
    logSetGetTime(nullptr);
    EXPECT_EQ(0, chdir(saved));
    logtest::removeTree(dir);
}

} // namespace
