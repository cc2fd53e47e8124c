// What the network output loses, and that it never loses it silently: a
// spool folder that fills, a server that stalls and then resets the
// connection (the output hands the connection a bounded amount, and counts
// what it had not delivered), and a close with a stalled server (the spool
// dropped in place, not pulled into memory). Each loss is one line of the
// log with its count.
#include "netlog_testing.h"
#include "msim/codec.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string_view>

using namespace netlogtest;

namespace {

testing::Environment* const quiet = testing::AddGlobalTestEnvironment(new Quiet);

// The numbered records a spool file holds from its record `from` on, read
// with the message server simulator's decoder (each entry: a marker, a
// 4-byte length, then the record's id and application in 8 bytes and the
// packed record as it is sent).
std::vector<int> numberedInSpool(const std::string& file, int from) {
    std::ifstream in(file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> out;
    size_t at = 0;
    for (int k = 0; at + 5 <= all.size(); k++) {
        const auto* h = reinterpret_cast<const unsigned char*>(all.data() + at);
        const size_t n = (size_t(h[1]) << 24) | (size_t(h[2]) << 16) | (size_t(h[3]) << 8) | h[4];
        if (at + 5 + n > all.size())
            break;
        msim::LogRecord r;
        std::string why;
        if (k >= from && n > 8 && msim::decodeLogRecord(std::string_view(all).substr(at + 13, n - 8), r, why) &&
            r.id == kNumbered)
            out.push_back(std::atoi(r.text.c_str() + 7));
        at += 5 + n;
    }
    return out;
}

// The counts of the loss lines the log wrote, in all (and each line's text).
unsigned long lostInLines(NetLog& log, std::vector<std::string>* texts = nullptr) {
    unsigned long n = 0;
    for (const Event& e : log.eventsOf({kLogNetLostRecords})) {
        n += std::strtoul(e.text.c_str(), nullptr, 10);
        if (texts)
            texts->push_back(e.text);
    }
    return n;
}

bool strictlyRising(const std::vector<int>& v) {
    for (size_t k = 1; k < v.size(); k++)
        if (v[k] <= v[k - 1])
            return false;
    return true;
}

// The spool files a log's network output has in `dir`.
int spoolFiles(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent64* e = readdir64(d))
            n += std::strncmp(e->d_name, "lognet-", 7) == 0;
        closedir(d);
    }
    return n;
}

// Kilobytes of the process's resident memory: now, or at its peak since the
// peak was last reset.
long residentKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, std::strlen(field), field) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// The records of the test carry about this many bytes each on the wire, at least.
constexpr int kFramedAtLeast = 150;
// Beside the bytes waiting to go out, a stalled server's share: what the
// socket sent into the peer's last window and has not had acknowledged as
// the window closed (a few KB on loopback).
constexpr int kStalledWindowSlack = 8192;
constexpr int kStalledBoundRecords = (kLogNetInFlightBytes + kStalledWindowSlack) / kFramedAtLeast + 1;

struct Losses : ::testing::Test {
    mctest::Loop loop;
    msim::Simulator sim;
    msim::ListenerId l = -1;
    void SetUp() override {
        l = sim.addListener();
        sim.start();
    }
};

} // namespace

TEST_F(Losses, AStallThenAResetLosesAtMostTheBoundAndCountsIt) {
    constexpr int kTotal = 12000;
    sim.stallThenDrop(l, 2000, std::chrono::milliseconds(1500));
    NetLog log(sim.port(l), -1);
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    log.logNumbered(0, kTotal);
    // Stalled: what the output has handed and not had delivered stays bounded.
    ASSERT_TRUE(sim.waitUntil(
        [&] {
            auto c = sim.connections();
            return !c.empty() && c[0].records >= 2000;
        },
        kWait));
    std::this_thread::sleep_for(500ms);
    int inFlight = log.withOutput([](TLogNetOutput* o) { return o->InFlightRecords(); });
    EXPECT_LE(inFlight, kStalledBoundRecords);
    // Reset, then the rest goes to the next connection.
    ASSERT_TRUE(log.waitEvents({4504}, 1));
    ASSERT_TRUE(sim.waitUntil(
        [&] { return numbers(sim).size() + sim.discardedRecords() + lostInLines(log) >= size_t(kTotal); },
        std::chrono::milliseconds(30000)));
    std::vector<int> got = numbers(sim);
    EXPECT_TRUE(strictlyRising(got));
    std::vector<std::string> lines;
    unsigned long counted = lostInLines(log, &lines);
    // Every record arrived, or the server threw it away unread, or the log
    // says it was lost: none vanished. The output learns what was delivered
    // once a tick, and a reset empties the socket's count, so records the
    // server's side acknowledged within the last tick before the reset are
    // counted lost as well as thrown away: a count may be a little high,
    // never short.
    EXPECT_GE(got.size() + sim.discardedRecords() + counted, size_t(kTotal));
    // The output lost at most what it may have in flight.
    EXPECT_GT(counted, 0u);
    EXPECT_LE(counted, unsigned(kStalledBoundRecords));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::to_string(counted) +
                  " records of the network output were lost: the connection to Message server 'primary' "
                  "failed before they were delivered",
              lines[0]);
}

// Spool files damaged while the server is away: what cannot be read back is
// counted under what happened to its file, one line per file, and the rest
// arrives in order. The log's own events (the failed connect's, and on a
// slow machine those of the output's next try) go into the queue among the
// numbered records and move them, so which numbered records each file holds
// is read from the files before they are damaged.
TEST_F(Losses, RecordsLostAtReadBackAreCountedUnderWhatHappenedToTheirFile) {
    constexpr int kTotal = 5000;
    sim.stopListener(l);
    NetLog log(sim.port(l), -1);
    ASSERT_TRUE(log.waitEvents({4502}, 1));
    log.logNumbered(0, kTotal);
    std::string f0, f1;
    log.withOutput([&](TLogNetOutput* o) {
        f0 = o->pNetQueue->spool_file_name(0);
        f1 = o->pNetQueue->spool_file_name(1);
        return 0;
    });
    // Cut in the middle of its 501st record (each: a marker, a 4-byte length, the bytes).
    long at = 0;
    {
        std::ifstream in(f0, std::ios::binary);
        for (int k = 0; k < 500; k++) {
            unsigned char head[5] = {};
            in.seekg(at);
            ASSERT_TRUE(in.read(reinterpret_cast<char*>(head), 5));
            at += 5 + ((long(head[1]) << 24) | (long(head[2]) << 16) | (long(head[3]) << 8) | head[4]);
        }
    }
    // What the damage will lose: the cut file's last 500 records and the
    // missing file's thousand.
    std::vector<int> lost = numberedInSpool(f0, 500);
    const std::vector<int> inF1 = numberedInSpool(f1, 0);
    lost.insert(lost.end(), inF1.begin(), inF1.end());
    ASSERT_EQ(0, truncate(f0.c_str(), at + 7));
    ASSERT_EQ(0, unlink(f1.c_str()));
    sim.startListener(l);
    ASSERT_TRUE(sim.waitUntil([&] { return numbers(sim).size() + lostInLines(log) >= size_t(kTotal); },
                              std::chrono::milliseconds(30000)));
    const std::vector<int> got = numbers(sim);
    EXPECT_TRUE(strictlyRising(got));
    // What did not arrive is exactly what the damaged files held: one run.
    std::vector<int> missing;
    for (int n = 0, k = 0; n < kTotal; n++) {
        if (k < int(got.size()) && got[size_t(k)] == n)
            k++;
        else
            missing.push_back(n);
    }
    ASSERT_FALSE(missing.empty());
    EXPECT_EQ(int(missing.size()), missing.back() - missing.front() + 1)
        << "the records lost are not one run";
    EXPECT_LE(int(missing.size()), 1500);
    EXPECT_EQ(lost, missing);
    std::vector<std::string> lines;
    EXPECT_EQ(1500u, lostInLines(log, &lines));
    EXPECT_EQ((std::vector<std::string>{"500 records of the network output were lost: the spool file '" + f0 +
                                            "' was cut: it ends after 500 of its 1000 records",
                                        "1000 records of the network output were lost: the spool file '" +
                                            f1 + "' is missing"}),
              lines);
}

TEST_F(Losses, CloseWithAStalledServerDropsTheSpoolInPlaceAndCountsIt) {
    constexpr int kTotal = 60000;
    NetLog log(sim.port(l), -1);
    ASSERT_TRUE(log.waitEvents({4503}, 1));
    sim.setReading(l, false);
    log.logNumbered(0, kTotal);
    std::string dir = log.dir;
    ASSERT_GT(spoolFiles(dir), 10);
    // The close pulls nothing of the backlog into memory.
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    long before = residentKb("VmRSS:");
    log.close();
    long peak = residentKb("VmHWM:");
    EXPECT_LT(peak - before, 4096) << "kilobytes";
    EXPECT_EQ(0, spoolFiles(dir));
    // What the server never read is counted: reading again, it finds what
    // reached its socket before the close, and at most what the close
    // counted as not yet delivered besides.
    sim.setReading(l, true);
    auto c = sim.connections();
    ASSERT_EQ(1u, c.size());
    ASSERT_TRUE(sim.waitForClose(c[0].id, kWait));
    unsigned long counted = 0;
    std::vector<std::string> lines;
    for (const Event& e : *log.events)
        if (e.id == kLogNetLostRecords) {
            counted += std::strtoul(e.text.c_str(), nullptr, 10);
            lines.push_back(e.text);
        }
    size_t got = numbers(sim).size();
    EXPECT_TRUE(strictlyRising(numbers(sim)));
    EXPECT_GE(got + counted, size_t(kTotal));
    EXPECT_LE(got + counted, size_t(kTotal) + kStalledBoundRecords);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        std::regex_match(lines.back(), std::regex("[0-9]+ records of the network output were lost: the log "
                                                  "closed before the message server took them")))
        << lines.back();
}

namespace {

[[noreturn]] void fail(int code, const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    _exit(code);
}

// The records the log handed its network output: every one from the line
// of the output's opening on (what came before had no network output to go
// to), the output's own lines among them. The log hands a record to all its
// outputs under its lock, so a record is in the list before the output can
// send it or count it lost.
size_t handedToOutput(NetLog& log) {
    TLogServerRef s(log.h);
    const std::vector<Event>& all = *log.events;
    size_t k = 0;
    while (k < all.size() && all[k].id != 4112)
        k++;
    return all.size() - k;
}

// In a mount namespace of its own: the spool folder a 512 KB file system,
// filled while the server is away; what it could not keep is counted in a
// line, and everything else arrives once the server is back. Records of
// the log's own (the failed connect's event, which a slow machine logs
// while the numbered records are going in; the loss lines) are queued and
// lost like any other, so the count is over every record the output was
// handed: each arrives or is counted lost, never both, never neither.
[[noreturn]] void fullSpoolChild(const std::string& dir) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k") != 0)
        fail(3, "no tmpfs of its own");
    constexpr int kTotal = 15000;
    unsigned long counted = 0;
    std::vector<std::string> lines;
    {
        mctest::Loop loop;
        msim::Simulator sim;
        msim::ListenerId l = sim.addListener();
        sim.stopListener(l);
        sim.start();
        NetLog log(sim.port(l), -1, nullptr, [&](TLogServer& s) { s.SetSpool(dir.c_str()); });
        log.logNumbered(0, kTotal);
        if (!log.waitEvents({kLogNetLostRecords}, 1))
            fail(4, "no line for the records the spool lost");
        sim.startListener(l);
        // Each loss line is a record too, and may itself push one out of a
        // full queue: read what arrived and what was counted before what was
        // handed, which can then only be as large or larger.
        size_t arrived = 0, handed = 0;
        auto settled = [&] {
            arrived = sim.records().size();
            counted = lostInLines(log);
            handed = handedToOutput(log);
            if (arrived + counted > handed)
                fail(6, std::to_string(arrived) + " arrived and " + std::to_string(counted) +
                            " counted lost of " + std::to_string(handed) + " records handed to the output");
            return arrived + counted == handed;
        };
        if (!sim.waitUntil(settled, std::chrono::milliseconds(30000)))
            fail(5, std::to_string(arrived) + " arrived, " + std::to_string(counted) + " counted lost, of " +
                        std::to_string(handed) + " records handed to the output");
        counted = lostInLines(log, &lines);
        std::vector<int> got = numbers(sim);
        if (!strictlyRising(got))
            fail(9, "the numbered records arrived out of order or twice");
        for (const msim::LogEntry& e : sim.records())
            if (!e.ok)
                fail(10, "a record arrived damaged: " + e.error);
    }
    if (counted == 0)
        fail(7, "nothing lost: the spool folder was not full");
    const std::regex line("[0-9]+ records of the network output were lost: the spool file '" + dir +
                          "/lognet-[-0-9a-fA-F]+-[0-9]+\\.qsp' could not be written, error code 28");
    for (const std::string& t : lines)
        if (!std::regex_match(t, line))
            fail(8, "line: " + t);
    _exit(0);
}

} // namespace

TEST(LossesOnAFullDisk, AFullSpoolFolderLosesRecordsOnlyWithALineThatCountsThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again: it finds the folder in its environment.
    const char* given = std::getenv("KESTOVA_NETLOG_SPOOL_DIR");
    std::string dir = given ? given : tempDir();
    setenv("KESTOVA_NETLOG_SPOOL_DIR", dir.c_str(), 1);
    pid_t p = fork();
    if (p == 0)
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    if (p < 0 || waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        unsetenv("KESTOVA_NETLOG_SPOOL_DIR");
        GTEST_SKIP() << "no private mount namespace can be made here; skipped";
    }
    EXPECT_EXIT(fullSpoolChild(dir), testing::ExitedWithCode(0), "");
    unsetenv("KESTOVA_NETLOG_SPOOL_DIR");
    rmdir(dir.c_str());
}
