// Pieces of the Conf interface tests: a primary and a backup simulator
// sharing one database with the client's application, its IVR, ports and
// DNs; the endpoint tree; the connection library's loop; what reached the
// application's event function.
#ifndef KESTOVA_TESTS_CFG_CONFOPEN_CONFOPEN_TESTING_H
#define KESTOVA_TESTS_CFG_CONFOPEN_CONFOPEN_TESTING_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csim/simulator.h"
#include "support/csim_object.h"
#include "kestova/cfgclient.h"
#include "kestova/conn_api.h"

namespace confopentest {

using namespace std::chrono_literals;

struct Seen {
    int type;
    int code;
    int request;
    int server;
};
inline std::vector<Seen> g_seen;
inline std::function<void(CfgEvent*)> g_also;

inline void on_event(CfgEvent* e) {
    g_seen.push_back({(int)e->cfgEventType, (int)e->cfgErrorCode, (int)e->cfgRequestID, e->cfgServer});
    if (g_also)
        g_also(e);
}

inline int count_seen(int type) {
    int n = 0;
    for (auto& s : g_seen)
        n += s.type == type;
    return n;
}

using testsupport::object;

// The primary (S0, application 1) names the backup (S1, application 2); the
// client's application 9 with its IVR 5, two ports and their DNs.
struct Servers {
    std::shared_ptr<csim::World> world = std::make_shared<csim::World>();
    csim::Simulator a, b;
    std::vector<csim::Record> dns, ports;
    csim::Record app, ivr;

    static csim::Options named(const char* name, uint32_t own, uint32_t peer, uint32_t protocol) {
        csim::Options o;
        o.name = name;
        o.ownDbid = own;
        o.peerDbid = peer;
        o.protocol = protocol;
        return o;
    }
    static csim::Options tweaked(csim::Options o, const std::function<void(csim::Options&)>& f) {
        if (f)
            f(o);
        return o;
    }
    // The primary's options may be changed before it starts.
    explicit Servers(uint32_t protocol = 379, const std::function<void(csim::Options&)>& primary = {})
        : a(tweaked(named("S0", 1, 2, protocol), primary), world), b(named("S1", 2, 1, protocol), world) {
        a.start();
        b.start();
        world->put(object(10, {{"DBID", "20"}, {"name", "127.0.0.1"}, {"state", "1"}}));
        world->put(a.serverApplication("confserv", 20));
        world->put(b.serverApplication("confserv_backup", 20));
        app = object(9, {{"DBID", "9"}, {"name", "app"}, {"type", "4"}, {"state", "1"},
                         {"appServerDBIDs[+].appServerDBID", "1"}, {"options.ivr.mode", "on"}});
        ivr = object(33, {{"DBID", "5"}, {"name", "ivr1"}, {"type", "1"}, {"version", "8.1"}, {"state", "1"}});
        for (int i = 0; i < 2; i++) {
            dns.push_back(object(2, {{"DBID", std::to_string(101 + i)}, {"switchDBID", "3"},
                                     {"number", std::to_string(7001 + i)}, {"type", "1"}, {"state", "1"}}));
            ports.push_back(object(32, {{"DBID", std::to_string(11 + i)}, {"portNumber", std::to_string(i + 1)},
                                        {"IVRDBID", "5"}, {"DNDBID", std::to_string(101 + i)}, {"state", "1"}}));
        }
        for (auto* r : {&app, &ivr})
            world->put(*r);
        for (auto& r : dns)
            world->put(r);
        for (auto& r : ports)
            world->put(r);
    }
};

// The endpoint tree of the integration: host, port, application, user.
inline XKVList* endpoint(const csim::Simulator& s, int tmout = 0) {
    XKVList* t = XKVListCreate();
    XKVListAddString(t, "host", "127.0.0.1");
    XKVListAddString(t, "port", std::to_string(s.port()).c_str());
    if (tmout)
        XKVListAddInt(t, "cfglib-connect-tmout", tmout);
    XKVList* c = XKVListCreateList(t, "confserv");
    XKVListAddString(c, "app-name", "app");
    XKVListAddInt(c, "app-type", 4);
    XKVListAddString(c, "user-name", "ann");
    XKVListAddString(c, "user-password", "pw");
    return t;
}

// The connection library's loop on this thread until the condition holds
// or the bound passes.
inline bool pump(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        conn_do_multi_scan(0x790, nullptr, 10);
    }
    return true;
}

// The trace lines, formatted.
inline std::vector<std::string> g_trace;
inline int capture(int, char* format, char* arguments) {
    char line[512];
    va_list ap;
#if defined(__i386__)
    va_copy(ap, reinterpret_cast<va_list>(arguments));
#else
    va_copy(ap, *reinterpret_cast<va_list*>(arguments));
#endif
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_trace.push_back(line);
    return 0;
}

inline int traced(const std::string& piece) {
    int n = 0;
    for (auto& l : g_trace)
        n += l.find(piece) != std::string::npos;
    return n;
}

// The descriptors the process has open.
inline int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1; // the directory's own
}

// Whether the process is back to `n` open descriptors within two seconds
// (a simulator closes its end once it has read the client's close).
inline bool descriptors_back_to(int n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (open_descriptors() != n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        conn_do_multi_scan(0x790, nullptr, 10);
    }
    return true;
}

// What a descriptor of this process is (its /proc link), "" when closed.
inline std::string what_is(int fd) {
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, (size_t)n) : std::string();
}

// A test of the Conf interface: the key, a connection library per test, the
// library's manager cleaned up after it; the trace captured on request.
class ConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1);
        g_seen.clear();
        g_also = nullptr;
        g_trace.clear();
        ASSERT_EQ(0, conn_startup());
    }
    void TearDown() override {
        g_also = nullptr;
        ConfSetErrorPrintFunction(nullptr);
        ConfVerboseOff();
        ConfCleanup();
        conn_cleanup();
    }
    static void trace_on() {
        ConfVerboseOn();
        ConfSetErrorPrintFunction(capture);
    }
    static int open(const csim::Simulator& s, CfgErrorCode* code, int tmout = 0) {
        XKVList* t = endpoint(s, tmout);
        int h = ConfOpenServerX(-1, t, code);
        XKVListFree(t);
        return h;
    }
    // The session asynchronous, its input read by the test's loop.
    static void go_async(int h) {
        ASSERT_EQ(1, ConfSetCallMode(h, CFGAsync));
        ASSERT_EQ(1, ConfSetDispatchFunction(h, on_event));
        ASSERT_EQ(0, conn_set_input_handler(h, ConfDispatch));
    }
    // What reached the application for this request: the first event of it.
    static const Seen* answer_to(CfgRequestID id) {
        for (auto& e : g_seen)
            if (e.request == id)
                return &e;
        return nullptr;
    }
};

} // namespace confopentest

#endif
