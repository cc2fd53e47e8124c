// Helpers of the message-server client tests: the connection library with
// its main loop on a thread of its own (as the product runs it) or pumped by
// the test, an inbox for the C callback, consumers that count, and the
// golden messages built through the library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestova/conn_api.h"
#include "kestova/gformat.h"
#include "kestova/mc.h"
#include "mgmt/mc/TMCManager.h"
#include "mgmt/mc/TMCSimpleConsumer.h"
#include "msim/golden.h"
#include "msim/simulator.h"

namespace mctest {

using namespace std::chrono_literals;
// Generous: the m32 build runs under an emulator.
constexpr std::chrono::milliseconds kWait{10000};

// The connection library started as the integration starts it, its main
// loop on a thread; the manager is gone before the library stops.
struct Loop {
    std::thread thread;
    Loop() {
        EXPECT_EQ(0, conn_startup_ex(0, nullptr, CP_SELECT, 1));
        thread = std::thread([] { conn_main_loop(); });
    }
    ~Loop() {
        TMCManager::destroy_instance();
        conn_shutdown();
        thread.join();
        conn_cleanup();
        conn_free_queue(mc_input_queue());
    }
};

// The library on the test's own thread, one pass per pump.
struct Pumped {
    Pumped() { EXPECT_EQ(0, ConnStartup(CP_POLL, 0, nullptr)); }
    ~Pumped() {
        TMCManager::destroy_instance();
        ConnCleanup();
        conn_free_queue(mc_input_queue());
    }
    static void pump() { conn_do_multi_scan(0x790, nullptr, 5); }
    // Pumps until done() or the bound passes.
    static bool until(const std::function<bool()>& done, std::chrono::milliseconds bound = kWait) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            pump();
        }
        return true;
    }
};

// What a message carried, copied out, so the message itself can be freed.
struct Seen {
    uint32_t type = 0;
    MC_HANDLE handle = 0;
    int flags = 0, iKey = 0;
    uint32_t ulKey = 0;
    std::string szKey;
    bool hasKeyString = false;
    std::string data;
    long dataLength = 0;
    int dataListPairs = -1, keyListPairs = -1;
    long timeReceived = 0;
};

inline int pairs(TKVList* l) {
    if (!l)
        return -1;
    int n = 0;
    for (TKVPair* p = l->list; p; p = p->kv_next)
        n++;
    return n;
}

inline Seen seen(const TMCMessage* m) {
    Seen s;
    s.type = m->msgType;
    s.handle = m->hmcServer;
    s.flags = m->msgKey.iFlags;
    s.iKey = m->msgKey.iKeyValue;
    s.ulKey = m->msgKey.ulKeyValue;
    s.hasKeyString = m->msgKey.szKeyValue != nullptr;
    s.szKey = m->msgKey.szKeyValue ? m->msgKey.szKeyValue : "";
    if (m->pvData)
        s.data.assign(static_cast<const char*>(m->pvData), size_t(m->lDataLength));
    s.dataLength = m->lDataLength;
    s.dataListPairs = pairs(m->pkvlData);
    s.keyListPairs = pairs(m->pkvlKey);
    s.timeReceived = m->timeReceived;
    return s;
}

// Every message delivered to the C callback, in order; a hook may act on
// each inside the delivery (before it is recorded).
class Inbox {
public:
    static Inbox& get() {
        static Inbox in;
        return in;
    }
    static void callback(TMCMessage* m) { get().take(m); }

    void reset() {
        std::lock_guard<std::mutex> g(mu);
        all.clear();
        hook = nullptr;
    }
    void setHook(std::function<void(TMCMessage*)> h) {
        std::lock_guard<std::mutex> g(mu);
        hook = std::move(h);
    }
    bool waitFor(const std::function<bool(const std::vector<Seen>&)>& pred,
                 std::chrono::milliseconds bound = kWait) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, bound, [&] { return pred(all); });
    }
    // The first message of the type from position `from` on.
    std::optional<Seen> waitType(uint32_t type, std::size_t from = 0,
                                 std::chrono::milliseconds bound = kWait) {
        std::optional<Seen> out;
        waitFor(
            [&](const std::vector<Seen>& v) {
                for (std::size_t k = from; k < v.size(); ++k)
                    if (v[k].type == type) {
                        out = v[k];
                        return true;
                    }
                return false;
            },
            bound);
        return out;
    }
    std::vector<Seen> messages() {
        std::lock_guard<std::mutex> g(mu);
        return all;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> g(mu);
        return all.size();
    }

private:
    void take(TMCMessage* m) {
        std::function<void(TMCMessage*)> h;
        {
            std::lock_guard<std::mutex> g(mu);
            h = hook;
        }
        if (h)
            h(m);
        {
            std::lock_guard<std::mutex> g(mu);
            all.push_back(seen(m));
        }
        mcFreeMessage(m);
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Seen> all;
    std::function<void(TMCMessage*)> hook;
};

// A consumer of the proxy's kind (signature 1) that says when it dies.
class CountedConsumer : public TMCSimpleConsumer {
public:
    explicit CountedConsumer(std::atomic<int>& deaths) : TMCSimpleConsumer(Inbox::callback), d(deaths) {}
    ~CountedConsumer() override { ++d; }

private:
    std::atomic<int>& d;
};

// Every line printed through the common print hook.
class Prints {
public:
    Prints() { comlib_set_print_func(this, &Prints::sink); }
    ~Prints() { comlib_set_print_func(nullptr, nullptr); }
    std::string text() {
        std::lock_guard<std::mutex> g(mu);
        return all;
    }
    bool has(const std::string& s) { return text().find(s) != std::string::npos; }
    bool waitFor(const std::string& s, std::chrono::milliseconds bound = kWait) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, bound, [&] { return all.find(s) != std::string::npos; });
    }

private:
    static int sink(void* self, int, const char* fmt, va_list ap) {
        auto* p = static_cast<Prints*>(self);
        char buf[2048];
        int n = vsnprintf(buf, sizeof buf, fmt, ap);
        {
            std::lock_guard<std::mutex> g(p->mu);
            p->all += buf;
        }
        p->cv.notify_all();
        return n;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::string all;
};

inline void fixedId(TMCMessage* m) {
    m->msgGUID.Data1 = 0x01020304;
    m->msgGUID.Data2 = 0x0506;
    m->msgGUID.Data3 = 0x0708;
    for (int k = 0; k < 8; ++k)
        m->msgGUID.Data4[k] = uint8_t(9 + k);
    m->timeGenerated = 0x5F000000;
}

// The golden registration and log message, built field by field.
inline TMCMessage* goldenRegister() {
    TMCMessage* m = mcAllocMessage();
    fixedId(m);
    m->msgType = MCMSG_REGISTER;
    m->msgKey.iFlags = 5;
    m->msgKey.iKeyValue = 7001;
    m->msgKey.szKeyValue = strdup("127.0.0.1");
    return m;
}

inline TMCMessage* goldenLogMessage() {
    TMCMessage* m = mcAllocMessage();
    fixedId(m);
    m->msgType = MCMSG_LOG_RECORD;
    m->msgOrigin = 101;
    m->msgKey.iFlags = 3;
    m->msgKey.iKeyValue = 101;
    m->msgKey.ulKeyValue = 4500;
    m->lDataLength = long(golden::kLogRecord.size());
    m->pvData = malloc(golden::kLogRecord.size());
    memcpy(m->pvData, golden::kLogRecord.data(), golden::kLogRecord.size());
    return m;
}

inline std::string packed(message_t* m) {
    std::string out(size_t(msg_get_packed_size(m)), '\0');
    int n = msg_pack(m, reinterpret_cast<unsigned char*>(out.data()), int(out.size()));
    out.resize(size_t(n > 0 ? n : 0));
    return out;
}

// The library's bytes of a message, through the attribute message.
inline std::string libraryBytes(TMCMessage* mc) {
    message_t* m = msg_create(int(mc->msgType));
    EXPECT_EQ(0, MCMessage2msg(mc, m));
    std::string out = packed(m);
    msg_delete(m);
    return out;
}

} // namespace mctest
