// Soak in configuration-server mode: 256 IVR ports of calls from four driver
// threads, the library opened through a pair of configuration servers (one
// database) that give it its Zerrin server, Tamber agent, message server, IVR,
// ports and AutoLogin agents. A schedule drawn from a seed makes every peer
// misbehave at its times: the configuration server reset, closed, blackholed,
// both away while its history expires, answers nobody asked for and a damaged
// frame; the message server stalled, dropped, restarted, stalled then reset;
// spool files of the network output damaged while it is away (one cut, the
// next deleted); the Tamber agent dropping its connection, turning
// heartbeats off, sending them elsewhere, a mistyped period, a period out of
// range; the Zerrin server away. Live changes come
// in between: options (Log among them), AgentControl values, ports queued
// anew, added, deleted, disabled and enabled, the message server moved.
// Checked throughout: every request ends within a bound, and after each fault
// the library reaches the peer again within a bound. At the end: every record
// written reached the message server or is counted lost, the agent table
// equals the server's ports (no agent of a disabled port Ready), no password
// value in any file, each damaged spool file named in a loss line under what
// happened to it, the request and port tables back to their start; then an
// exit request with calls up and the Zerrin server away reaches state 3.
// Each broken rule names the seed and the fault injected last.
//   KESTOVA_SOAK_CS_SECONDS  length of the load phase (default 30)
//   KESTOVA_SOAK_SEED        seed of the schedule (default: random, printed)
//   KESTOVA_SOAK_BUSY        threads that keep a processor busy meanwhile (default 0)
//   KESTOVA_SOAK_TRACE       any value: the configuration servers' frames on stderr
//   KESTOVA_SOAK_KEEP        any value: the run's folder is kept
//   KESTOVA_SOAK_STEPS       0: the steps are not printed as they run
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/Kestova.h"
#include "csim/messages.h"
#include "csim/simulator.h"
#include "integration/LogToVantrel.h"
#include "kestova/kestova.h"
#include "msim/simulator.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "soak/soak_driver.h"
#include "support/csim_object.h"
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

    // The ports of the IVR with an AutoLogin agent, in service or disabled:
    // DBID to (number, agent, queue, disabled).
    struct PortAgent {
        int number;
        std::string agent, queue;
        bool disabled;
    };
    std::map<uint32_t, PortAgent> agents() {
        return world->with([](csim::Database& db) {
            std::map<uint32_t, PortAgent> out;
            for (const auto& [key, stored] : db.objects) {
                const auto state = stored.rec.num("state");
                if (key.first != 32 || stored.rec.num("IVRDBID") != kIVR || (state != 1 && state != 2))
                    continue;
                auto id = stored.rec.get("userProperties.AutoLogin.AgentId");
                if (!id || id->empty())
                    continue;
                out[key.second] = {static_cast<int>(stored.rec.num("portNumber")), *id,
                                   stored.rec.str("userProperties.AutoLogin.Queue"), state == 2};
            }
            return out;
        });
    }
};

// What the schedule does: faults of the four peers and live changes of the
// configuration. A fault with a hold is undone by its second step.
enum class Kind {
    // configuration server
    CsReset,       // the connected server goes with a reset
    CsClose,       // ... closed
    CsBlackhole,   // ... cut off, its sockets open, until the network heals
    CsExpire,      // both servers go, changes are made, the history expires
    CsUnsolicited, // a protocol answer and a registration answer nobody asked for
    CsDamaged,     // a frame whose attribute runs past its end
    // message server
    MsStall,        // reads nothing for a while
    MsDrop,         // its connections closed
    MsRestart,      // connections refused for a while, then listening again
    MsStallDrop,    // reads nothing, then resets with what it had not read
    MsSpoolDamaged, // away while a burst spools to files, one cut, the next deleted
    // Tamber agent
    TsDrop,          // its connection closed
    TsHeartbeatsOff, // heartbeats off for a while, then on
    TsHeartbeatPort, // heartbeats to another port for a while, then back
    TsMistyped,      // a heartbeat period that is text
    TsPeriodRange,   // a heartbeat period out of range (negative, above a day)
    // Zerrin server
    ZsDrop, // connections refused and dropped for a while
    // live changes
    ChOption,
    ChLog,
    ChAgentControl,
    ChQueue,
    ChPortAdd,
    ChPortDelete,
    ChPortDisable,
    ChPortEnable,
    ChMsgServer,
    Count
};

const char* kindName(Kind k) {
    static const char* const names[] = {"configuration server reset",
                                        "configuration server closed",
                                        "configuration server cut off",
                                        "configuration servers away, history expired",
                                        "configuration server: unrequested answers",
                                        "configuration server: damaged frame",
                                        "message server stalled",
                                        "message server dropped",
                                        "message server restarted",
                                        "message server stalled then reset",
                                        "message server away, spool files damaged",
                                        "Tamber agent dropped",
                                        "Tamber heartbeats off",
                                        "Tamber heartbeat port changed",
                                        "Tamber heartbeat period mistyped",
                                        "Tamber heartbeat period out of range",
                                        "Zerrin server away",
                                        "change: application option",
                                        "change: Log option",
                                        "change: AgentControl value",
                                        "change: port queue",
                                        "change: port added",
                                        "change: port deleted",
                                        "change: port disabled",
                                        "change: port enabled",
                                        "change: message server connection"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Kind::Count));
    return names[static_cast<int>(k)];
}

enum Peer { kCs, kMs, kTs, kZs, kPeers, kNone = kPeers };

Peer peerOf(Kind k) {
    if (k <= Kind::CsDamaged)
        return kCs;
    if (k <= Kind::MsSpoolDamaged)
        return kMs;
    if (k <= Kind::TsPeriodRange)
        return kTs;
    if (k == Kind::ZsDrop)
        return kZs;
    return kNone;
}

bool holds(Kind k) {
    switch (k) {
    case Kind::CsReset:
    case Kind::CsClose:
    case Kind::CsBlackhole:
    case Kind::CsExpire:
    case Kind::MsStall:
    case Kind::MsRestart:
    case Kind::MsSpoolDamaged:
    case Kind::TsHeartbeatsOff:
    case Kind::TsHeartbeatPort:
    case Kind::ZsDrop:
        return true;
    default:
        return false;
    }
}

struct Step {
    int atMs; // from the start of the load
    Kind kind;
    int holdMs;    // a fault with a hold is undone this long after it was made
    unsigned pick; // which port, which value
    bool undo = false;
};

// The schedule of a seed: every kind in turn, in an order shuffled anew for
// each round, a step every 0.3 to 1 s, a fault of a peer planned once its
// last one is over (hold and 1.5 s more).
std::vector<Step> schedule(unsigned seed, int loadMs) {
    std::mt19937 rng(seed);
    std::vector<Step> out;
    int freeAt[kPeers] = {};
    std::vector<Kind> deck;
    for (int t = 1000; t < loadMs - 4000; t += 300 + static_cast<int>(rng() % 700)) {
        if (deck.empty()) {
            for (int k = 0; k < static_cast<int>(Kind::Count); ++k)
                deck.push_back(static_cast<Kind>(k));
            std::shuffle(deck.begin(), deck.end(), rng);
        }
        auto it = std::find_if(deck.begin(), deck.end(), [&](Kind k) {
            const Peer p = peerOf(k);
            return p == kNone || freeAt[p] <= t;
        });
        if (it == deck.end())
            continue;
        const Kind k = *it;
        deck.erase(it);
        const int hold = holds(k) ? 700 + static_cast<int>(rng() % 1300) : 0;
        out.push_back({t, k, hold, static_cast<unsigned>(rng())});
        if (const Peer p = peerOf(k); p != kNone)
            freeAt[p] = t + hold + 1500;
    }
    return out;
}

// The live changes and the values they left.
class Changes {
public:
    explicit Changes(Database& db) : db_(db) {}

    // The server that sends the notification (notifications reach both
    // servers' subscribers; a dropped one still applies them to the database).
    csim::Simulator& s() { return db_.a; }

    void option() {
        printHB = printHB == "yes" ? "no" : "yes";
        s().objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kDriverApp)},
                                    {"changedOptions.log_content.log_print_hb", printHB}}));
    }
    void log() {
        logFile = logFile == "soakcs_all" ? "soakcs_all2" : "soakcs_all";
        s().objectChanged(delta(
            9, {{"deltaApplication.DBID", std::to_string(kDriverApp)}, {"changedOptions.Log.all", logFile}}));
    }
    void agentControl(unsigned pick) {
        // A delta giving a field its present value clears it: always another.
        std::string v = std::to_string(30 + pick % 30);
        retryTimeout = v == retryTimeout ? v + "1" : v;
        s().objectChanged(
            delta(33, {{"deltaIVR.DBID", std::to_string(kIVR)},
                       {"changedUserProperties.AgentControl.DriverRetryTimeout", retryTimeout}}));
    }
    void queue(unsigned pick) {
        const int i = static_cast<int>(pick % kPorts);
        detail = " DBID " + std::to_string(kFirstPort + i);
        s().objectChanged(
            delta(32, {{"deltaIVRPort.DBID", std::to_string(kFirstPort + i)},
                       {"changedUserProperties.AutoLogin.Queue", "q" + std::to_string(++queues_)}}));
    }
    bool add() {
        if (added_.size() >= static_cast<size_t>(kSpareDNs))
            return false;
        int spare = 0;
        while (usedSpare_.count(spare))
            ++spare;
        usedSpare_.insert(spare);
        const uint32_t dbid = kFirstPort + kPorts + static_cast<uint32_t>(nextAdded_++);
        added_.push_back({dbid, spare});
        detail = " DBID " + std::to_string(dbid);
        s().objectAdded(portObject(dbid, kPorts + 1 + spare, kFirstDN + kPorts + spare));
        return true;
    }
    bool remove() {
        if (added_.empty())
            return false;
        s().objectDeleted(32, added_.front().first);
        detail = " DBID " + std::to_string(added_.front().first);
        usedSpare_.erase(added_.front().second);
        added_.erase(added_.begin());
        return true;
    }
    void disable(unsigned pick) {
        uint32_t dbid = kFirstPort + pick % kPorts;
        while (disabled_.count(dbid))
            dbid = kFirstPort + (dbid - kFirstPort + 1) % kPorts;
        disabled_.insert(dbid);
        portState(dbid, 2);
    }
    bool enable(unsigned pick) {
        if (disabled_.empty())
            return false;
        auto it = disabled_.begin();
        std::advance(it, pick % disabled_.size());
        const uint32_t dbid = *it;
        disabled_.erase(it);
        portState(dbid, 1);
        return true;
    }
    // The message server's application moved between the simulator's two
    // listeners.
    void msgServer(uint16_t port) {
        s().objectChanged(delta(9, {{"deltaApplication.DBID", std::to_string(kMsgServer)},
                                    {"deltaApplication.serverInfo.port", std::to_string(port)}}));
    }

    std::string printHB = "no", retryTimeout = "45", logFile = "soakcs_all";
    std::string detail; // what the last change named (" DBID n")

private:
    void portState(uint32_t dbid, int state) {
        detail = " DBID " + std::to_string(dbid);
        s().objectChanged(delta(32, {{"deltaIVRPort.DBID", std::to_string(dbid)},
                                     {"deltaIVRPort.state", std::to_string(state)}}));
    }

    Database& db_;
    int queues_ = 0;
    int nextAdded_ = 0;
    std::vector<std::pair<uint32_t, int>> added_; // DBID, spare DN index
    std::set<int> usedSpare_;
    std::set<uint32_t> disabled_;
};

std::pair<int, int> tableSizes() {
    std::lock_guard<LibraryMutex> g(csThread);
    return {rqIDList.getSize(), portList.getSize()};
}

// The registered connection's server: 0 (S0), 1 (S1) or -1 for none.
int connectedServer(Database& db) {
    for (int s = 0; s < 2; ++s)
        for (const auto& c : (s == 0 ? db.a : db.b).connections())
            if (c.open && c.registered)
                return s;
    return -1;
}

// The library counts itself connected to a configuration server and one of
// them holds its registered connection.
bool csReached(Database& db) {
    {
        std::lock_guard<LibraryMutex> g(csThread);
        if (!kestova.isCfgServerConnected())
            return false;
    }
    return connectedServer(db) >= 0;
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

// The peers of the run and what the schedule did to them.
struct Peers {
    zsim::Simulator& zerrin;
    zsim::ListenerId zl;
    tsim::Agent& tamber;
    tsim::Agent& sink; // the other heartbeat port
    msim::Simulator& messages;
    msim::ListenerId ml, ml2;
    Database& db;
};

// The registered Tamber connection (the newest open one), 0 for none.
tsim::ConnId tamberConn(tsim::Agent& t) {
    tsim::ConnId c = 0;
    for (const tsim::ConnInfo& i : t.connections())
        if (i.open && i.application && i.registrations > 0)
            c = i.id;
    return c;
}

int newestMsgConn(msim::Simulator& m, bool registeredOnly) {
    int c = 0;
    for (const msim::ConnInfo& i : m.connections())
        if (i.open && (!registeredOnly || i.answers > 0))
            c = std::max(c, i.id);
    return c;
}

bool zerrinLoggedIn(zsim::Simulator& z, zsim::ListenerId l) {
    for (const zsim::ConnInfo& i : z.connections())
        if (i.open && i.listener == l && i.loggedIn)
            return true;
    return false;
}

uint64_t heartbeatSeq(tsim::Agent& a) {
    return a.nextHeartbeatSeq();
}

// The files of the folder, each read whole.
std::map<std::string, std::string> filesOf(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            std::ifstream f(e.path(), std::ios::binary);
            out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
        }
    return out;
}

// What the file outputs wrote: the records (a line that begins with a time
// stamp and a level) and the network output's loss lines, summed.
struct FileRecords {
    long records = 0, lost = 0;
    std::multiset<std::pair<int, std::string>> seen; // id and text
};
FileRecords fileRecords(const std::map<std::string, std::string>& files) {
    // The levels the network output takes (standard and alarm).
    static const std::regex head(R"(^\d\d:\d\d:\d\d\.\d\d\d (Std|Alr) (\d{5}) (.*)$)");
    static const std::regex loss(R"((\d+) records of the network output were lost: )");
    // A record may stand in two files (the start-up file and the one after
    // it): each line is taken once, its time to the millisecond telling
    // records apart.
    std::set<std::string> lines;
    for (const auto& [name, text] : files) {
        if (name.rfind("soakcs_all", 0) != 0)
            continue;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.insert(line);
    }
    FileRecords r;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, head))
            continue;
        ++r.records;
        r.seen.insert({std::stoi(m[2]), m[3]});
        if (std::smatch l; std::regex_search(line, l, loss))
            r.lost += std::stol(l[1]);
    }
    return r;
}

// Each fault's peer must be reached again within a bound once it is back.
struct Watch {
    std::string what;
    Kind kind;
    Steady::time_point since;
    std::function<bool()> ok;
};

class Schedule {
public:
    Schedule(Peers& p, Changes& ch, Tally& tally, unsigned seed)
        : p_(p), ch_(ch), tally_(tally), seed_(seed) {}

    static constexpr auto kReconnectBound = 60s;

    // Runs the step, a fault or a change, or its second half.
    void apply(const Step& s) {
        const std::string name = kindName(s.kind);
        last_ = std::string(s.undo ? "end of " : "") + name;
        tally_.setContext("seed " + std::to_string(seed_) + ", after " + last_);
        if (!s.undo)
            tally_.add("injected: " + name);
        ch_.detail.clear();
        switch (s.kind) {
        case Kind::CsReset:
        case Kind::CsClose:
        case Kind::CsBlackhole:
            if (!s.undo) {
                const int srv = connectedServer(p_.db);
                if (srv < 0) {
                    tally_.add("injected: " + name + " (none connected, skipped)");
                    csDropped_ = nullptr;
                    break;
                }
                csDropped_ = srv == 0 ? &p_.db.a : &p_.db.b;
                csDropped_->drop(s.kind == Kind::CsReset   ? csim::DropMode::Reset
                                 : s.kind == Kind::CsClose ? csim::DropMode::Close
                                                           : csim::DropMode::Partition);
                if (s.kind != Kind::CsBlackhole)
                    ++hardOutages;
            } else if (csDropped_) {
                csDropped_->restore();
                csDropped_ = nullptr;
                watch(s.kind, [this] { return csReached(p_.db); });
            }
            break;
        case Kind::CsExpire:
            if (!s.undo) {
                p_.db.a.drop(csim::DropMode::Reset);
                p_.db.b.drop(csim::DropMode::Reset);
                ++hardOutages;
                // Made while no server is reachable, then lost with the history.
                ch_.queue(s.pick);
                ch_.option();
                ch_.agentControl(s.pick >> 8);
                ch_.add();
                p_.db.world->with([](csim::Database& d) { d.expireHistory(); });
            } else {
                p_.db.a.restore();
                p_.db.b.restore();
                watch(s.kind, [this] { return csReached(p_.db); });
            }
            break;
        case Kind::CsUnsolicited:
        case Kind::CsDamaged: {
            csim::Simulator* srv = nullptr;
            csim::ConnId conn = 0;
            for (csim::Simulator* x : {&p_.db.a, &p_.db.b})
                for (const auto& c : x->connections())
                    if (c.open && c.registered)
                        srv = x, conn = c.id;
            if (!srv) {
                tally_.add("injected: " + name + " (none connected, skipped)");
                break;
            }
            if (s.kind == Kind::CsUnsolicited) {
                srv->push(conn, csim::Reply(50).i(2, 9999).i(0, 0).text(1, "CfgProtocol 5.1.3.00").message());
                srv->push(conn, csim::Reply(19)
                                    .i(22, 4242)
                                    .text(1, csim::protocolText(300))
                                    .text(41, csim::protocolText(300))
                                    .i(34, 1)
                                    .i(35, 0)
                                    .message());
            } else {
                // An object answer to no request, its text running past the end.
                csim::Message m = csim::Reply(73).i(2, 0x7000 + static_cast<int>(s.pick % 1000)).message();
                csim::Attr a;
                a.id = 1;
                a.type = 's';
                a.data = "damaged";
                a.overrun = 20;
                m.attrs.push_back(a);
                srv->push(conn, m);
            }
            // The library stays registered on that connection.
            watch(s.kind, [this] { return csReached(p_.db); });
            break;
        }
        case Kind::MsStall:
            for (auto l : {p_.ml, p_.ml2})
                p_.messages.setReading(l, s.undo);
            if (s.undo)
                watch(s.kind, [this] { return newestMsgConn(p_.messages, true) > 0; });
            break;
        case Kind::MsDrop: {
            const int before = newestMsgConn(p_.messages, false);
            for (auto l : {p_.ml, p_.ml2})
                p_.messages.dropAll(l);
            watch(s.kind, [this, before] { return newestMsgConn(p_.messages, true) > before; });
            break;
        }
        case Kind::MsRestart:
            if (!s.undo) {
                msBefore_ = newestMsgConn(p_.messages, false);
                for (auto l : {p_.ml, p_.ml2}) {
                    p_.messages.stopListener(l);
                    p_.messages.dropAll(l);
                }
            } else {
                for (auto l : {p_.ml, p_.ml2})
                    p_.messages.startListener(l);
                const int before = msBefore_;
                watch(s.kind, [this, before] { return newestMsgConn(p_.messages, true) > before; });
            }
            break;
        case Kind::MsStallDrop: {
            // The connection stops reading after its next record and is
            // reset a second later: reached again once a new connection
            // registered (or while the stall has not begun).
            uint64_t n = 0;
            int conn = 0;
            for (const msim::ConnInfo& i : p_.messages.connections())
                if (i.open && i.id > conn)
                    conn = i.id, n = i.records;
            for (auto l : {p_.ml, p_.ml2})
                p_.messages.stallThenDrop(l, n + 1, 1000ms);
            watch(s.kind, [this, conn, n] {
                if (newestMsgConn(p_.messages, true) > conn)
                    return true;
                auto c = p_.messages.connection(conn);
                return c && c->open && c->records <= n;
            });
            break;
        }
        case Kind::MsSpoolDamaged:
            if (!s.undo) {
                msBefore_ = newestMsgConn(p_.messages, false);
                for (auto l : {p_.ml, p_.ml2}) {
                    p_.messages.stopListener(l);
                    p_.messages.dropAll(l);
                }
                if (!damageSpool())
                    tally_.add("injected: " + name + " (fewer than two spool files, nothing damaged)");
            } else {
                for (auto l : {p_.ml, p_.ml2})
                    p_.messages.startListener(l);
                const int before = msBefore_;
                watch(s.kind, [this, before] { return newestMsgConn(p_.messages, true) > before; });
            }
            break;
        case Kind::TsDrop: {
            const tsim::ConnId c = tamberConn(p_.tamber);
            if (c == 0) {
                tally_.add("injected: " + name + " (none connected, skipped)");
                break;
            }
            p_.tamber.drop(c);
            // Registered again, told to beat again, and beating.
            watch(s.kind, [this, c, told = false, from = uint64_t{0}]() mutable {
                const tsim::ConnId n = tamberConn(p_.tamber);
                if (n == 0 || n == c)
                    return false;
                if (!told) {
                    from = heartbeatSeq(p_.tamber);
                    p_.tamber.initHeartbeats(n, 1);
                    told = true;
                }
                return heartbeatSeq(p_.tamber) > from;
            });
            break;
        }
        case Kind::TsHeartbeatsOff:
        case Kind::TsHeartbeatPort:
        case Kind::TsMistyped:
        case Kind::TsPeriodRange: {
            const tsim::ConnId c = tamberConn(p_.tamber);
            if (c == 0) {
                tally_.add("injected: " + name + " (none connected, skipped)");
                break;
            }
            static const int32_t kOutOfRange[] = {-1, INT32_MIN, INT32_MAX, 86401};
            if (s.kind == Kind::TsMistyped)
                p_.tamber.mistyped(c, tsim::mid::InitHeartbeats, tsim::aid::HeartbeatPeriod);
            else if (s.kind == Kind::TsPeriodRange)
                p_.tamber.initHeartbeats(c, kOutOfRange[s.pick % 4]);
            else if (s.undo)
                p_.tamber.initHeartbeats(c, 1);
            else if (s.kind == Kind::TsHeartbeatsOff)
                p_.tamber.initHeartbeats(c, 0);
            else
                p_.tamber.initHeartbeats(c, 1, p_.sink.heartbeatPort());
            if (s.kind == Kind::TsHeartbeatPort && !s.undo) {
                const uint64_t from = heartbeatSeq(p_.sink);
                watch(s.kind, [this, from] { return heartbeatSeq(p_.sink) > from; });
            } else if (s.undo || s.kind == Kind::TsMistyped || s.kind == Kind::TsPeriodRange) {
                // Beats arrive at the agent's own port (after a mistyped
                // period or one out of range, as before it).
                const uint64_t from = heartbeatSeq(p_.tamber);
                watch(s.kind, [this, from] { return heartbeatSeq(p_.tamber) > from + 1; });
            }
            break;
        }
        case Kind::ZsDrop:
            if (!s.undo) {
                p_.zerrin.stopListener(p_.zl);
                p_.zerrin.dropAll(p_.zl);
            } else {
                p_.zerrin.startListener(p_.zl);
                watch(s.kind, [this] { return zerrinLoggedIn(p_.zerrin, p_.zl); });
            }
            break;
        case Kind::ChOption:
            ch_.option();
            break;
        case Kind::ChLog:
            ch_.log();
            break;
        case Kind::ChAgentControl:
            ch_.agentControl(s.pick);
            break;
        case Kind::ChQueue:
            ch_.queue(s.pick);
            break;
        case Kind::ChPortAdd:
            if (!ch_.add())
                tally_.add("injected: " + name + " (no spare DN, skipped)");
            break;
        case Kind::ChPortDelete:
            if (!ch_.remove())
                tally_.add("injected: " + name + " (none added, skipped)");
            break;
        case Kind::ChPortDisable:
            ch_.disable(s.pick);
            break;
        case Kind::ChPortEnable:
            if (!ch_.enable(s.pick))
                tally_.add("injected: " + name + " (none disabled, skipped)");
            break;
        case Kind::ChMsgServer:
            msOnSecond_ = !msOnSecond_;
            ch_.msgServer(p_.messages.port(msOnSecond_ ? p_.ml2 : p_.ml));
            break;
        case Kind::Count:
            break;
        }
        if (verbose_)
            printf("  %6.1fs %s%s%s\n", std::chrono::duration<double>(Steady::now() - begin_).count(),
                   s.undo ? "end of " : "", name.c_str(), ch_.detail.c_str());
    }

    // Checks the watches; true while one of the peer is still waited for.
    bool busy(Peer peer) {
        check();
        for (const Watch& w : watches_)
            if (peerOf(w.kind) == peer)
                return true;
        return false;
    }

    void check() {
        const auto now = Steady::now();
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (it->ok()) {
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->since);
                tally_.add("reached again: " + std::string(kindName(it->kind)));
                longest_ = std::max(longest_, took);
                if (took == longest_)
                    longestWhat_ = kindName(it->kind);
                it = watches_.erase(it);
            } else if (now - it->since > kReconnectBound) {
                tally_.fault("not reached again " + std::to_string(kReconnectBound.count()) + " s after: " +
                             it->what + " (heartbeats " + std::to_string(heartbeatSeq(p_.tamber) - 1) +
                             " at the agent, " + std::to_string(heartbeatSeq(p_.sink) - 1) + " elsewhere)");
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Waits, servicing the library, until no watch is left (each has its bound).
    void settle() {
        while (!watches_.empty()) {
            check();
            ksWatch(50);
        }
    }

    // The spool files damaged, each with what its loss line must say of it.
    std::vector<std::pair<std::string, std::string>> damaged;

    std::chrono::milliseconds longest() const { return longest_; }
    const std::string& longestWhat() const { return longestWhat_; }
    const std::string& last() const { return last_; }
    int hardOutages = 0; // configuration-server losses the library must see

private:
    // With the message server away, a burst of records goes past the
    // network output's ring into its spool files; of the two oldest files
    // the first is cut in half and the second deleted. False when there were
    // not two.
    bool damageSpool() {
        // The output sees its connection go before the burst.
        std::this_thread::sleep_for(100ms);
        static LOG_MESSAGE_ENTRY burst[] = {
            {LOG_LEVEL_STANDARD, 7001, LOG_CATEGORY_APP, "soak spooled %d", 7001}};
        logLoadMessages(ptrLogServer, burst, 1);
        for (int i = 0; i < 3600; ++i)
            logMessage(ptrLogServer, 7001, spooled_++);
        // The files of the current output: the newest prefix, numbered.
        std::map<std::string, std::map<long, std::string>> files;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path())) {
            const std::string n = e.path().filename().string();
            const size_t dash = n.rfind('-');
            if (n.rfind("lognet-", 0) != 0 || dash == std::string::npos || n.size() < 5 ||
                n.compare(n.size() - 4, 4, ".qsp") != 0)
                continue;
            files[n.substr(0, dash)][std::atol(n.c_str() + dash + 1)] = n;
        }
        for (const auto& [prefix, numbered] : files) {
            if (numbered.size() < 2)
                continue;
            auto it = numbered.begin();
            const std::string cut = it->second, gone = std::next(it)->second;
            std::error_code ec;
            const auto size = std::filesystem::file_size(cut, ec);
            if (!ec && truncate(cut.c_str(), static_cast<off_t>(size / 2)) == 0)
                damaged.push_back({cut, "was cut"});
            if (unlink(gone.c_str()) == 0)
                damaged.push_back({gone, "is missing"});
            return true;
        }
        return false;
    }

    void watch(Kind k, std::function<bool()> ok) {
        watches_.push_back({std::string(kindName(k)) + " (seed " + std::to_string(seed_) + ")", k,
                            Steady::now(), std::move(ok)});
    }

    const Steady::time_point begin_ = Steady::now();
    const bool verbose_ = envInt("KESTOVA_SOAK_STEPS", 1) != 0;
    Peers& p_;
    Changes& ch_;
    Tally& tally_;
    const unsigned seed_;
    csim::Simulator* csDropped_ = nullptr;
    int msBefore_ = 0;
    int spooled_ = 0;
    bool msOnSecond_ = false;
    std::vector<Watch> watches_;
    std::chrono::milliseconds longest_{0};
    std::string longestWhat_;
    std::string last_ = "start";
};

} // namespace

TEST(SoakConfigServer, EveryRequestEndsWhileEveryPeerMisbehaves) {
    const int seconds = envInt("KESTOVA_SOAK_CS_SECONDS", 30);
    const unsigned seed =
        static_cast<unsigned>(envInt("KESTOVA_SOAK_SEED", static_cast<int>(std::random_device{}() >> 1)));
    printf("soak (configuration server): %d s, seed %u (KESTOVA_SOAK_SEED repeats it)\n", seconds, seed);
    const std::vector<Step> steps = schedule(seed, seconds * 1000);
    {
        std::map<std::string, int> planned;
        for (const Step& s : steps)
            planned[kindName(s.kind)]++;
        printf("  %zu steps planned:", steps.size());
        for (const auto& [k, n] : planned)
            printf(" %s %d;", k.c_str(), n);
        printf("\n");
    }

    char dirName[] = "soakcs_XXXXXX";
    ASSERT_NE(mkdtemp(dirName), nullptr);
    const std::filesystem::path dir = std::filesystem::absolute(dirName);
    ASSERT_EQ(chdir(dirName), 0);
    std::ofstream("kestova.ini") << "log_file_name=soakcs\ntime_recon_zr=200\n";
    // The key the client and the simulators cipher passwords with.
    setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);

    zsim::Simulator zerrin;
    zsim::ListenerId zl = zerrin.addListener();
    zerrin.setRecordLimit(256);
    zerrin.setCallEvents("NewCall", {"Established"});
    zerrin.start();
    tsim::Agent tamber, sink;
    tamber.start();
    sink.start();
    msim::Simulator messages;
    msim::ListenerId ml = messages.addListener();
    msim::ListenerId ml2 = messages.addListener();
    messages.setRecordLimit(20000);
    messages.start();
    Database db(zerrin.hostPort(zl), tamber.port(), messages.port(ml));
    Peers peers{zerrin, zl, tamber, sink, messages, ml, ml2, db};

    ASSERT_EQ(ksInitiate("ivr1"), 1);
    ASSERT_EQ(ksConnectionOpenConfigServer80("127.0.0.1", static_cast<SOCKET_PORT>(db.a.port()), 0,
                                             "127.0.0.1", static_cast<SOCKET_PORT>(db.b.port()), "app",
                                             20000),
              1);
    ksSetTimeout(kReplyTimeoutMs);
    const auto start = tableSizes();
    ASSERT_EQ(connectedServer(db), 0);
    ASSERT_EQ(primaryPort(), std::to_string(db.a.port()));
    // The agent registers and is told to beat each second.
    for (auto until = Steady::now() + 30s; Steady::now() < until && tamberConn(tamber) == 0;)
        ksWatch(50);
    ASSERT_NE(tamberConn(tamber), 0) << "no registration at the Tamber agent";
    tamber.initHeartbeats(tamberConn(tamber), 1);

    std::atomic<bool> loadOver{false};
    std::vector<std::thread> busy;
    for (int i = envInt("KESTOVA_SOAK_BUSY", 0); i > 0; --i)
        busy.emplace_back([&loadOver] {
            while (!loadOver.load(std::memory_order_relaxed)) {
            }
        });

    Tally tally;
    tally.setContext("seed " + std::to_string(seed) + ", after start");
    const auto begin = Steady::now();
    const auto end = begin + std::chrono::seconds(seconds);
    std::vector<Driver> drivers;
    for (int t = 0; t < kThreads; ++t) {
        drivers.emplace_back(1 + t, kPorts + 1, kThreads, 0, "c", tally);
        drivers.back().setRequestBound(30s);
    }
    std::vector<std::thread> threads;
    for (Driver& d : drivers)
        threads.emplace_back([&d, end] { d.run(end); });

    // The schedule, step by step. A fault whose peer is still away or not
    // reached again after its last fault waits (the steps after it go on);
    // a fault with a hold is undone once its hold has passed.
    Changes changes(db);
    Schedule run(peers, changes, tally, seed);
    std::vector<Step> waiting;
    std::vector<std::pair<Steady::time_point, Step>> undos;
    size_t next = 0, applied = 0;
    int lastServer = -2;
    auto peerBusy = [&](Peer p) {
        for (const auto& u : undos)
            if (peerOf(u.second.kind) == p)
                return true;
        return run.busy(p);
    };
    while (Steady::now() < end) {
        for (; next < steps.size() && Steady::now() >= begin + std::chrono::milliseconds(steps[next].atMs);
             ++next)
            waiting.push_back(steps[next]);
        // An undo waits for what its fault still waits for (the heartbeats
        // sent to the other port).
        for (auto it = undos.begin(); it != undos.end();)
            if (Steady::now() >= it->first && !run.busy(peerOf(it->second.kind))) {
                run.apply(it->second);
                it = undos.erase(it);
            } else {
                ++it;
            }
        for (auto it = waiting.begin(); it != waiting.end();) {
            const Peer peer = peerOf(it->kind);
            if (peer != kNone && peerBusy(peer)) {
                ++it;
                continue;
            }
            run.apply(*it);
            ++applied;
            if (it->holdMs > 0) {
                Step u = *it;
                u.undo = true;
                undos.push_back({Steady::now() + std::chrono::milliseconds(it->holdMs), u});
            }
            it = waiting.erase(it);
        }
        run.check();
        if (int now = connectedServer(db); now != lastServer) {
            printf("  %llds: connected to %d (after %s)\n",
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::seconds>(Steady::now() - begin).count()),
                   now, run.last().c_str());
            lastServer = now;
        }
        std::this_thread::sleep_for(20ms);
    }
    // A fault still held is undone now, once what it waits for is reached
    // (as above: a port change undone before a heartbeat reached the other
    // port would leave its watch unreachable). A watch that fails ends the
    // wait with it.
    for (const auto& u : undos) {
        while (run.busy(peerOf(u.second.kind)))
            std::this_thread::sleep_for(20ms);
        run.apply(u.second);
    }
    printf("  %zu of %zu steps run\n", applied, steps.size());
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
    tally.setContext("seed " + std::to_string(seed) + ", after the load, last fault " + run.last());

    // Every peer is reached again, the configuration server too.
    run.settle();
    for (auto until = Steady::now() + 30s; Steady::now() < until && !csReached(db);)
        ksWatch(50);
    const auto expected = db.agents();
    auto agentsMatch = [&](std::string* why) {
        std::lock_guard<LibraryMutex> g(csThread);
        for (const auto& [dbid, want] : expected) {
            // The login data the agent logs in with next (a logged-in agent
            // keeps its old queue until it is logged out).
            Agent* a = agentList.getAgentWithDBID(dbid);
            if (!a || a->getPort() != static_cast<ksPORT>(want.number) || want.agent != a->getNextAgentID() ||
                want.queue != a->getNextQueue() || a->isDisabled() != want.disabled) {
                if (why)
                    *why = "port DBID " + std::to_string(dbid) + " (" + std::to_string(want.number) + ", " +
                           want.agent + ", " + want.queue + (want.disabled ? ", disabled" : "") + ") is " +
                           (a ? std::to_string(a->getPort()) + ", " + a->getNextAgentID() + ", " +
                                    a->getNextQueue() + (a->isDisabled() ? ", disabled" : "")
                              : std::string("missing"));
                return false;
            }
        }
        if (agentList.getSize() != static_cast<int>(expected.size())) {
            if (why)
                *why = "agent table holds " + std::to_string(agentList.getSize()) + ", the server " +
                       std::to_string(expected.size());
            return false;
        }
        for (const auto& [dbid, want] : expected) {
            Agent* a = agentList.getAgentWithDBID(dbid);
            // No agent of a port out of service takes calls.
            if (want.disabled && a->getCurrentState() == Agent::Ready) {
                if (why)
                    *why = "agent " + want.agent + " of a disabled port is Ready";
                return false;
            }
            // Every other AutoLogin agent is as configured on the Zerrin server.
            if (!want.disabled && !a->isInConfiguredState()) {
                if (why)
                    *why = "agent " + want.agent + " is " + a->getCurrentStateString() + ", configured " +
                           a->getConfiguredStateString();
                return false;
            }
        }
        return true;
    };
    for (auto until = Steady::now() + 20s; Steady::now() < until && !agentsMatch(nullptr);)
        ksWatch(50);
    // The agents' own requests (log-ins, queries) end as well.
    for (auto until = Steady::now() + 20s; Steady::now() < until && tableSizes().first != start.first;)
        ksWatch(50);
    const auto finish = tableSizes();

    // Every record the file output wrote reached the message server or is
    // counted in a loss line (the network output takes the same records).
    // What the server itself threw away unread (a drop while it read
    // nothing) had left the library: the server counts those.
    auto delivered = [&] { return static_cast<long>(messages.recordCount() + messages.discardedRecords()); };
    FileRecords produced;
    for (auto until = Steady::now() + 30s; Steady::now() < until;) {
        produced = fileRecords(filesOf(dir));
        if (delivered() + produced.lost >= produced.records)
            break;
        ksWatch(100);
    }
    // The configuration-server connection's records as the library wrote them.
    int unable = 0, connected = 0;
    for (const auto& [id, text] : produced.seen)
        if (text.find("Configuration Server 'confserv'") != std::string::npos) {
            unable += id == 4502;
            connected += id == 4503;
        }

    for (const auto& [what, n] : tally.counts)
        printf("  %-60s %ld\n", what.c_str(), n);
    printf("  configuration-server losses %d, 4502 %d, 4503 %d\n", run.hardOutages, unable, connected);
    printf("  records: written %ld, delivered %ld, counted lost %ld, discarded by the server %llu\n",
           produced.records, static_cast<long>(messages.recordCount()), produced.lost,
           static_cast<unsigned long long>(messages.discardedRecords()));
    printf("  longest time to reach a peer again: %lld ms (%s)\n",
           static_cast<long long>(run.longest().count()), run.longestWhat().c_str());
    printf("  request table %d -> %d, port table %d -> %d, agents %zu\n", start.first, finish.first,
           start.second, finish.second, expected.size());

    const std::string ctx = "seed " + std::to_string(seed) + ", last fault " + run.last();
    std::string faults;
    for (const std::string& f : tally.faults)
        faults += "\n  " + f;
    EXPECT_TRUE(tally.faults.empty()) << faults;
    EXPECT_GT(tally.counts["answered"], 0) << "no request was answered at all, " << ctx;
    EXPECT_EQ(finish.first, start.first) << "requests left in the table, " << ctx;
    EXPECT_LE(finish.second, kPorts + kSpareDNs) << "port records beyond the ports used, " << ctx;
    std::string why;
    EXPECT_TRUE(agentsMatch(&why)) << why << ", " << ctx;
    {
        // The last option and AgentControl values, whether they came while
        // connected, in the history replayed after an outage or read again
        // after it expired.
        std::lock_guard<LibraryMutex> g(csThread);
        EXPECT_STREQ(cfg.getLogPrintHB(), changes.printHB == "yes" ? "true" : "false") << ctx;
        EXPECT_STREQ(cfg.getRetryTimeout(), changes.retryTimeout.c_str()) << ctx;
    }
    EXPECT_GE(delivered() + produced.lost, produced.records)
        << "records neither delivered nor counted lost, " << ctx;
    if (delivered() + produced.lost < produced.records) {
        auto missing = produced.seen;
        for (const msim::LogEntry& e : messages.records())
            if (auto it = missing.find({e.rec.id, e.rec.text}); it != missing.end())
                missing.erase(it);
        for (const auto& [id, text] : missing)
            printf("  not delivered: %d %s\n", id, text.c_str());
        for (const msim::LogEntry& e : messages.records())
            printf("  delivered: conn %d %d %s\n", e.conn, e.rec.id, e.rec.text.c_str());
        printf("  record errors %llu\n", static_cast<unsigned long long>(messages.recordErrors()));
    }
    // The integration's primary is the server it is connected to.
    const int server = connectedServer(db);
    EXPECT_GE(server, 0) << "not connected to a configuration server at the end, " << ctx;
    if (server >= 0) {
        EXPECT_EQ(primaryPort(), std::to_string(server == 0 ? db.a.port() : db.b.port())) << ctx;
    }
    EXPECT_EQ(openConnections(db), 1) << "connections to the configuration servers left open, " << ctx;
    // Each loss the library saw gives one "cannot connect", each connection
    // one "connected" (outages that follow each other before the library
    // looks again are one loss to it; a short cut-off may be none).
    EXPECT_EQ(connected, unable + 1) << ctx;
    if (run.hardOutages > 0) {
        EXPECT_GT(unable, 0) << ctx;
    }
    // Each damaged spool file is named in a loss line under what happened to it.
    {
        std::string lossLines;
        for (const auto& [name, text] : filesOf(dir))
            if (name.rfind("soakcs_all", 0) == 0) {
                std::istringstream in(text);
                for (std::string line; std::getline(in, line);)
                    if (line.find(" records of the network output were lost: ") != std::string::npos)
                        lossLines += line + "\n";
            }
        for (const auto& [file, what] : run.damaged)
            EXPECT_NE(lossLines.find("lost: the spool file '" + file + "' " + what), std::string::npos)
                << file << " " << what << ", " << ctx << "\n"
                << lossLines;
    }
    // No password value in any file the library wrote.
    static const std::regex password(R"(pw\d+)");
    for (const auto& [name, text] : filesOf(dir)) {
        std::smatch m;
        EXPECT_FALSE(std::regex_search(text, m, password))
            << "'" << m.str() << "' in " << name << ", " << ctx;
    }

    // An exit request from the Tamber agent with calls up and the Zerrin
    // server away: the driver ends its calls, which the library releases
    // locally, and the processing state reaches 3.
    std::vector<ksPORT> up;
    for (ksPORT p = 1; p <= 4; ++p)
        if (ksSRqNoteCallStart(0, p, ("exit" + std::to_string(p)).c_str(), "5551000", "5552000", "") != 0)
            up.push_back(p);
    for (auto until = Steady::now() + 20s; Steady::now() < until;) {
        bool all = true;
        for (ksPORT p : up)
            all = all && ksGetCallStatus(p) == soak::kEstablished;
        if (all)
            break;
        ksWatch(50);
    }
    zerrin.stopListener(zl);
    zerrin.dropAll(zl);
    const tsim::ConnId tc = tamberConn(tamber);
    ASSERT_NE(tc, 0) << "no Tamber connection for the exit request, " << ctx;
    tamber.runMode(tc, 2, 61);
    bool ended = false;
    for (auto until = Steady::now() + 60s; Steady::now() < until && ksGetProcessingState() != 3;) {
        if (!ended && ksGetProcessingState() >= 1) {
            for (ksPORT p : up)
                ksSRqNoteCallEnd(0, p);
            ended = true;
        }
        ksWatch(50);
    }
    EXPECT_EQ(ksGetProcessingState(), 3)
        << "the exit did not end, " << up.size() << " calls were up, " << ctx;

    if (!HasFailure() && !getenv("KESTOVA_SOAK_KEEP")) {
        ASSERT_EQ(chdir(".."), 0);
        std::filesystem::remove_all(dir);
    } else {
        printf("  files kept in %s\n", dir.c_str());
    }
}
