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
#include "soak/soak_driver.h"
#include "settings/Locks.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

using soak::Driver;
using soak::envInt;
using soak::Tally;

constexpr int kPorts = 256;
constexpr int kThreads = 4;
constexpr ULONG kReplyTimeoutMs = 50;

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
    std::lock_guard<LibraryMutex> g(csThread);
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
        drivers.emplace_back(t, kPorts, kThreads, static_cast<ksPORT>(kPorts + t), "s", tally);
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
