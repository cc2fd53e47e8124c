// Pieces of the session tests: a connection library started per test, a
// simulator on a kernel-picked loopback port, sessions opened on it, the
// loop that drives asynchronous sessions, and what the application saw.
#ifndef KESTOVA_TESTS_CFG_SESSION_SESSION_TESTING_H
#define KESTOVA_TESTS_CFG_SESSION_SESSION_TESTING_H

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "csim/simulator.h"
#include "kestova/conn_api.h"

namespace sessiontest {

inline const char* const kKey = "2B7E151628AED2A6ABF7158809CF4F3C";

inline cfg_connection_manager& manager() {
    return cfg_lib_manager::instance()->get_connection_manager();
}

// What reached the application's dispatch function, by type and code.
struct Seen {
    int type;
    int code;
    int object_type;
    unsigned number; // the server's event number
};
inline std::vector<Seen>& seen() {
    static std::vector<Seen> s;
    return s;
}
inline void record_event(CfgEvent* e) {
    seen().push_back({(int)e->cfgEventType, (int)e->cfgErrorCode, (int)e->cfgObjectType, e->cfgEventNumber});
}
inline int count_seen(int type) {
    int n = 0;
    for (auto& s : seen())
        n += s.type == type;
    return n;
}

// The trace lines, formatted.
inline std::vector<std::string> g_lines;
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
    g_lines.push_back(line);
    return 0;
}

inline bool has_line(const std::string& l) {
    for (auto& x : g_lines)
        if (x == l)
            return true;
    return false;
}


class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QORM_CFG_KEY", kKey, 1);
        seen().clear();
        ASSERT_EQ(0, conn_startup());
    }
    void TearDown() override {
        cfg_lib_manager::destroy_instance();
        conn_cleanup();
    }

    csim::Options options(csim::Options o = {}) {
        o.cipherKey.clear();
        return o;
    }

    // A session of the process's manager on the simulator (not connected).
    cfg_connection_handler* make(csim::Simulator& sim, CfgCallMode mode, const char* password = "pw",
                                 const char* new_password = "", bool new_specified = false) {
        cfg_connection_handler* h = manager().create_handler();
        if (mode == CFGAsync)
            h->set_call_mode(CFGAsync);
        std::string port = std::to_string(sim.port());
        EXPECT_EQ(0, h->get_cluster().add_atom("127.0.0.1", port.c_str(), 4, "app", "ann", password, new_password,
                                               new_specified));
        h->add_simple_dispatch(new cfg_simple_dispatch(record_event, cfg_simple_dispatch_id));
        return h;
    }

    // After a failed synchronous connect: a session refused by the library
    // is still the caller's; any other failure destroyed it.
    static void discard(cfg_connection_handler* h, CfgErrorCode rc) {
        if (rc == CFGServerNotFound && manager().destroy_handler(h) != 0)
            delete h;
    }

    // Runs the connection library's loop on this thread until the condition
    // holds or the bound passes.
    bool pump(const std::function<bool()>& done, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            conn_do_multi_scan(0x790, nullptr, 10);
        }
        return true;
    }

    // The message ids the client wrote, in order.
    static std::vector<uint32_t> client_frames(csim::Simulator& sim) {
        std::vector<uint32_t> ids;
        for (auto& e : sim.exchanges())
            if (e.dir == csim::Exchange::In)
                ids.push_back(e.id());
        return ids;
    }
    static const csim::Exchange* first_in(const std::vector<csim::Exchange>& all, uint32_t id) {
        for (auto& e : all)
            if (e.dir == csim::Exchange::In && e.id() == id)
                return &e;
        return nullptr;
    }
};

} // namespace sessiontest

#endif
