// Soak in configuration-server mode: 256 IVR ports of calls from four driver
// threads, the library opened through a pair of configuration servers (one
// database) that give it its Zerrin server, Tamber agent, message server, IVR,
// ports and AutoLogin agents. The server the library is connected to is
// dropped and restored every 10 s, and a live change arrives each second
// (application options, AgentControl values, ports changed, added, deleted).
// Every request must end in an answer or a definite error, each outage must
// give one 4502 and one 4503, the agent table must equal the server's ports
// at the end, and the request and port tables must be back to their start.
//   KESTOVA_SOAK_CS_SECONDS  length of the load phase (default 30)
//   KESTOVA_SOAK_SEED        seed of the change choice (default: random, printed)
//   KESTOVA_SOAK_BUSY        threads that keep a processor busy meanwhile (default 0)
//   KESTOVA_SOAK_TRACE       any value: the configuration servers' frames on stderr
//   KESTOVA_SOAK_CS_RESTARTS 1: restart the servers (default), 0: do not
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "csim/simulator.h"
#include "support/csim_object.h"
#include "integration/LogToVantrel.h"
#include "kestova/kestova.h"
#include "soak/soak_driver.h"
#include "msim/simulator.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "tables/Agent.h"
#include "tables/AgentList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tsim/agent.h"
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

// DBIDs of the database.
constexpr uint32_t kHost = 20, kDriverApp = 9, kMsgServer = 30, kIVR = 5, kSwitch = 3;
constexpr uint32_t kFirstDN = 1000, kFirstPort = 2000;
// DNs that no port of the start-up uses: the ports added live take them.
constexpr int kSpareDNs = 64;

using testsupport::object;

csim::Record delta(int type, std::initializer_list<std::pair<std::string, std::string>> fields) {
    csim::Record r = csim::Record::delta(type);
    for (auto& f : fields)
        EXPECT_TRUE(r.set(f.first, f.second)) << f.first;
    return r;
}

csim::Record portObject(uint32_t dbid, int number, uint32_t dn) {
    return object(32, {{"DBID", std::to_string(dbid)},
                       {"portNumber", std::to_string(number)},
                       {"IVRDBID", std::to_string(kIVR)},
                       {"DNDBID", std::to_string(dn)},
                       {"state", "1"},
                       {"userProperties.AutoLogin.AgentId", "a" + std::to_string(number)},
                       {"userProperties.AutoLogin.Queue", "q1"},
                       {"userProperties.AutoLogin.Password", "pw" + std::to_string(number)}});
}

std::string hostName() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

// The two configuration servers on one database: the driver's application
// with its Zerrin server list and its message server, the host with the
// Tamber port, the IVR with its AgentControl section, one switch, a DN and a
// port with AutoLogin for each of the 256 ports, and spare DNs.
struct Database {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    csim::Simulator a, b;

    static csim::Options named(const char* name, uint32_t own, uint32_t peer) {
        csim::Options o;
        o.name = name;
        o.ownDbid = own;
        o.peerDbid = peer;
        if (getenv("KESTOVA_SOAK_TRACE"))
            o.log = [](const std::string& l) {
                if (l.find(" 10 GETOBJECTINFO") == std::string::npos &&
                    l.find("OBJECTINFO2") == std::string::npos &&
                    l.find("ENDOBJECTSLIST") == std::string::npos)
                    fprintf(stderr, "csim %s\n", l.c_str());
            };
        return o;
    }
    Database(const std::string& zerrin, uint16_t tamberPort, uint16_t msgPort)
        : a(named("S0", 1, 2), world), b(named("S1", 2, 1), world) {
        a.start();
        b.start();
        world->put(object(10, {{"DBID", std::to_string(kHost)},
                               {"name", hostName()},
                               {"state", "1"},
                               {"TamberPort", std::to_string(tamberPort)}}));
        world->put(object(10, {{"DBID", "21"}, {"name", "127.0.0.1"}, {"state", "1"}}));
        world->put(a.serverApplication("confserv", 21));
        world->put(b.serverApplication("confserv_backup", 21));
        world->put(object(9, {{"DBID", std::to_string(kMsgServer)},
                              {"name", "msgsrv"},
                              {"type", "42"},
                              {"isServer", "2"},
                              {"state", "1"},
                              {"serverInfo.hostDBID", "21"},
                              {"serverInfo.port", std::to_string(msgPort)}}));
        world->put(object(9, {{"DBID", std::to_string(kDriverApp)},
                              {"name", "app"},
                              {"type", "101"},
                              {"state", "1"},
                              {"serverInfo.hostDBID", std::to_string(kHost)},
                              {"serverInfo.port", "7777"},
                              {"appServerDBIDs[+].appServerDBID", "1"},
                              {"appServerDBIDs[+].appServerDBID", std::to_string(kMsgServer)},
                              {"options.zerrin_interface.load_sharing_zerrins", zerrin},
                              {"options.zerrin_interface.time_recon_zr", "200"},
                              {"options.log_content.log_print_hb", "no"},
                              {"options.Log.verbose", "standard"},
                              {"options.Log.standard", "network"},
                              {"options.Log.all", "soakcs_all"}}));
        world->put(object(33, {{"DBID", std::to_string(kIVR)},
                               {"name", "ivr1"},
                               {"type", "1"},
                               {"state", "1"},
                               {"userProperties.AgentControl.LegacyMode", "false"},
                               {"userProperties.AgentControl.DriverRetryTimeout", "45"}}));
        world->put(object(1, {{"DBID", std::to_string(kSwitch)}, {"name", "sw1"}, {"state", "1"}}));
        for (int i = 0; i < kPorts + kSpareDNs; i++)
            world->put(object(2, {{"DBID", std::to_string(kFirstDN + i)},
                                  {"switchDBID", std::to_string(kSwitch)},
                                  {"number", std::to_string(7001 + i)},
                                  {"type", "1"},
                                  {"state", "1"}}));
        for (int i = 0; i < kPorts; i++)
            world->put(portObject(kFirstPort + i, i + 1, kFirstDN + i));
    }

    // The ports of the IVR with an AutoLogin agent: DBID to (number, agent, queue).
    struct PortAgent {
        int number;
        std::string agent, queue;
    };
    std::map<uint32_t, PortAgent> agents() {
        return world->with([](csim::Database& db) {
            std::map<uint32_t, PortAgent> out;
            for (const auto& [key, stored] : db.objects) {
                if (key.first != 32 || stored.rec.num("IVRDBID") != kIVR || stored.rec.num("state") != 1)
                    continue;
                auto id = stored.rec.get("userProperties.AutoLogin.AgentId");
                if (!id || id->empty())
                    continue;
                out[key.second] = {static_cast<int>(stored.rec.num("portNumber")), *id,
                                   stored.rec.str("userProperties.AutoLogin.Queue")};
            }
            return out;
        });
    }
};

// A live change each second, one kind after another: an application option,
// an AgentControl value, a port's queue, a port added, a port deleted.
class Changes {
public:
    Changes(Database& db, unsigned seed) : db_(db), rng_(seed) {}

    void one(Tally& tally) {
        csim::Simulator& s = db_.a; // notifications reach both servers' subscribers
        const int step = n_++;
        switch (step % 5) {
        case 0:
            printHB = step % 2 ? "yes" : "no";
            s.objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                      {"changedOptions.log_content.log_print_hb", printHB}}));
            tally.add("change: application option");
            break;
        case 1:
            retryTimeout = std::to_string(30 + step % 30);
            s.objectChanged(
                delta(33, {{"deltaIVR.DBID", std::to_string(kIVR)},
                           {"changedUserProperties.AgentControl.DriverRetryTimeout", retryTimeout}}));
            tally.add("change: AgentControl value");
            break;
        case 2: {
            const int i = static_cast<int>(rng_() % kPorts);
            s.objectChanged(
                delta(32, {{"deltaIVRPort.DBID", std::to_string(kFirstPort + i)},
                           {"changedUserProperties.AutoLogin.Queue", "q" + std::to_string(step)}}));
            tally.add("change: port changed");
            break;
        }
        case 3: {
            if (added_.size() >= static_cast<size_t>(kSpareDNs))
                break;
            int spare = 0;
            while (usedSpare_.count(spare))
                ++spare;
            usedSpare_.insert(spare);
            const uint32_t dbid = kFirstPort + kPorts + static_cast<uint32_t>(nextAdded_++);
            added_.push_back({dbid, spare});
            s.objectAdded(portObject(dbid, kPorts + 1 + spare, kFirstDN + kPorts + spare));
            tally.add("change: port added");
            break;
        }
        default:
            // Every other turn a port added earlier goes again.
            if (added_.empty() || step % 10 != 4)
                break;
            s.objectDeleted(32, added_.front().first);
            usedSpare_.erase(added_.front().second);
            added_.erase(added_.begin());
            tally.add("change: port deleted");
            break;
        }
    }

    // The last values sent.
    std::string printHB = "no", retryTimeout = "45";

private:
    Database& db_;
    std::mt19937 rng_;
    int n_ = 0;
    int nextAdded_ = 0;
    std::vector<std::pair<uint32_t, int>> added_; // DBID, spare DN index
    std::set<int> usedSpare_;
};

std::pair<int, int> tableSizes() {
    std::lock_guard<LibraryMutex> g(csThread);
    return {rqIDList.getSize(), portList.getSize()};
}

// Records of the configuration-server connection (the logging library's
// network output reports its own connection with the same numbers).
int countRecords(const msim::Simulator& m, int id) {
    int n = 0;
    for (const msim::LogEntry& e : m.records())
        n += e.rec.id == id && e.rec.text.find("Configuration Server 'confserv'") != std::string::npos;
    return n;
}

// The registered connection's server: 0 (S0), 1 (S1) or -1 for none.
int connectedServer(Database& db) {
    for (int s = 0; s < 2; ++s)
        for (const auto& c : (s == 0 ? db.a : db.b).connections())
            if (c.open && c.registered)
                return s;
    return -1;
}

// Open connections to the configuration servers.
int openConnections(Database& db) {
    int n = 0;
    for (csim::Simulator* s : {&db.a, &db.b})
        for (const auto& c : s->connections())
            n += c.open;
    return n;
}

// The port of the configuration server the integration takes as its
// primary (after a switch, the former backup).
std::string primaryPort() {
    std::lock_guard<LibraryMutex> g(csThread);
    return ltg.cs_port.c_str() ? ltg.cs_port.c_str() : "";
}

} // namespace

TEST(SoakConfigServer, EveryRequestEndsWhileTheConfigurationServerComesAndGoes) {
    const int seconds = envInt("KESTOVA_SOAK_CS_SECONDS", 30);
    const bool restarts = envInt("KESTOVA_SOAK_CS_RESTARTS", 1) != 0;
    if (!restarts)
        printf("soak (configuration server): no restarts (KESTOVA_SOAK_CS_RESTARTS=1 turns them on)\n");
    const unsigned seed =
        static_cast<unsigned>(envInt("KESTOVA_SOAK_SEED", static_cast<int>(std::random_device{}() >> 1)));
    printf("soak (configuration server): %d s, seed %u (KESTOVA_SOAK_SEED repeats it)\n", seconds, seed);

    char dir[] = "soakcs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    std::ofstream("kestova.ini") << "log_file_name=soakcs\ntime_recon_zr=200\n";
    // The key the client and the simulators cipher passwords with.
    setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);

    zsim::Simulator zerrin;
    zsim::ListenerId zl = zerrin.addListener();
    zerrin.setRecordLimit(256);
    zerrin.setCallEvents("NewCall", {"Established"});
    zerrin.start();
    tsim::Agent tamber;
    tamber.start();
    msim::Simulator messages;
    msim::ListenerId ml = messages.addListener();
    messages.start();
    Database db(zerrin.hostPort(zl), tamber.port(), messages.port(ml));

    ASSERT_EQ(ksInitiate("ivr1"), 1);
    ASSERT_EQ(ksConnectionOpenConfigServer80("127.0.0.1", static_cast<SOCKET_PORT>(db.a.port()), 0,
                                             "127.0.0.1", static_cast<SOCKET_PORT>(db.b.port()), "app",
                                             20000),
              1);
    ksSetTimeout(kReplyTimeoutMs);
    const auto start = tableSizes();
    ASSERT_EQ(connectedServer(db), 0);
    ASSERT_EQ(primaryPort(), std::to_string(db.a.port()));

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
        drivers.emplace_back(1 + t, kPorts + 1, kThreads, 0, "c", tally);
    std::vector<std::thread> threads;
    for (Driver& d : drivers)
        threads.emplace_back([&d, end] { d.run(end); });

    // Each second a change; every 10 s the server the library is connected
    // to goes away and comes back a second later.
    Changes changes(db, seed);
    int outages = 0, lastServer = -2;
    auto nextRestart = Steady::now() + 10s;
    for (auto tick = Steady::now() + 1s; tick < end; tick += 1s) {
        std::this_thread::sleep_until(tick);
        if (restarts && Steady::now() >= nextRestart && Steady::now() + 5s < end) {
            const int s = connectedServer(db);
            if (s >= 0) {
                csim::Simulator& server = s == 0 ? db.a : db.b;
                server.drop(csim::DropMode::Reset);
                ++outages;
                tally.add("fault: configuration server restarted");
                std::this_thread::sleep_for(1s);
                server.restore();
                printf("  outage %d: S%d dropped\n", outages, s);
                if (getenv("KESTOVA_SOAK_TRACE")) {
                    std::lock_guard<LibraryMutex> g(csThread);
                    fprintf(stderr, "soak: socketId %d previousServer %d\n", socketId, ltg.previousServer);
                }
            }
            nextRestart += 10s;
            continue;
        }
        changes.one(tally);
        // The course of the connection, as it changes.
        if (int now = connectedServer(db); now != lastServer) {
            printf("  %lds: connected to %d, integration primary %s (S0 %d, S1 %d), %d open\n",
                   static_cast<long>(
                       std::chrono::duration_cast<std::chrono::seconds>(end - Steady::now()).count()),
                   now, primaryPort().c_str(), db.a.port(), db.b.port(), openConnections(db));
            lastServer = now;
        }
    }
    for (auto& t : threads)
        t.join();

    threads.clear();
    const auto drainEnd = Steady::now() + 60s;
    for (Driver& d : drivers)
        threads.emplace_back([&d, drainEnd] { d.drain(drainEnd); });
    for (auto& t : threads)
        t.join();
    loadOver = true;
    for (auto& t : busy)
        t.join();

    // The library is connected again and has taken every change.
    for (auto until = Steady::now() + 20s; Steady::now() < until && connectedServer(db) < 0;)
        ksWatch(50);
    const auto expected = db.agents();
    auto agentsMatch = [&](std::string* why) {
        std::lock_guard<LibraryMutex> g(csThread);
        if (agentList.getSize() != static_cast<int>(expected.size())) {
            if (why)
                *why = "agent table holds " + std::to_string(agentList.getSize()) + ", the server " +
                       std::to_string(expected.size());
            return false;
        }
        for (const auto& [dbid, want] : expected) {
            // The login data the agent logs in with next (a logged-in agent
            // keeps its old queue until it is logged out).
            Agent* a = agentList.getAgentWithDBID(dbid);
            if (!a || a->getPort() != static_cast<ksPORT>(want.number) || want.agent != a->getNextAgentID() ||
                want.queue != a->getNextQueue()) {
                if (why)
                    *why = "port DBID " + std::to_string(dbid) + " (" + std::to_string(want.number) + ", " +
                           want.agent + ", " + want.queue + ") is " +
                           (a ? std::to_string(a->getPort()) + ", " + a->getNextAgentID() + ", " +
                                    a->getNextQueue()
                              : std::string("missing"));
                return false;
            }
        }
        // Every AutoLogin agent is logged in on the Zerrin server as configured.
        for (const auto& [dbid, want] : expected)
            if (Agent* a = agentList.getAgentWithDBID(dbid); !a->isInConfiguredState()) {
                if (why)
                    *why = "agent " + want.agent + " is " + a->getCurrentStateString() + ", configured " +
                           a->getConfiguredStateString();
                return false;
            }
        return true;
    };
    for (auto until = Steady::now() + 10s; Steady::now() < until && !agentsMatch(nullptr);)
        ksWatch(50);
    // The agents' own requests (log-ins, queries) end as well.
    for (auto until = Steady::now() + 10s; Steady::now() < until && tableSizes().first != start.first;)
        ksWatch(50);
    const auto finish = tableSizes();

    // The records of the last reconnection reach the message server.
    auto records = [&] { return std::make_pair(countRecords(messages, 4502), countRecords(messages, 4503)); };
    for (auto until = Steady::now() + 10s;
         Steady::now() < until && records() != std::make_pair(outages, outages + 1);)
        ksWatch(50);
    const auto [unable, connected] = records();
    for (const auto& [what, n] : tally.counts)
        printf("  %-40s %ld\n", what.c_str(), n);
    printf("  outages %d, 4502 %d, 4503 %d\n", outages, unable, connected);
    printf("  request table %d -> %d, port table %d -> %d, agents %zu\n", start.first, finish.first,
           start.second, finish.second, expected.size());
    std::string faults;
    for (const std::string& f : tally.faults)
        faults += "\n  " + f;
    EXPECT_TRUE(tally.faults.empty()) << "seed " << seed << faults;
    EXPECT_GT(tally.counts["answered"], 0) << "no request was answered at all";
    EXPECT_EQ(finish.first, start.first) << "requests left in the table, seed " << seed;
    // Ports with calls, and the ports added live that had agents.
    EXPECT_LE(finish.second, kPorts + kSpareDNs) << "port records beyond the ports used";
    std::string why;
    EXPECT_TRUE(agentsMatch(&why)) << why << ", seed " << seed;
    {
        // The last option and AgentControl values, whether they came while
        // connected or in the history replayed after an outage.
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_STREQ(cfg.getLogPrintHB(), changes.printHB == "yes" ? "true" : "false");
        EXPECT_STREQ(cfg.getRetryTimeout(), changes.retryTimeout.c_str());
    }
    // The integration's primary is the server it is connected to (the two
    // are swapped after each outage).
    const int server = connectedServer(db);
    ASSERT_GE(server, 0) << "not connected to a configuration server at the end";
    EXPECT_EQ(primaryPort(), std::to_string(server == 0 ? db.a.port() : db.b.port()));
    EXPECT_EQ(openConnections(db), 1) << "connections to the configuration servers left open";
    // One "cannot connect" per outage; "connected" at start and after each.
    EXPECT_EQ(unable, outages);
    EXPECT_EQ(connected, outages + 1);

    if (!HasFailure()) {
        ASSERT_EQ(chdir(".."), 0);
        std::filesystem::remove_all(dir);
    }
}
