// The Kestova object from inside: error texts, local print lines and their
// selector, time-outs, parameters, call-state checks, the send path and the
// reply wait, against the in-process Zerrin simulator.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/Kestova.h"
#include "kestova/conn_api.h"
#include "kestova/kestova.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/LibraryRoad.h"
#include "zerrin/SocketList.h"
#include "zerrin/TCPIPSocket.h"
#include "zerrin/ZerrinEnv.h"
#include "zsim/messages.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;

// The lock a raw connection's reads take while csThread is let go.
class TCPIPSocketTestPeer {
public:
    static std::mutex& ioLock(TCPIPSocket& s) { return s.ioLock; }
};

namespace {

// One library per process, started once and logged in to one simulator; the
// tests use ports of their own so that they can share it.
struct Library {
    Library() {
        // In a folder of the process's own: ctest runs this program's tests
        // side by side, and each writes the "kestova.ini" of its road.
        char dir[] = "api_test_XXXXXX";
        if (!mkdtemp(dir) || chdir(dir) != 0)
            return;
        std::ofstream ini("kestova.ini");
        ini << "log_file_name=api_test\nlog_print_level=flow\ntime_recon_zr=200\n";
        // KESTOVA_ROAD=library: the connections take the connection library.
        if (const char* road = getenv("KESTOVA_ROAD"); road && std::string(road) == "library")
            ini << "using_common_lib=true\n";
        ini.close();
        listener = sim.addListener();
        // A login response without log_file_name would switch the log off.
        zsim::LoginAnswer login;
        login.options = {{"log_file_name", "api_test"}};
        sim.setLogin(login);
        sim.start();
        started = ksInitiate("ivr_unit") == 1 &&
                  ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(sim.port(listener)), 20000) == 1;
    }
    zsim::Simulator sim;
    zsim::ListenerId listener = 0;
    bool started = false;
};

Library& lib() {
    static Library* l = new Library; // never destroyed: the library outlives every test
    return *l;
}

class Api : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lib().started) << "the library did not start and log in"; }
    // A port record in the given call state, as a received call would leave it.
    static void makeCall(ksPORT port, CallStatus status) {
        std::lock_guard<LibraryMutex> g(csThread);
        portList.removeElement(port);
        portList.addElement(port, 900 + port, 0, status, "");
        if (Port* p = portList.getPort(port))
            p->setCallStatus(status);
    }
    static std::string lastLine() {
        std::lock_guard<std::mutex> g(csLogger);
        return logr.getLastLine();
    }
};

} // namespace

TEST(ErrorText, EveryCodeHasItsText) {
    const std::pair<long, const char*> cases[] = {
        {5, "OK"},
        {0, "OK"},
        {-1, "Error"},
        {-2, "Invalid error number"},
        {-3, "Kestova not initialized properly"},
        {-5, "Connection to Zerrin is closed"},
        {-7, "One or more arguments is invalid"},
        {-9, "Name of object is invalid"},
        {-11, "Request still in progress"},
        {-12, "Request expired"},
        {-13, "No request in the queue"},
        {-15, "Connection name is invalid"},
        {-16, "No configuration server answered"},
        {-1000, "Request failed"},
        {-999, "Invalid error number"},
    };
    for (auto [code, text] : cases)
        EXPECT_STREQ(kestova.prnError(code, false), text) << code;
}

TEST_F(Api, LocalPrnCountsLinesDropsTheLineFeedAndRefusesLongTexts) {
    ASSERT_EQ(ksLocalPrn(0, 11, "first %s\n", "line"), 0);
    std::string first = lastLine();
    ASSERT_NE(first.find(" first line"), std::string::npos) << first;
    EXPECT_EQ(first.find("line\n\n"), std::string::npos) << "the driver's line feed was kept";
    ASSERT_EQ(ksLocalPrn(0, 11, "second"), 0);
    std::string second = lastLine();
    // "LP %08x": the counter in eight lower-case hex digits, one more each line.
    size_t a = first.find("LP "), b = second.find("LP ");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    unsigned long n1 = std::stoul(first.substr(a + 3, 8), nullptr, 16);
    unsigned long n2 = std::stoul(second.substr(b + 3, 8), nullptr, 16);
    EXPECT_EQ(n2, n1 + 1);

    std::string big(65000, 'a');
    EXPECT_EQ(ksLocalPrn(0, 11, "%s", big.c_str()), 0);
    lastError.setLastError(-9);
    big.push_back('a');
    EXPECT_EQ(ksLocalPrn(0, 11, "%s", big.c_str()), -7);
    EXPECT_NE(lastLine().find("size = 65001, is too large"), std::string::npos);
    EXPECT_EQ(ksLocalPrn(0, 11, nullptr), -7);
    EXPECT_EQ(ksGetLastError(ksET_NUMBER), -9) << "a refused line must leave the last error alone";
}

// Lines of every length around the logger's kept line buffer come out whole,
// and a short line after a long one carries nothing of it.
TEST_F(Api, LinesOfAnyLengthComeOutWholeOneAfterAnother) {
    for (size_t len : {2000, 5, 1023, 1024, 1025, 3, 70000, 1, 60000, 7}) {
        SCOPED_TRACE(len);
        std::string text(len, 'x');
        text.back() = 'E';
        // A driver's own line is refused past its limit; the library's line
        // about it is cut where the logger cuts.
        const bool refused = len >= 65001;
        EXPECT_EQ(ksLocalPrn(0, 11, "%s", text.c_str()), refused ? -7 : 0);
        std::string line = lastLine();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (refused) {
            EXPECT_NE(line.find("size = " + std::to_string(len) + ", is too large"), std::string::npos);
            continue;
        }
        ASSERT_GE(line.size(), len);
        std::string tail = line.substr(line.size() - len);
        EXPECT_TRUE(tail == text) << line.substr(0, 120);
        EXPECT_EQ(line.find("xxxxxxxxxx", 0) != std::string::npos, len >= 10);
    }
}

TEST_F(Api, SelectorWritesOnlyWhenItSharesABitWithTheConfiguredMask) {
    struct Case {
        const char* configured;
        const char* selector;
        bool written;
    } cases[] = {
        {"1", "01", true},
        {"1", "10", false},
        {"0", "1", false},
        {"001", "0x1", true},
        // 'x' counts as a 1 bit in a selector, but a selector without any '1' writes nothing.
        {"010", "0x1", true},
        {"010", "0x0", false},
        {"001", "1x0", false},
        {"100", "0x1", false},
    };
    for (const Case& c : cases) {
        kestova.setBitXaq(c.configured);
        std::string marker = std::string("sel ") + c.configured + "/" + c.selector;
        ASSERT_EQ(ksLocalPrnSelector(const_cast<char*>(c.selector), 0, 12, "%s", marker.c_str()), 0);
        bool seen = lastLine().find(marker) != std::string::npos;
        EXPECT_EQ(seen, c.written) << marker;
    }
    EXPECT_EQ(ksLocalPrnSelector(const_cast<char*>(""), 0, 12, "x"), -7);
    EXPECT_EQ(ksLocalPrnSelector(nullptr, 0, 12, "x"), -7);
    kestova.setBitXaq("0");
}

TEST_F(Api, TimeoutRefusesTheSignBitAndAcceptsZero) {
    ULONG before = ksGetTimeout();
    EXPECT_EQ(ksSetTimeout(0xFFFFFFFFu), 0);
    EXPECT_EQ(ksGetLastError(ksET_NUMBER), -7);
    EXPECT_EQ(ksGetTimeout(), before);
    EXPECT_EQ(ksSetTimeout(0), 1);
    EXPECT_EQ(ksGetTimeout(), 0u);
    EXPECT_EQ(ksSetTimeout(before), 1);
}

TEST_F(Api, ParmValueReadsUserParametersAndConvertsTruthValues) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.addUserParm("greeting", "welcome.wav");
        cfg.addUserParm("barge_in", "Yes");
    }
    EXPECT_STREQ(ksGetParmValue(const_cast<char*>("greeting"), 0), "welcome.wav");
    EXPECT_STREQ(ksGetParmValue(const_cast<char*>("barge_in"), 1), "true");
    EXPECT_STREQ(ksGetParmValue(const_cast<char*>("greeting"), 1), "false");
    EXPECT_EQ(ksGetParmValue(const_cast<char*>("missing"), 0), nullptr);
    EXPECT_EQ(ksGetParmValue(const_cast<char*>(""), 0), nullptr);
    EXPECT_EQ(ksGetLastError(ksET_NUMBER), -7);
}

TEST_F(Api, CallStateChecksFollowTheCallStatus) {
    // Which cases (0 ringing, 1 established, 2 new call, 3 dialing) each status passes.
    struct Case {
        CallStatus status;
        bool pass[4];
    } cases[] = {
        {Unknown, {false, false, true, false}},      {Ringing, {true, false, true, false}},
        {Held, {true, true, true, false}},           {Dialing, {true, true, true, true}},
        {Established, {true, true, true, false}},    {ConfPartyAdd, {true, true, true, false}},
        {XferComplete, {false, false, true, false}}, {Released, {false, false, false, false}},
    };
    const ksPORT port = 21;
    for (const Case& c : cases) {
        makeCall(port, c.status);
        for (int check = 0; check < 4; ++check) {
            std::lock_guard<LibraryMutex> g(csThread);
            EXPECT_EQ(kestova.isRequestPrereqsValid(port, check), c.pass[check])
                << "status " << c.status << " case " << check;
            if (!c.pass[check]) {
                EXPECT_EQ(lastError.getLastError(port), -1);
            }
        }
    }
    std::lock_guard<LibraryMutex> g(csThread);
    EXPECT_FALSE(kestova.isRequestPrereqsValid(22, 0)) << "a port without a call passes";
    EXPECT_FALSE(kestova.isRequestPrereqsValid(port, 9)) << "an unknown case passes";
}

// A request refused on a port without a record leaves its reason there for
// the driver thread that made it, whatever calls other threads make on other
// ports before it asks (each of them records 0 for its own port first).
TEST_F(Api, RefusalOnAPortWithoutARecordKeepsItsReasonThroughOtherThreadsCalls) {
    const ksPORT busy = 61;
    makeCall(busy, Established);
    struct Case {
        const char* what;
        std::function<ksRQ(ksPORT)> request;
        long reason;
    } cases[] = {
        {"no call on the port", [](ksPORT p) { return ksSRqUDataGetKD(0, p, "k"); }, -1},
        {"a null key", [](ksPORT p) { return ksSRqUDataGetKD(0, p, nullptr); }, -7},
        {"no call to end", [](ksPORT p) { return ksSRqNoteCallEnd(0, p); }, -1},
    };
    ksPORT port = 62;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<LibraryMutex> g(csThread);
            portList.removeElement(port);
        }
        ASSERT_EQ(c.request(port), 0u);
        // Another driver thread's calls: a request on its own port, and a
        // reply asked for an id long gone (library-wide -12).
        std::thread other([busy] {
            char buf[64];
            EXPECT_NE(ksSRqUDataGetKD(0, busy, "k"), 0u);
            EXPECT_EQ(ksGetReply(0x00DEAD01, buf, sizeof buf), -12);
        });
        other.join();
        EXPECT_EQ(ksGetLastPortError(port, ksET_NUMBER), c.reason);
        ++port;
    }
}

// Requests' frames on a busy connection are queued and written together: the
// tests make every connection busy (written to within the last 10 s), so
// that each frame queues whatever the timing.
class Coalesced : public Api {
protected:
    void SetUp() override {
        Api::SetUp();
        TCPIPSocket::setIdleAfterUs(10'000'000);
    }
    void TearDown() override {
        TCPIPSocket::setIdleAfterUs(100);
        std::lock_guard<LibraryMutex> g(csThread);
        for (ksRQ rq : left)
            rqIDList.removeElement(rq);
    }
    std::vector<ksRQ> left; // requests no answer will come for
};

// Eight threads on one connection: every frame arrives whole, each thread's
// in the order it gave them, frames queued or not.
TEST_F(Coalesced, FramesOfEightThreadsArriveWholeAndInTheirOrder) {
    constexpr int kThreads = 8, kEach = 40;
    const ksPORT first = 70;
    for (int t = 0; t < kThreads; ++t)
        makeCall(first + t, Established);
    const uint64_t seq = lib().sim.nextSeq();
    std::vector<std::vector<ksRQ>> sent(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ksRQ rq = ksSRqUDataGetKD(0, first + t, ("k" + std::to_string(i)).c_str());
                EXPECT_NE(rq, 0u);
                sent[t].push_back(rq);
                // Half the threads also wait now and then: their waits write
                // what every thread queued.
                if (t % 2 == 0 && i % 10 == 9)
                    ksWatch(1);
            }
        });
    for (auto& th : pool)
        th.join();
    for (auto& v : sent)
        left.insert(left.end(), v.begin(), v.end());
    auto count = [&] {
        size_t n = 0;
        for (const auto& r : lib().sim.received("UDataGet"))
            n += r.seq >= seq;
        return n;
    };
    ASSERT_TRUE(lib().sim.waitUntil([&] { return count() == kThreads * kEach; }, 10s))
        << count() << " of " << kThreads * kEach << " frames arrived";
    std::vector<std::vector<ksRQ>> got(kThreads);
    for (const auto& r : lib().sim.received("UDataGet")) {
        if (r.seq < seq)
            continue;
        ASSERT_TRUE(r.parsed) << r.parseError;
        ASSERT_GE(r.msg.port, first);
        ASSERT_LT(r.msg.port, first + kThreads);
        got[static_cast<size_t>(r.msg.port - first)].push_back(r.msg.requestId());
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(got[t], sent[t]) << "thread " << t;
}

// A driver that never waits still has its queued frames written, within a
// millisecond of the first: by the receive thread on the raw road, by a timer
// of the connection library's loop on its road. The bound checked is loose
// (a loaded or instrumented run), but far below any other timer that would
// write them (keep-alive, reconnect).
TEST_F(Coalesced, QueuedFramesOfADriverThatNeverWaitsAreWritten) {
    const ksPORT port = 80;
    makeCall(port, Established);
    for (int round = 0; round < 3; ++round) {
        const uint64_t seq = lib().sim.nextSeq();
        for (int i = 0; i < 3; ++i) {
            ksRQ rq = ksSRqUDataGetKD(0, port, "k");
            ASSERT_NE(rq, 0u);
            left.push_back(rq);
        }
        const auto given = std::chrono::steady_clock::now();
        ASSERT_TRUE(lib().sim.waitUntil(
            [&] {
                size_t n = 0;
                for (const auto& r : lib().sim.received("UDataGet"))
                    n += r.seq >= seq;
                return n == 3;
            },
            10s))
            << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - given, 500ms) << "round " << round;
    }
}

// Frames accepted into the queue whose write fails later: each request's reply
// is -5, once (the request then leaves the table), the same for the calls
// recorded as answered when built.
TEST_F(Coalesced, AWriteThatFailsAfterFramesWereAcceptedFailsEachOfTheirRequests) {
    const ksPORT port = 81, other = 82;
    makeCall(port, Established);
    ASSERT_NE(ksSRqNoteCallStart(0, other, "c82", "1", "2", ""), 0u);
    std::shared_ptr<TCPIPSocket> skt;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        skt = sktList.getSocketShared(0);
        ASSERT_TRUE(skt && skt->getState() == LOGGEDIN);
    }
    // The receive thread may write some of them before the writes start
    // failing: the requests whose frames are still queued then are the ones
    // to fail (a slow machine may need another burst).
    std::vector<ksRQ> queued;
    std::unique_lock<LibraryMutex> g(csThread, std::defer_lock);
    for (int burst = 0; burst < 20 && queued.empty(); ++burst) {
        std::vector<ksRQ> given;
        for (const char* key : {"a", "b", "c"})
            given.push_back(ksSRqUDataGetKD(0, port, key));
        if (burst == 0)
            given.push_back(ksSRqNoteCallEnd(0, other));
        for (ksRQ rq : given)
            ASSERT_NE(rq, 0u) << "a frame queued behind others failed in its call";
        g.lock();
        for (ksRQ rq : given)
            (skt->isQueued(rq) ? queued : left).push_back(rq);
        if (queued.empty())
            g.unlock();
    }
    ASSERT_FALSE(queued.empty()) << "every frame was written before the test could fail the writes";
    lib().sim.setReading(lib().listener, false);
    if (zerrin::usingCommonLib()) {
        // The connection library refuses the write: its connection is gone
        // (closed on its side, as its exception callback closes it) while
        // ours still counts as logged in.
        CallingWithThreadLock held;
        conn_close(skt->getFd());
    } else {
        ASSERT_EQ(shutdown(skt->getSocketHandle(), SHUT_WR), 0);
    }
    g.unlock();
    char buf[16];
    for (ksRQ rq : queued)
        EXPECT_EQ(ksGetReply(rq, buf, sizeof buf), -5) << std::hex << rq;
    for (ksRQ rq : queued)
        EXPECT_EQ(ksGetReply(rq, buf, sizeof buf), -12) << "the failed request stayed in the table";
    lib().sim.setReading(lib().listener, true);
    bool again = false;
    for (int i = 0; i < 300 && !again; ++i) {
        ksWatch(50);
        auto cs = lib().sim.connections();
        again = !cs.empty() && cs.back().open && cs.back().loggedIn && cs.back().id != 0 &&
                skt->getState() == LOGGEDIN;
    }
    EXPECT_TRUE(again) << "no reconnect after the failed write";
}

// A reply waiter reads the socket itself only while no other thread reads
// it: with the receive thread in the middle of a read (csThread let go), the
// waiter leaves the socket alone, and the answer to that thread's read.
TEST_F(Api, AWaiterLeavesTheSocketToTheThreadReadingIt) {
    if (zerrin::usingCommonLib())
        GTEST_SKIP() << "the connection library reads its sockets itself";
    const ksPORT port = 84;
    makeCall(port, Established);
    std::shared_ptr<TCPIPSocket> skt;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        skt = sktList.getSocketShared(0);
        ASSERT_TRUE(skt && skt->getState() == LOGGEDIN);
    }
    const ULONG before = ksGetTimeout();
    // This thread holds ioLock and takes nothing else meanwhile (the lock
    // order is csThread, then ioLock): the driver runs on a thread of its own.
    ksRQ rq = 0;
    int64_t reads = 0;
    std::unique_lock<std::mutex> io(TCPIPSocketTestPeer::ioLock(*skt));
    std::thread driver([&] {
        rq = ksSRqUDataGetKD(0, port, "k");
        ASSERT_NE(rq, 0u);
        // The answer arrives; the receive thread starts its read and stops at ioLock.
        bool reading = false;
        for (int i = 0; i < 1000 && !reading; ++i) {
            {
                std::lock_guard<LibraryMutex> g(csThread);
                reading = sktList.isReading();
            }
            if (!reading)
                std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(reading) << "the receive thread did not start reading the answer";
        reads = stats.getSocketRead();
        ASSERT_EQ(ksSetTimeout(200), 1);
        char buf[64];
        EXPECT_EQ(ksGetReply(rq, buf, sizeof buf), -11);
        EXPECT_EQ(stats.getSocketRead(), reads) << "the waiter read the socket the receive thread reads";
    });
    driver.join();
    io.unlock();
    // The held read goes on and takes the answer.
    EXPECT_TRUE(lib().sim.waitUntil([&] { return stats.getSocketRead() > reads; }, 10s));
    ksSetTimeout(before);
    std::lock_guard<LibraryMutex> g(csThread);
    rqIDList.removeElement(rq); // its answer names no call of ours
}

namespace {
// The write system calls each thread of the process but the caller has made.
std::map<std::string, uint64_t> writesOfOtherThreads() {
    std::map<std::string, uint64_t> out;
    const std::string self = std::to_string(gettid());
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = e.path().filename().string();
        if (tid == self)
            continue;
        std::ifstream io(e.path() / "io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "syscw:")
                out[tid] = value;
    }
    return out;
}
} // namespace

// The lines a receive pass writes (each answer's received-message lines) go
// out in one write as the pass ends, not a write each.
TEST_F(Api, AReceivePassWritesItsLinesInOneWrite) {
    if (zerrin::usingCommonLib())
        GTEST_SKIP() << "the connection library's messages are dispatched by the waiters";
    constexpr int kEvents = 16;
    std::optional<zsim::ConnId> conn;
    for (const zsim::ConnInfo& c : lib().sim.connections())
        if (c.open && c.loggedIn)
            conn = c.id;
    ASSERT_TRUE(conn) << "no logged-in connection";
    std::map<std::string, uint64_t> before;
    {
        // Every event is in before the receive thread may read one.
        std::lock_guard<LibraryMutex> g(csThread);
        before = writesOfOtherThreads();
        for (int i = 0; i < kEvents; ++i)
            ASSERT_TRUE(lib().sim.push(*conn, zsim::msg::callStatus("pass" + std::to_string(i), "Established")));
        std::this_thread::sleep_for(100ms);
    }
    auto writes = [&] {
        uint64_t n = 0;
        for (const auto& [tid, now] : writesOfOtherThreads())
            if (auto it = before.find(tid); it != before.end())
                n += now - it->second;
        return n;
    };
    // Read and dispatched once the count stops moving.
    uint64_t last = 0;
    EXPECT_TRUE(lib().sim.waitUntil(
        [&] {
            const uint64_t n = writes();
            const bool still = n > 0 && n == last;
            last = n;
            std::this_thread::sleep_for(100ms);
            return still;
        },
        10s))
        << "the events' lines were not written";
    // One pass, or a few when a read takes only part of the frames; each
    // event's lines written alone are a write or more each.
    EXPECT_LE(last, static_cast<uint64_t>(kEvents / 4)) << "writes for " << kEvents << " events";
}

TEST_F(Api, SendPathTakesFramesUpTo65534Bytes) {
    const ksPORT port = 31;
    ASSERT_NE(ksSRqNoteCallStart(0, port, "c", "1", "2", ""), 0u);
    auto frame = [](size_t total) {
        std::string xml = "<?xml version='1.0' encoding=\"ISO-8859-1\"?><QormMsg><Pad/></QormMsg>";
        xml.resize(total - 6, ' ');
        size_t l = xml.size() + 2;
        std::string f = {0, 3, static_cast<char>(l >> 8), static_cast<char>(l & 0xFF), 2, 0};
        return f + xml;
    };
    uint64_t seq = lib().sim.nextSeq();
    std::string ok = frame(65534), tooLong = frame(65535);
    {
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_TRUE(
            kestova.sendMsgToZerrin(port, ok.data(), static_cast<int>(ok.size()), false, nullptr, false));
        EXPECT_FALSE(kestova.sendMsgToZerrin(port, tooLong.data(), static_cast<int>(tooLong.size()), false,
                                             nullptr, false));
    }
    auto got =
        lib().sim.waitFor([](const zsim::Received& r) { return r.frame.body.size() > 60000; }, 10s, seq);
    ASSERT_TRUE(got.has_value()) << "the 65,534-byte frame did not arrive";
    EXPECT_EQ(got->frame.body.size(), 65528u);
    EXPECT_FALSE(
        lib().sim.waitFor([](const zsim::Received& r) { return r.frame.body.size() > 65528; }, 300ms, seq))
        << "the over-long frame was sent";
}

TEST_F(Api, ReplyWaitTimesOutKeepsTheRequestAndExpiresOnRelease) {
    const ksPORT port = 41;
    makeCall(port, Established);
    const ksRQ rq = 0x00A00041;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        rqIDList.addElement(rq, port, "CallInfoReq", "");
        portList.setRequestID(port, rq);
    }
    char buf[32];
    ASSERT_EQ(ksSetTimeout(100), 1);
    EXPECT_EQ(ksGetReply(rq, buf, 0), -7);
    EXPECT_EQ(ksGetReply(0, buf, sizeof buf), -7);
    EXPECT_EQ(ksGetReply(rq, buf, sizeof buf), -11);
    EXPECT_EQ(ksGetLastPortError(port, ksET_NUMBER), -11);
    {
        std::lock_guard<LibraryMutex> g(csThread);
        rqIDList.setResponseText(rq, "ANI=6175551234, a long answer");
        rqIDList.setReturnCode(rq, 0);
        rqIDList.setResponseReceived(rq);
    }
    // Cut at length - 1 and always terminated.
    char small[8];
    EXPECT_EQ(ksGetReply(rq, small, sizeof small), 1);
    EXPECT_STREQ(small, "ANI=617");
    EXPECT_EQ(ksGetReply(rq, buf, sizeof buf), -12) << "a collected request is gone";

    const ksRQ released = 0x00A00042;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        rqIDList.addElement(released, port, "UDataGet", "");
        portList.setRequestID(port, released);
        portList.getPort(port)->setCallStatus(Released);
    }
    EXPECT_EQ(ksGetReply(released, buf, sizeof buf), -12) << "a request of a released call did not expire";
    ksSetTimeout(20000);
}

// A NewCall or EndCall whose write fails must not become a later success:
// they are recorded as answered when they are built.
TEST_F(Api, FailedWriteOfNewCallIsRefusedWithMinusFiveAndTheRequestRemoved) {
    const ksPORT port = 51;
    std::shared_ptr<TCPIPSocket> skt;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        skt = sktList.getSocketShared(0);
        ASSERT_TRUE(skt && skt->getState() == LOGGEDIN);
        // Writes now fail while the connection still reads as logged in (the
        // server stops reading, so it does not see the end and close).
        lib().sim.setReading(lib().listener, false);
        ASSERT_EQ(shutdown(skt->getSocketHandle(), SHUT_WR), 0);
    }
    ksRQ rq = ksSRqNoteCallStart(0x00B00051, port, "c", "1", "2", "");
    EXPECT_EQ(rq, 0u);
    EXPECT_EQ(ksGetLastPortError(port, ksET_NUMBER), -5);
    char buf[16];
    EXPECT_EQ(ksGetReply(0x00B00051, buf, sizeof buf), -12) << "the failed NewCall is still in the table";
    lib().sim.setReading(lib().listener, true);
    // The library reconnects the broken connection on its own.
    bool again = false;
    for (int i = 0; i < 300 && !again; ++i) {
        ksWatch(50);
        auto cs = lib().sim.connections();
        again = cs.size() >= 2 && cs.back().loggedIn;
    }
    EXPECT_TRUE(again) << "no reconnect after the failed write";
}

// Hot standby with one server logged in: the request goes out once and
// succeeds; the missing partner is only noted.
TEST_F(Api, HotStandbyWithoutPartnerSendsOnceAndSucceeds) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.setZerrinModeHA("true");
    }
    uint64_t seq = lib().sim.nextSeq();
    ksRQ rq = ksSRqNoteCallStart(0, 61, "c", "1", "2", "");
    {
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.setZerrinModeHA("false");
    }
    EXPECT_NE(rq, 0u);
    auto got = lib().sim.waitForRequest("NewCall", 10s, seq);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->msg.port, 61);
    EXPECT_FALSE(lib().sim.waitForRequest("NewCall", 300ms, got->seq + 1).has_value()) << "sent twice";
    EXPECT_EQ(ksGetPrimary(), nullptr) << "no primary outside hot standby";
}

namespace {

std::string logFileText() {
    std::string name;
    {
        std::lock_guard<std::mutex> g(csLogger);
        std::fflush(nullptr);
        name = logr.getLogFileName() ? logr.getLogFileName() : "";
    }
    std::ifstream in(name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the servicing until cond holds, for up to 10 s.
bool watchUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond())
            return true;
        ksWatch(20);
    }
    return cond();
}

// The last line of the log that holds text, "" when none does.
std::string lastLineWith(const std::string& log, const std::string& text) {
    const size_t at = log.rfind(text);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = log.rfind('\n', at) + 1; // npos + 1 is 0
    const size_t end = log.find('\n', at);
    return log.substr(begin, (end == std::string::npos ? log.size() : end) - begin);
}

} // namespace

// The over-long frame's trace line quotes the frame through the one quote:
// the password and, with log_print_udata off, the user data stay out.
TEST_F(Api, OverLongFrameLineMasksPasswordAndUserData) {
    const ksPORT port = 32;
    std::string xml =
        "<QormMsg><AgentLogin Password=\"pw&quot;Zq81\"/><OneStepXfer><UDataEx><Node Name=\"k\" "
        "Type=\"Str\" Val=\"UdZq82\" /></UDataEx></OneStepXfer>";
    xml.resize(65535 - 6, ' ');
    const size_t l = xml.size() + 2;
    const std::string frame =
        std::string{0, 3, static_cast<char>(l >> 8), static_cast<char>(l & 0xFF), 2, 0} + xml;
    ASSERT_NE(ksSRqNoteCallStart(0, port, "c", "1", "2", ""), 0u);
    {
        std::lock_guard<LibraryMutex> g(csThread);
        cfg.setLogPrintUData("false");
        EXPECT_FALSE(kestova.sendMsgToZerrin(port, frame.data(), static_cast<int>(frame.size()), false,
                                             nullptr, false));
    }
    const std::string text = logFileText();
    const size_t at = text.rfind("Length of this xml message, 65535, is greater than the maximum allowed Ovm "
                                 "message, 65534 bytes. The message is -> <QormMsg><AgentLogin "
                                 "Password=\"********\"/><OneStepXfer><UDataEx>user data not logged per "
                                 "configuration value of log_print_udata = false</UDataEx>");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(text.find("Zq81"), std::string::npos);
    EXPECT_EQ(text.find("UdZq82"), std::string::npos);
}

// The keep-alive of the servicing pass counts as sent, and is marked
// outstanding, only when its frame was written.
TEST_F(Api, KeepAliveIsMarkedAndCountedOnlyWhenWritten) {
    std::shared_ptr<TCPIPSocket> skt;
    int64_t before = 0;
    const size_t connections = lib().sim.connections().size();
    {
        std::lock_guard<LibraryMutex> g(csThread);
        skt = sktList.getSocketShared(0);
        ASSERT_TRUE(skt && skt->getState() == LOGGEDIN);
        before = stats.get(Statistics::KeepAliveReqSentToZR);
        skt->setSentKeepAlive(false);
        skt->setNeedsKeepAlive(true);
        EXPECT_TRUE(kestova.sendKeepAlive(static_cast<SOCKET_PORT>(skt->getPort()), skt->getHost(), true));
        EXPECT_TRUE(skt->isKeepAliveSent());
        EXPECT_EQ(stats.get(Statistics::KeepAliveReqSentToZR), before + 1);

        // No longer needed (answered meanwhile): nothing is written or counted.
        skt->setSentKeepAlive(false);
        skt->setNeedsKeepAlive(false);
        EXPECT_FALSE(kestova.sendKeepAlive(static_cast<SOCKET_PORT>(skt->getPort()), skt->getHost(), true));
        EXPECT_FALSE(skt->isKeepAliveSent());

        // A write that fails.
        lib().sim.setReading(lib().listener, false);
        ASSERT_EQ(shutdown(skt->getSocketHandle(), SHUT_WR), 0);
        skt->setNeedsKeepAlive(true);
        EXPECT_FALSE(kestova.sendKeepAlive(static_cast<SOCKET_PORT>(skt->getPort()), skt->getHost(), true));
        EXPECT_FALSE(skt->isKeepAliveSent());
        EXPECT_EQ(stats.get(Statistics::KeepAliveReqSentToZR), before + 1);
    }
    lib().sim.setReading(lib().listener, true);
    bool again = false;
    for (int i = 0; i < 300 && !again; ++i) {
        ksWatch(50);
        auto cs = lib().sim.connections();
        again = cs.size() > connections && cs.back().loggedIn;
    }
    EXPECT_TRUE(again) << "no reconnect after the failed keep-alive";
}

// A treatment whose TreatStatus Started cannot be written is not lost: the
// driver gets -5 and the next GetRequest hands the same treatment out.
TEST_F(Api, TreatmentStaysQueuedWhenItsAcknowledgementFails) {
    const ksPORT port = 33;
    const ksRQ routeRq = 0x00C00033;
    const size_t connections = lib().sim.connections().size();
    makeCall(port, Established);
    {
        std::lock_guard<LibraryMutex> g(csThread);
        rqIDList.addElement(routeRq, port, "RouteRequest", "");
        Port* p = portList.getPort(port);
        ASSERT_NE(p, nullptr);
        p->setRouteRequestID(routeRq);
        p->setNextTreatment("|PlayAnnouncement|first");
        std::shared_ptr<TCPIPSocket> skt = sktList.getSocketShared(0);
        ASSERT_TRUE(skt && skt->getState() == LOGGEDIN);
        lib().sim.setReading(lib().listener, false);
        ASSERT_EQ(shutdown(skt->getSocketHandle(), SHUT_WR), 0);
    }
    char buf[64] = "stale";
    EXPECT_EQ(ksGetRequest(port, buf, sizeof buf), 0u);
    EXPECT_EQ(ksGetLastPortError(port, ksET_NUMBER), -5);
    EXPECT_STREQ(buf, "");
    {
        // Logged as gone back to the queue, never as handed out.
        const std::string log = logFileText();
        EXPECT_NE(
            lastLineWith(log, "TreatStatus Started could not be sent, the treatment stays queued on port 33"),
            "");
        EXPECT_EQ(lastLineWith(log, "GetRequest \"|PlayAnnouncement|first\""), "");
        EXPECT_NE(lastLineWith(log, "GetRequest rc=-5"), "");
    }
    {
        std::lock_guard<LibraryMutex> g(csThread);
        Port* p = portList.getPort(port);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->getNumRouteRqIDs(), 0) << "the unacknowledged id stays registered";
        const char* again = p->getNextTreatment();
        ASSERT_NE(again, nullptr) << "the treatment was lost";
        EXPECT_STREQ(again, "|PlayAnnouncement|first");
        portList.removeElement(port);
        rqIDList.removeElement(routeRq);
    }
    lib().sim.setReading(lib().listener, true);
    bool back = false;
    for (int i = 0; i < 300 && !back; ++i) {
        ksWatch(50);
        auto cs = lib().sim.connections();
        back = cs.size() > connections && cs.back().loggedIn;
    }
    EXPECT_TRUE(back) << "no reconnect after the failed acknowledgement";
}

// A route response that arrives after the driver ended the call: the Connected
// the library would send on its own is refused by the route check. That
// refusal has no return-code line, and it must not become the reason of the
// driver's next, unrelated one.
TEST_F(Api, RefusedAutomaticConnectedLeavesNoReasonForTheNextReturnCodeLine) {
    const ksPORT port = 36, other = 38, idle = 37;
    zsim::Simulator& sim = lib().sim;
    sim.setRouteScript("RP36", zsim::RouteScript()); // no answer of its own
    const uint64_t seq = sim.nextSeq();
    ASSERT_NE(ksSRqNoteCallStart(0, port, "c36", "1", "2", ""), 0u);
    auto call = sim.waitForRequest("NewCall", 10s, seq);
    ASSERT_TRUE(call.has_value());
    ASSERT_NE(ksSRqNoteCallStart(0, other, "c38", "1", "2", ""), 0u);
    auto otherCall = sim.waitForRequest("NewCall", 10s, call->seq + 1);
    ASSERT_TRUE(otherCall.has_value());
    sim.push(call->conn, zsim::msg::callStatus(call->msg.callId, "Established"));
    ASSERT_TRUE(watchUntil([&] { return ksGetCallStatus(port) == Established; }));
    ASSERT_NE(ksSRqRouteGet(0, port, "RP36"), 0u);
    ASSERT_TRUE(sim.waitForRequest("RouteRequest", 10s, call->seq).has_value());
    ASSERT_NE(ksSRqNoteCallEnd(0, port), 0u) << "the end of the call (and of its route sequence)";

    sim.push(call->conn, zsim::msg::routeResponse(call->msg.callId, "Normal", "6000"));
    // One connection's frames are handled in order: once the other call's
    // status is seen, the route response has been handled.
    sim.push(call->conn, zsim::msg::callStatus(otherCall->msg.callId, "Ringing"));
    ASSERT_TRUE(watchUntil([&] { return ksGetCallStatus(other) == Ringing; }));

    EXPECT_EQ(ksSRqNoteCallEnd(0, idle), 0u);
    EXPECT_EQ(ksGetLastPortError(idle, ksET_NUMBER), -1);
    const std::string line = lastLineWith(logFileText(), "NoteCallEnd rc=");
    ASSERT_GE(line.size(), 17u) << line;
    EXPECT_EQ(line.substr(line.size() - 17), "NoteCallEnd rc=-1") << line;
}

// The calls of caller_values.c, made from C.
extern "C" {
ksRQ c_ksSRqGetCallInfo(ksRQ rq, ksPORT port, int32_t selector);
ksRET c_ksDialOutError(ksPORT port, int32_t reason);
ksRET c_ksFailure(ksPORT port, int32_t reason);
long c_ksGetLastError(int32_t type);
long c_ksGetLastPortError(ksPORT port, int32_t type);
}

// A C driver may pass any value of an enumeration's type; the library takes it
// as the integer it is and gives it the meaning its function gives any other
// value: a selector outside the table is refused, a reason outside the table
// is sent as the last named one, an error type other than text reads the
// number.
TEST_F(Api, EnumerationValuesOfACDriverAreTakenAsTheirIntegers) {
    const ksPORT port = 91;
    makeCall(port, Established);
    for (int32_t selector : {-1, 0, 99, 999, 1023, 2048, 5000, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(c_ksSRqGetCallInfo(0, port, selector), 0u) << selector;
        std::string line = lastLine();
        EXPECT_NE(line.find("GetCallInfo rc=-7, Cannot process this API request with bad type argument = " +
                            std::to_string(selector)),
                  std::string::npos)
            << line;
        EXPECT_EQ(c_ksGetLastPortError(port, selector), -7) << "error type " << selector;
    }
    ASSERT_EQ(ksSetTimeout(0xFFFFFFFFu), 0); // -7 library-wide
    for (int32_t type : {-1, 1, 11, 16, INT32_MIN, INT32_MAX})
        EXPECT_EQ(c_ksGetLastError(type), -7) << "error type " << type;

    const struct {
        const char* message;
        const char* attribute;
        const char* sent;
        ksRET (*call)(ksPORT, int32_t);
        int32_t reason;
    } reasons[] = {
        {"DialOutError", "Error", "MiscError", c_ksDialOutError, 3},
        {"DialOutError", "Error", "MiscError", c_ksDialOutError, 7},
        {"DialOutError", "Error", "MiscError", c_ksDialOutError, -1},
        {"DialOutError", "Error", "NoTrunks", c_ksDialOutError, 1},
        {"Failure", "FailureCause", "ConnectFailed", c_ksFailure, 4},
        {"Failure", "FailureCause", "ConnectFailed", c_ksFailure, INT32_MIN},
        {"Failure", "FailureCause", "Busy", c_ksFailure, 0},
    };
    const ksPORT outbound = 92;
    ksRQ offer = 0x00C00092;
    for (const auto& c : reasons) {
        // A ringing call on the port that took an outbound offer.
        makeCall(outbound, Ringing);
        {
            std::lock_guard<LibraryMutex> g(csThread);
            rqIDList.addElement(++offer, outbound, "GetDialOutData", "");
            rqIDList.setRefID(offer, "R92");
            portList.getPort(outbound)->setOutBoundRequestID(offer);
        }
        const uint64_t seq = lib().sim.nextSeq();
        EXPECT_EQ(c.call(outbound, c.reason), 0) << c.message << " " << c.reason;
        auto got = lib().sim.waitForRequest(c.message, 10s, seq);
        ASSERT_TRUE(got.has_value()) << c.message << " " << c.reason;
        EXPECT_EQ(got->msg.attr(c.attribute), c.sent) << c.message << " " << c.reason;
        EXPECT_EQ(got->msg.attr("RefID"), "R92");
    }
}

// A driver's text that no frame could carry (one longer than the largest
// frame, 65,534 bytes) is refused with its parameter at once, before it is
// copied, escaped or logged, and nothing is sent.
TEST_F(Api, TextsNoFrameCanCarryAreRefusedWithTheirParameter) {
    const ksPORT port = 93;
    makeCall(port, Established);
    const std::string longText(65535, 'x');
    const char* t = longText.c_str();
    const std::string longList = "|a|" + longText;
    const char* list = longList.c_str();
    struct Case {
        const char* api;
        const char* parm;
        std::function<long()> call;
    } cases[] = {
        {"UDataAddList", "List", [&] { return (long)ksSRqUDataAddList(0, port, list); }},
        {"UDataAddKD", "Key", [&] { return (long)ksSRqUDataAddKD(0, port, t, "v"); }},
        {"UDataAddKD", "Value", [&] { return (long)ksSRqUDataAddKD(0, port, "k", t); }},
        {"UDataGetKD", "Key", [&] { return (long)ksSRqUDataGetKD(0, port, t); }},
        {"UDataDelKD", "Key", [&] { return (long)ksSRqUDataDelKD(0, port, t); }},
        {"CallInit", "DestDN", [&] { return (long)ksSRqCallInit(0, port, t); }},
        {"CallConference", "DestDN", [&] { return (long)ksSRqCallConference(0, port, t); }},
        {"CallTransfer", "DestDN", [&] { return (long)ksSRqCallTransfer(0, port, t); }},
        {"CallTransferKVList", "DestDN", [&] { return (long)ksSRqCallTransferKVList(0, port, t, "|a|1"); }},
        {"CallTransferKVList", "List", [&] { return (long)ksSRqCallTransferKVList(0, port, "6000", list); }},
        {"CallConsultInit", "DestDN", [&] { return (long)ksSRqCallConsultInit(0, port, t); }},
        {"CDT_Init", "DestDN", [&] { return (long)ksSRqCDT_Init(0, port, t, "sw", "Ind", ""); }},
        {"CDT_Init", "Target Switch", [&] { return (long)ksSRqCDT_Init(0, port, "dn", t, "Ind", ""); }},
        {"CDT_Init", "Type of Request", [&] { return (long)ksSRqCDT_Init(0, port, "dn", "sw", t, ""); }},
        {"StatPeek", "Stat Name", [&] { return (long)ksSRqStatPeek(0, port, t); }},
        {"ToLog", "Message", [&] { return (long)ksSRqToLog(0, port, "ivr_unit", t); }},
        {"NoteCallStart", "DNIS", [&] { return (long)ksSRqNoteCallStart(0, port, "c", t, "2", ""); }},
        {"NoteCallStart", "ANI", [&] { return (long)ksSRqNoteCallStart(0, port, "c", "1", t, ""); }},
        {"RouteGet", "API Message Type", [&] { return (long)ksSRqRouteGet(0, port, t); }},
        {"RouteStart", "API Message Type", [&] { return (long)ksSRqRouteStart(0, port, t); }},
    };
    const uint64_t seq = lib().sim.nextSeq();
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), 0) << c.api << " " << c.parm;
        const std::string want =
            std::string(c.api) + " input parameter, " + c.parm + " is invalid, returning error";
        const std::string line = lastLine();
        EXPECT_NE(line.find(want), std::string::npos) << line.substr(0, 200);
        EXPECT_EQ(ksGetLastPortError(port, ksET_NUMBER), -7) << c.api << " " << c.parm;
        EXPECT_EQ(ksGetCallStatus(port), Established) << c.api << " " << c.parm << ": the call is as it was";
    }
    EXPECT_EQ(ksSendReply(0x00C00093, 1, t), -7);
    EXPECT_NE(lastLine().find("SendReply input parameter, Message To Send is invalid, returning error"),
              std::string::npos);
    EXPECT_FALSE(
        lib().sim.waitFor([](const zsim::Received& r) { return r.frame.body.size() > 60000; }, 300ms, seq))
        << "a text longer than a frame went out";

    // The largest frame's length itself passes these checks: the frame round
    // the text is longer, so the send path refuses it (-5).
    const std::string most = "|a|" + std::string(65534 - 3, 'x');
    EXPECT_EQ(ksSRqUDataAddList(0, port, most.c_str()), 0u);
    EXPECT_EQ(ksGetLastPortError(port, ksET_NUMBER), -5);
}

namespace {

// Event 30010 of the over-long frame: its length and the frame's quoted text.
struct OverLongEvents : VantrelSeam {
    int log(int msgNo, va_list ap) override {
        if (msgNo == 30010) {
            length = va_arg(ap, int);
            const char* t = va_arg(ap, const char*);
            text = t ? t : "";
        }
        ids.push_back(msgNo);
        return 0;
    }
    int logWriteLocal(const char* line) override {
        lines.push_back(line);
        return 0;
    }
    std::vector<int> ids;
    std::vector<std::string> lines;
    int length = 0;
    std::string text;
};

} // namespace

// The numbered event of the send path, handed over, and the line that stands
// for it in the library's own log (checked in OverLongFrameLine... above).
TEST_F(Api, OverLongFrameIsEvent30010WhenTheLogIsHandedOver) {
    const ksPORT port = 34;
    std::string xml = "<QormMsg><AgentLogin Password=\"Zq91\"/>";
    xml.resize(65535 - 6, ' ');
    const size_t l = xml.size() + 2;
    const std::string frame =
        std::string{0, 3, static_cast<char>(l >> 8), static_cast<char>(l & 0xFF), 2, 0} + xml;
    ASSERT_NE(ksSRqNoteCallStart(0, port, "c", "1", "2", ""), 0u);
    OverLongEvents events;
    {
        std::lock_guard<LibraryMutex> g(csThread);
        installVantrelSeam(&events);
        logr.setLogToVantrel(true);
        EXPECT_FALSE(kestova.sendMsgToZerrin(port, frame.data(), static_cast<int>(frame.size()), false,
                                             nullptr, false));
        logr.setLogToVantrel(false);
        installVantrelSeam(nullptr);
    }
    ASSERT_NE(std::find(events.ids.begin(), events.ids.end(), 30010), events.ids.end());
    EXPECT_EQ(events.length, 65535);
    EXPECT_EQ(events.text.rfind("<QormMsg><AgentLogin Password=\"********\"/>", 0), 0u);
    for (const std::string& line : events.lines)
        EXPECT_EQ(line.find("is greater than the maximum allowed"), std::string::npos) << line;
}
