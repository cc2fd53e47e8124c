// The peers of a configuration-server-mode driver, in the scenario's child
// process: two configuration servers (primary S0 naming its backup S1) over
// one database, a Zerrin server, a Tamber agent and a message server, all on
// loopback with kernel-picked ports. The database is written from a template
// with the other peers' ports: the Zerrin list in the application's
// "zerrin_interface" options, the agent's port on the host, the message
// server among the application's connections.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/scenario.h"
#include "csim/simulator.h"
#include "kestova/kestova.h"
#include "msim/simulator.h"
#include "tsim/agent.h"
#include "zsim/messages.h"
#include "zsim/simulator.h"
#include "support/ports.h"

namespace e2ecs {

using namespace std::chrono_literals;
using e2e::check;

// Bounds of every wait: generous, since the 32-bit build runs under emulation.
constexpr auto kWait = std::chrono::milliseconds(10000);
constexpr int kWaitMs = 10000;
constexpr ULONG kOpenMs = 10000;

// The DBIDs of the database.
enum : int {
    kPrimaryApp = 1,
    kBackupApp = 2,
    kSwitch1 = 3,
    kSwitch2 = 4,
    kIvr = 5,
    kDriverApp = 9,
    kHost = 20,
    kMsgServer = 30,
};

// The "kestova.ini" of every scenario: the library's own log in a file of the
// directory, short reconnection timers, a short Tamber budget.
// A line of extra takes the place of the default of the same key.
inline e2e::IniLines ini(std::vector<std::string> extra = {}) {
    e2e::IniLines lines;
    for (const char* def : {"log_file_name=kestova_own", "log_print_level=debug", "time_recon_zr=200",
                            "tambertimer=3000"}) {
        const std::string key = std::string(def).substr(0, std::string(def).find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.rfind(key, 0) == 0; }))
            lines.push_back(def);
    }
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

inline csim::Record object(int type, std::initializer_list<std::pair<const char*, std::string>> fields) {
    csim::Record r = csim::Record::object(type);
    for (auto& f : fields)
        if (!r.set(f.first, f.second))
            throw e2e::Failure(std::string("csim refused the field ") + f.first);
    return r;
}

inline csim::Record delta(int type, std::initializer_list<std::pair<const char*, std::string>> fields) {
    csim::Record r = csim::Record::delta(type);
    for (auto& f : fields)
        if (!r.set(f.first, f.second))
            throw e2e::Failure(std::string("csim refused the delta field ") + f.first);
    return r;
}

inline std::string fileText(const std::string& name) {
    std::ifstream in(name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text of every file of the working directory whose name begins with prefix.
inline std::string filesText(const std::string& prefix) {
    std::string all;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // The logging library's snapshot file repeats the newest lines.
            if (name.rfind(prefix, 0) == 0 && name.find(".snapshot.") == std::string::npos)
                all += fileText(name);
        }
        closedir(d);
    }
    return all;
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Polls the condition, the driver's ksWatch between polls.
inline bool until(const std::function<bool()>& cond, int ms = kWaitMs) {
    return e2e::watchUntil(cond, ms);
}

// What the template leaves to a scenario.
struct Template {
    bool legacyMode = false;
    std::string retryTimeout = "45";
    bool withTamberPort = true;
    bool withIvr = true;
    std::string ivrState = "1";
    std::string logAll = "e2e_all"; // the Log option "all": a file of the directory
    std::string appName = "app";
    std::string zerrinList; // the Zerrin server list; empty: the simulator's
    bool hotStandby = false;
};

// A port on 127.0.0.1 where nothing listens, for the whole test.
inline int deadPort() {
    return kstest::dead_port();
}

// The key the library and the simulators cipher passwords with; set before
// any of them is built.
struct CipherKey {
    CipherKey() { setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1); }
};

struct World {
    CipherKey key;
    // Before the simulators: the Tamber agent logs here until it has stopped.
    mutable std::mutex linesLock;
    std::vector<std::string> tamberLines;
    std::shared_ptr<csim::World> db = std::make_shared<csim::World>();
    csim::Simulator primary, backup;
    zsim::Simulator zerrin;
    zsim::ListenerId zl = -1;
    tsim::Agent tamber;
    msim::Simulator msgServer;
    msim::ListenerId ml = -1;
    Template t;
    SOCKET_PORT deadPort = static_cast<SOCKET_PORT>(e2ecs::deadPort());

    static csim::Options named(const char* name, uint32_t own, uint32_t peer) {
        csim::Options o;
        o.name = name;
        o.ownDbid = own;
        o.peerDbid = peer;
        return o;
    }

    explicit World(Template tt = {})
        : primary(named("S0", kPrimaryApp, kBackupApp), db), backup(named("S1", kBackupApp, kPrimaryApp), db),
          t(std::move(tt)) {
        zl = zerrin.addListener();
        // The switch links of the agents are up on every Zerrin connection.
        zerrin.onLogin([](zsim::Simulator& z, zsim::ConnId c) {
            z.push(c, zsim::msg::monitorServer(std::string("OK"), std::string("sw1")));
            z.push(c, zsim::msg::monitorServer(std::string("OK"), std::string("sw2")));
        });
        zerrin.start();
        tamber.setLogSink([this](const std::string& l) {
            std::lock_guard<std::mutex> g(linesLock);
            tamberLines.push_back(l);
        });
        tamber.start();
        ml = msgServer.addListener();
        msgServer.start();
        primary.start();
        backup.start();
        writeDatabase();
    }

    void writeDatabase() {
        csim::Record host = object(10, {{"DBID", std::to_string(kHost)}, {"name", "127.0.0.1"}, {"state", "1"}});
        if (t.withTamberPort)
            host.set("TamberPort", std::to_string(tamber.port()));
        db->put(host);
        db->put(primary.serverApplication("confserv", kHost));
        db->put(backup.serverApplication("confserv_backup", kHost));
        db->put(object(9, {{"DBID", std::to_string(kMsgServer)},
                           {"name", "msgsrv"},
                           {"type", "42"},
                           {"isServer", "2"},
                           {"state", "1"},
                           {"serverInfo.hostDBID", std::to_string(kHost)},
                           {"serverInfo.port", std::to_string(msgServer.port(ml))}}));
        csim::Record app = object(9, {{"DBID", std::to_string(kDriverApp)},
                                      {"name", t.appName},
                                      {"type", "101"},
                                      {"state", "1"},
                                      {"serverInfo.hostDBID", std::to_string(kHost)},
                                      {"serverInfo.port", "7777"},
                                      {"appServerDBIDs[+].appServerDBID", std::to_string(kPrimaryApp)},
                                      {"appServerDBIDs[+].appServerDBID", std::to_string(kMsgServer)},
                                      {"options.zerrin_interface.load_sharing_zerrins",
                                       t.zerrinList.empty() ? zerrin.hostPort(zl) : t.zerrinList},
                                      {"options.zerrin_interface.time_recon_zr", "200"},
                                      {"options.log_content.log_print_level", "debug"},
                                      {"options.log_content.log_print_hb", "no"},
                                      {"options.log.verbose", "all"},
                                      {"options.log.standard", "network"},
                                      {"options.driver.greeting", "hello"},
                                      {"options.driver.region", "north"}});
        if (t.hotStandby)
            app.set("options.zerrin_interface.zerrin_mode_hotstandby", "true");
        if (!t.logAll.empty())
            app.set("options.log.all", t.logAll);
        db->put(app);
        if (t.withIvr)
            db->put(object(33, {{"DBID", std::to_string(kIvr)},
                                {"name", "ivr1"},
                                {"type", "1"},
                                {"state", t.ivrState},
                                {"userProperties.AgentControl.LegacyMode", t.legacyMode ? "true" : "false"},
                                {"userProperties.AgentControl.DriverRetryTimeout", t.retryTimeout}}));
        db->put(object(1, {{"DBID", std::to_string(kSwitch1)}, {"name", "sw1"}, {"state", "1"}}));
        db->put(object(1, {{"DBID", std::to_string(kSwitch2)}, {"name", "sw2"}, {"state", "1"}}));
        for (int i = 0; i < 3; i++)
            db->put(object(2, {{"DBID", std::to_string(101 + i)},
                               {"switchDBID", std::to_string(i < 2 ? kSwitch1 : kSwitch2)},
                               {"number", std::to_string(7001 + i)},
                               {"type", "1"},
                               {"state", "1"}}));
        db->put(port(11, 1, 101, "a11"));
        db->put(port(12, 2, 102, "a12"));
    }

    // An IVR port of the IVR with an AutoLogin agent.
    static csim::Record port(int dbid, int number, int dn, const std::string& agent, int state = 1) {
        return object(32, {{"DBID", std::to_string(dbid)},
                           {"portNumber", std::to_string(number)},
                           {"IVRDBID", std::to_string(kIvr)},
                           {"DNDBID", std::to_string(dn)},
                           {"state", std::to_string(state)},
                           {"userProperties.AutoLogin.AgentId", agent},
                           {"userProperties.AutoLogin.Queue", "q1"},
                           {"userProperties.AutoLogin.Password", "secret" + agent}});
    }

    // --- what the peers saw ---

    // AgentLogin requests on the Zerrin server for the agent.
    int agentLogins(const std::string& agent) const {
        int n = 0;
        for (const zsim::Received& r : zerrin.received("AgentLogin"))
            n += r.msg.attr("AgentId") == agent;
        return n;
    }
    // A login completes when the server reports the agent Ready or NotReady
    // after LoggedIn: the simulator only answers LoggedIn.
    void reportAgents(const char* status) {
        for (const zsim::Received& r : zerrin.received("AgentLogin"))
            zerrin.push(r.conn, zsim::msg::monitorAgent(r.msg.attr("PortNum"), std::string(status)));
    }
    int zerrinLogins() const { return static_cast<int>(zerrin.received("LoginReq").size()); }

    bool tamberSaw(const std::string& part) const {
        std::lock_guard<std::mutex> g(linesLock);
        return std::any_of(tamberLines.begin(), tamberLines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }
    // The connection of the agent's first registration, 0 when none came yet.
    tsim::ConnId tamberConn() const {
        for (const tsim::Received& r : tamber.received(tsim::mid::RegisterApplication))
            return r.conn;
        return 0;
    }

    std::vector<int32_t> recordIds(int32_t priority = -1) const {
        std::vector<int32_t> ids;
        for (const msim::LogEntry& e : msgServer.records())
            if (priority < 0 || e.rec.priority == priority)
                ids.push_back(e.rec.id);
        return ids;
    }
    int records(const std::string& text) const {
        int n = 0;
        for (const msim::LogEntry& e : msgServer.records())
            n += e.rec.text.find(text) != std::string::npos;
        return n;
    }

    // Every line the library wrote: its own file before the hand-over and the
    // logging library's file after it.
    std::string log() const { return filesText("kestova_own.") + filesText(t.logAll + "."); }
    int lines(const std::string& part) const { return count(log(), part); }

    // --- the driver's side ---

    BOOL open(bool withBackup = false) {
        check(ksInitiate("ivr1") == 1, "ksInitiate failed");
        if (withBackup)
            return ksConnectionOpenConfigServer80("127.0.0.1", primary.port(), 0, "127.0.0.1", backup.port(),
                                                  t.appName.c_str(), kOpenMs);
        return ksConnectionOpenConfigServer("127.0.0.1", primary.port(), t.appName.c_str(), kOpenMs);
    }
};

inline std::string unableLine(int port) {
    return "Cannot connect to Configuration Server 'confserv' at host '127.0.0.1', port " + std::to_string(port) +
           ", reason 'unavailable'";
}
inline std::string connectedLine(int port) {
    return "Connected to Configuration Server 'confserv' at host '127.0.0.1', port " + std::to_string(port);
}

// Runs the body in a child and fails the test unless it passed.
inline void expectPassed(const e2e::Outcome& o) {
    EXPECT_EQ(o.kind, e2e::Outcome::Passed) << o.text << " (dir " << o.dir << ")";
}

} // namespace e2ecs
