// Soak: 256 ports of calls from four driver threads against a pair of
// load-sharing Zerrin simulators, one restarted every 10 s, with random
// faults (frames cut off by a reset, resets, closes, silence). Every request
// must end in an answer or a definite error, and the request and port tables
// must be back to their start once every call has ended.
//   KESTOVA_SOAK_SECONDS  length of the fault phase (default 60)
//   KESTOVA_SOAK_SEED     seed of the fault choice (default: random, printed)
//   KESTOVA_SOAK_BUSY     threads that keep a processor busy meanwhile (default
//                         0): with the run pinned to few cores, every thread of
//                         the library is preempted at any step, as on a loaded
//                         machine, where races between calls show
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestova/kestova.h"
#include "settings/Locks.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kPorts = 256;
constexpr int kThreads = 4;
constexpr ULONG kReplyTimeoutMs = 50;
constexpr int kEstablished = 7; // call status

int envInt(const char* name, int def) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : def;
}

// What happened to the requests, over all threads.
struct Tally {
    std::mutex m;
    std::map<std::string, long> counts;
    std::vector<std::string> faults; // broken rules, with their request
    void add(const std::string& what, long n = 1) {
        std::lock_guard<std::mutex> g(m);
        counts[what] += n;
    }
    void fault(const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        if (faults.size() < 50)
            faults.push_back(what);
        counts["broken rules"]++;
    }
};

struct Pending {
    ksRQ rq;
    ksPORT port;
    std::string expect; // the value a UDataGet must return on success, else ""
    bool sawTimeout = false;
};

// One driver thread: its ports go through calls of four requests each (start,
// set a key, read it back, end), every step sent on all its ports before the
// answers are collected; and a port of its own that never has a call.
class Driver {
public:
    Driver(int index, Tally& tally) : tally_(tally), idle_(static_cast<ksPORT>(kPorts + index)) {
        for (int p = index; p < kPorts; p += kThreads)
            ports_.push_back(static_cast<ksPORT>(p));
    }

    void run(Steady::time_point end) {
        int n = 0;
        while (Steady::now() < end) {
            ++n;
            std::vector<ksPORT> live;
            for (ksPORT p : ports_) {
                std::string id = "s" + std::to_string(p) + "_" + std::to_string(n);
                if (send(ksSRqNoteCallStart(0, p, id.c_str(), "5551000", "5552000", ""), p, ""))
                    live.push_back(p);
            }
            collect();
            live = established(live);
            for (ksPORT p : live)
                send(ksSRqUDataAddKD(0, p, "k", value(p, n).c_str()), p, "");
            collect();
            for (ksPORT p : live)
                send(ksSRqUDataGetKD(0, p, "k"), p, value(p, n));
            collect();
            for (ksPORT p : live)
                endCall(p);
            askIdlePort();
            collect();
        }
    }

    // After the faults: ends what is still open and collects the rest, bounded.
    void drain(Steady::time_point end) {
        while (!pending_.empty() && Steady::now() < end) {
            for (ksPORT p : ports_)
                if (hasPending(p))
                    endCall(p);
            collect();
            if (!pending_.empty())
                ksWatch(50);
        }
        for (const Pending& r : pending_)
            tally_.fault("request " + std::to_string(r.rq) + " on port " + std::to_string(r.port) +
                         " never ended");
    }

private:
    // Requests on a call wait for its status from the server; a call that
    // does not get it (its server went away) is ended at once.
    std::vector<ksPORT> established(const std::vector<ksPORT>& ports) {
        std::vector<ksPORT> ok, waiting = ports;
        const auto until = Steady::now() + 2s;
        while (!waiting.empty()) {
            std::vector<ksPORT> still;
            for (ksPORT p : waiting)
                (ksGetCallStatus(p) == kEstablished ? ok : still).push_back(p);
            waiting.swap(still);
            if (waiting.empty() || Steady::now() >= until)
                break;
            ksWatch(10);
        }
        for (ksPORT p : waiting) {
            tally_.add("call never established");
            endCall(p);
        }
        return ok;
    }

    static std::string value(ksPORT p, int n) { return "v" + std::to_string(p) + "_" + std::to_string(n); }

    bool hasPending(ksPORT p) const {
        for (const Pending& r : pending_)
            if (r.port == p)
                return true;
        return false;
    }

    // A request on the thread's port that never has a call is refused with
    // -1 (or -5 while no server is there), and that reason stays while the
    // other threads' calls go on.
    void askIdlePort() {
        if (ksSRqUDataGetKD(0, idle_, "k") != 0) {
            tally_.fault("a request on port " + std::to_string(idle_) + ", which has no call, was taken");
            return;
        }
        std::this_thread::yield();
        const long code = ksGetLastPortError(idle_, ksET_NUMBER);
        if (code == -1)
            tally_.add("refused -1 (no call on the port)");
        else if (code == -5)
            tally_.add("refused -5 (no connection)");
        else
            tally_.fault("a request on port " + std::to_string(idle_) + ", which has no call, refused with " +
                         std::to_string(code));
    }

    void endCall(ksPORT p) {
        // A port whose call the library already counts as ended refuses with -1.
        ksRQ rq = ksSRqNoteCallEnd(0, p);
        if (rq == 0 && ksGetLastPortError(p, ksET_NUMBER) == -1) {
            tally_.add("end refused: no call");
            return;
        }
        send(rq, p, "");
    }

    bool send(ksRQ rq, ksPORT p, std::string expect) {
        if (rq != 0) {
            tally_.add("sent");
            pending_.push_back({rq, p, std::move(expect)});
            return true;
        }
        // A driver does its own work before it asks why: other threads' calls
        // come in between.
        std::this_thread::yield();
        long code = ksGetLastPortError(p, ksET_NUMBER);
        if (code == -5)
            tally_.add("refused -5 (no connection)");
        else if (code == -1 && ksGetCallStatus(p) != kEstablished)
            tally_.add("refused -1 (call no longer established)");
        else
            tally_.fault("send on port " + std::to_string(p) + " refused with " + std::to_string(code));
        return false;
    }

    void collect() {
        std::vector<Pending> still;
        char buf[512];
        for (Pending& r : pending_) {
            ksRET rc = ksGetReply(r.rq, buf, sizeof buf);
            if (rc == 1) {
                tally_.add("answered");
                if (!r.expect.empty() && r.expect != buf)
                    tally_.fault("request " + std::to_string(r.rq) + " on port " + std::to_string(r.port) +
                                 " answered \"" + buf + "\", expected \"" + r.expect + "\"");
            } else if (rc == -1000) {
                tally_.add("answered as failed");
            } else if (rc == -11) {
                if (!r.sawTimeout)
                    tally_.add("timed out at least once");
                r.sawTimeout = true;
                still.push_back(r);
            } else if (rc == -12) {
                tally_.add("expired -12");
            } else if (rc == -5) {
                // Its frame was queued behind others and that write failed.
                tally_.add("failed -5 after its call");
            } else {
                tally_.fault("request " + std::to_string(r.rq) + " on port " + std::to_string(r.port) +
                             " gave " + std::to_string(rc));
            }
        }
        pending_.swap(still);
    }

    Tally& tally_;
    const ksPORT idle_;
    std::vector<ksPORT> ports_;
    std::vector<Pending> pending_;
};

// Random faults on the open connections of both simulators; the second one
// restarts every 10 s.
void injectFaults(zsim::Simulator* sims[2], zsim::ListenerId ls[2], Steady::time_point end, unsigned seed,
                  Tally& tally) {
    std::mt19937 rng(seed);
    auto nextRestart = Steady::now() + 10s;
    while (Steady::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 500));
        if (Steady::now() >= nextRestart) {
            sims[1]->restart(ls[1]);
            tally.add("fault: restart");
            nextRestart += 10s;
            continue;
        }
        int s = static_cast<int>(rng() % 2);
        zsim::Simulator& sim = *sims[s];
        std::vector<zsim::ConnId> open;
        for (const auto& c : sim.connections())
            if (c.open && c.loggedIn)
                open.push_back(c.id);
        if (open.empty())
            continue;
        zsim::ConnId c = open[rng() % open.size()];
        switch (rng() % 4) {
        case 0: {
            // A frame cut off: the first part of an answer, then a reset.
            std::string frame = zsim::dataFrame(zsim::padTo(zsim::msg::callStatus("x", "Established"), 400));
            sim.pushRaw(c, frame.substr(0, 6 + rng() % 300));
            sim.after(50, [c](zsim::Simulator& x) { x.reset(c); });
            tally.add("fault: truncated frame");
            break;
        }
        case 1:
            sim.reset(c);
            tally.add("fault: reset");
            break;
        case 2:
            sim.drop(c);
            tally.add("fault: close");
            break;
        default:
            // Silence: nothing is read (nor answered) for a while.
            sim.setReading(ls[s], false);
            sim.after(static_cast<int>(500 + rng() % 1500),
                      [l = ls[s]](zsim::Simulator& x) { x.setReading(l, true); });
            tally.add("fault: silence");
            break;
        }
    }
}

std::pair<int, int> tableSizes() {
    std::lock_guard<std::mutex> g(csThread);
    return {rqIDList.getSize(), portList.getSize()};
}

} // namespace

TEST(Soak, EveryRequestEndsUnderFaultsAndTheTablesEmptyAgain) {
    const int seconds = envInt("KESTOVA_SOAK_SECONDS", 60);
    const unsigned seed =
        static_cast<unsigned>(envInt("KESTOVA_SOAK_SEED", static_cast<int>(std::random_device{}() >> 1)));
    printf("soak: %d s, seed %u (KESTOVA_SOAK_SEED repeats it)\n", seconds, seed);

    char dir[] = "soak_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    {
        std::ofstream ini("kestova.ini");
        ini << "log_file_name=soak\ntime_recon_zr=200\nsocket_activity_timer=1000\n";
        // KESTOVA_ROAD=library: the same run over the connection library.
        if (const char* road = getenv("KESTOVA_ROAD"); road && std::string(road) == "library")
            ini << "using_common_lib=true\n";
    }

    zsim::Simulator a, b;
    zsim::Simulator* sims[2] = {&a, &b};
    zsim::ListenerId ls[2] = {a.addListener(), b.addListener()};
    const std::string both = a.hostPort(ls[0]) + "," + b.hostPort(ls[1]);
    for (zsim::Simulator* s : sims) {
        zsim::LoginAnswer login;
        login.options = {{"load_sharing_zerrins", both}, {"log_file_name", "soak"}};
        s->setLogin(login);
        s->setRecordLimit(256);
        s->setCallEvents("NewCall", {"Established"});
        s->start();
    }

    ASSERT_EQ(ksInitiate("soak"), 1);
    ASSERT_EQ(ksConnectionOpen("127.0.0.1", static_cast<SOCKET_PORT>(a.port(ls[0])), 20000), 1);
    ksSetTimeout(kReplyTimeoutMs);
    // Both servers logged in before the load starts.
    for (auto until = Steady::now() + 20s; Steady::now() < until && b.connections().empty();)
        ksWatch(50);
    const auto start = tableSizes();

    std::atomic<bool> loadOver{false};
    std::vector<std::thread> busy;
    for (int i = envInt("KESTOVA_SOAK_BUSY", 0); i > 0; --i)
        busy.emplace_back([&loadOver] {
            while (!loadOver.load(std::memory_order_relaxed)) {
            }
        });

    Tally tally;
    const auto end = Steady::now() + std::chrono::seconds(seconds);
    std::vector<Driver> drivers;
    for (int t = 0; t < kThreads; ++t)
        drivers.emplace_back(t, tally);
    std::vector<std::thread> threads;
    for (Driver& d : drivers)
        threads.emplace_back([&d, end] { d.run(end); });
    injectFaults(sims, ls, end, seed, tally);
    for (auto& t : threads)
        t.join();

    // Faults over: both servers read again; every thread ends its calls.
    a.setReading(ls[0], true);
    b.setReading(ls[1], true);
    threads.clear();
    const auto drainEnd = Steady::now() + 60s;
    for (Driver& d : drivers)
        threads.emplace_back([&d, drainEnd] { d.drain(drainEnd); });
    for (auto& t : threads)
        t.join();
    loadOver = true;
    for (auto& t : busy)
        t.join();
    ksWatch(100);
    const auto finish = tableSizes();

    for (const auto& [what, n] : tally.counts)
        printf("  %-28s %ld\n", what.c_str(), n);
    printf("  request table %d -> %d, port table %d -> %d\n", start.first, finish.first, start.second,
           finish.second);
    std::string faults;
    for (const std::string& f : tally.faults)
        faults += "\n  " + f;
    EXPECT_TRUE(tally.faults.empty()) << "seed " << seed << faults;
    EXPECT_GT(tally.counts["answered"], 0) << "no request was answered at all";
    EXPECT_EQ(finish.first, start.first) << "requests left in the table, seed " << seed;
    EXPECT_LE(finish.second, kPorts) << "port records beyond the ports used";

    if (!HasFailure()) {
        ASSERT_EQ(chdir(".."), 0);
        std::filesystem::remove_all(dir);
    }
}
