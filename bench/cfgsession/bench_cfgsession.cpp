// An asynchronous configuration-server session on the connection library's
// loop taking 10,000 DN change notifications (ObjectChanged2) from the
// simulator, beside a libevent client reading the same notifications' JSON
// twins from a loopback socket, cutting the frames and parsing each with
// RapidJSON. Measured in the same run: notifications per second to the
// dispatch function (the whole stream written at once), and the p99 of the
// time from writing one notification to its callback. Prints each ratio to
// the anchor (>1: this library ahead).
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "csim/messages.h"
#include "csim/simulator.h"
#include "kestova/conn_api.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNotifications = 10000;
// Each sample resends the frame or JSON text at its own index, so this must not exceed
// kNotifications.
constexpr int kLatencySamples = 500;
const char* const kKey = "2B7E151628AED2A6ABF7158809CF4F3C";

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is cut to a whole
// number: 500 samples give index 495, leaving four larger values above it.
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(size_t)(v.size() * 0.99)];
}

// The notifications, packed as the server sends them, and their JSON twins.
struct Stream {
    std::vector<std::string> frames, json;
    Stream() {
        for (int i = 0; i < kNotifications; i++) {
            // DBIDs cycle through 100 to 199 while the numbers run on, so the last record (i =
            // 9999) has DBID 199 and number 59999.
            csim::Record d = csim::Record::delta(2);
            d.set("deltaDN.DBID", std::to_string(100 + i % 100));
            d.set("deltaDN.number", std::to_string(50000 + i));
            csim::Message m = csim::Reply(75).i(10, 2).record(9, d).i(21, i + 1).message();
            frames.push_back(csim::frame(m));
            csim::DecodeOptions o;
            o.protocol = 379;
            // The twin comes from encoding and decoding the same message, so both sides carry the
            // same change. Anchor::on_read relies on a four-byte length in front of each body.
            json.push_back(csim::frameMessage(csim::jsonTwin(csim::decode(csim::encodeMessage(m), o))));
        }
    }
};

// ---- this library ----

std::atomic<int> g_changes{0};
// Other event types, such as those of the session's start, must not disturb the count that run()
// waits for. Relaxed order is enough because no other data is read on the strength of this
// counter.
void on_event(CfgEvent* e) {
    if (e->cfgEventType == CFGObjectInfoChanged)
        g_changes.fetch_add(1, std::memory_order_relaxed);
}

// Runs the library's loop on the calling thread until done() holds. The limit is tested only
// between scans, and after done(), so a condition met late still counts as success.
bool pump_until(const std::function<bool()>& done, double limit_s = 30) {
    auto start = Clock::now();
    while (!done()) {
        if (seconds_since(start) > limit_s)
            return false;
        conn_do_multi_scan(0x790, nullptr, 1);
    }
    return true;
}

struct Kestova {
    double rate = 0, p99_s = 0;
    bool run(const Stream& s) {
        csim::Simulator sim;
        sim.start();
        conn_startup();
        cfg_connection_handler* h = cfg_lib_manager::instance()->get_connection_manager().create_handler();
        h->set_call_mode(CFGAsync);
        std::string port = std::to_string(sim.port());
        h->get_cluster().add_atom("127.0.0.1", port.c_str(), 4, "app", "ann", "pw", "", false);
        h->add_simple_dispatch(new cfg_simple_dispatch(on_event, cfg_simple_dispatch_id));
        // In asynchronous mode a successful connect() does not yet mean a usable session; the pump
        // has to carry it to CHS_INITIALIZED before anything is pushed.
        if (h->connect() != CFGNoError || !pump_until([&] { return h->get_status() == CHS_INITIALIZED; }))
            return false;
        csim::ConnId c = sim.lastConnection();
        // Joined before the clock starts, so the rate covers one large push and not the building
        // of the string.
        std::string all;
        for (auto& f : s.frames)
            all += f;
        g_changes = 0;
        auto t0 = Clock::now();
        sim.pushRaw(c, all);
        // Waits for the exact count: a surplus notification seen in the same scan would step past
        // it and end in the time-out.
        if (!pump_until([&] { return g_changes.load() == kNotifications; }))
            return false;
        rate = kNotifications / seconds_since(t0);
        std::vector<double> lat;
        for (int i = 0; i < kLatencySamples; i++) {
            // One notification is in flight at a time: the next is pushed only after the count has
            // risen above this value.
            int before = g_changes.load();
            auto t = Clock::now();
            sim.pushRaw(c, s.frames[(size_t)i]);
            if (!pump_until([&] { return g_changes.load() > before; }, 5))
                return false;
            lat.push_back(seconds_since(t));
        }
        p99_s = p99(lat);
        cfg_lib_manager::destroy_instance();
        conn_cleanup();
        return true;
    }
};

// ---- the anchor ----

struct Anchor {
    event_base* base = nullptr;
    // parsed runs on through both phases and target is an absolute count: after 10,000
    // notifications the first latency sample waits for 10,001.
    int parsed = 0, target = 0;
    double rate = 0, p99_s = 0;

    static void on_read(bufferevent* bev, void* arg) {
        auto* self = static_cast<Anchor*>(arg);
        evbuffer* in = bufferevent_get_input(bev);
        // One callback may find many frames or only part of one, so every whole frame is taken now
        // and a remainder stays for the next read.
        for (;;) {
            size_t have = evbuffer_get_length(in);
            if (have < 4)
                break;
            unsigned char head[4];
            // Copies the length without removing it, so an incomplete frame is examined again from
            // its start. Bytes 0, 0, 1, 44 give 300, and the frame is taken once 304 bytes are
            // there.
            evbuffer_copyout(in, head, 4);
            uint32_t n = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
            if (have < 4 + (size_t)n)
                break;
            evbuffer_drain(in, 4);
            std::string body(n, '\0');
            evbuffer_remove(in, body.data(), n);
            rapidjson::Document d;
            d.Parse(body.data(), body.size());
            if (!d.HasParseError() && d.IsObject())
                self->parsed++;
        }
        // Ends the event_base_dispatch call in run(), which otherwise keeps waiting for input.
        if (self->parsed >= self->target)
            event_base_loopbreak(self->base);
    }

    bool run(const Stream& s) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            return false;
        base = event_base_new();
        // The bufferevent owns sv[0] and closes it when freed, so only sv[1] is closed by hand
        // below.
        bufferevent* bev = bufferevent_socket_new(base, sv[0], BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(bev, on_read, nullptr, nullptr, this);
        bufferevent_enable(bev, EV_READ);
        // One writer thread for the whole run, as the simulator's thread
        // writes for the session: each piece is handed over and written there.
        std::mutex m;
        std::condition_variable cv;
        // Holds pointers, not copies: each string handed over must stay alive and unchanged until
        // it is written.
        std::vector<const std::string*> queue;
        bool stop = false;
        std::thread writer([&] {
            for (;;) {
                const std::string* bytes;
                {
                    std::unique_lock<std::mutex> lock(m);
                    cv.wait(lock, [&] { return stop || !queue.empty(); });
                    // Reached with an empty queue only after stop, so pieces still queued are
                    // written before the thread ends.
                    if (queue.empty())
                        return;
                    bytes = queue.front();
                    queue.erase(queue.begin());
                }
                size_t off = 0;
                // A write may take only part of the bytes, and it blocks while the socket is full.
                // The lock is already released, so hand_over never waits for it.
                while (off < bytes->size()) {
                    ssize_t k = ::write(sv[1], bytes->data() + off, bytes->size() - off);
                    if (k <= 0)
                        return;
                    off += (size_t)k;
                }
            }
        });
        auto hand_over = [&](const std::string& bytes) {
            std::lock_guard<std::mutex> lock(m);
            queue.push_back(&bytes);
            cv.notify_one();
        };
        std::string all;
        for (auto& f : s.json)
            all += f;
        target = kNotifications;
        auto t0 = Clock::now();
        hand_over(all);
        event_base_dispatch(base);
        rate = parsed / seconds_since(t0);
        std::vector<double> lat;
        for (int i = 0; i < kLatencySamples; i++) {
            // Set before the hand-over, while the loop is not running, so on_read compares against
            // the new target.
            target = parsed + 1;
            auto t = Clock::now();
            hand_over(s.json[(size_t)i]);
            event_base_dispatch(base);
            lat.push_back(seconds_since(t));
        }
        {
            std::lock_guard<std::mutex> lock(m);
            // Changed under the lock, so the writer cannot miss it between testing its condition
            // and going to sleep.
            stop = true;
            cv.notify_one();
        }
        writer.join();
        p99_s = p99(lat);
        bufferevent_free(bev);
        close(sv[1]);
        event_base_free(base);
        return true;
    }
};

} // namespace

int main() {
    // Comes before the simulator and the threads are started, since changing the environment while
    // another thread reads it is unsafe.
    setenv("QORM_CFG_KEY", kKey, 1);
    // Built once, outside both timed runs, and shared by them.
    Stream s;
    Kestova k;
    Anchor a;
    if (!k.run(s) || !a.run(s)) {
        fprintf(stderr, "cfgsession: a run did not complete\n");
        return 1;
    }
    printf("%d ObjectChanged2 DN notifications\n", kNotifications);
    printf("kestova: %.0f notifications/s, p99 write-to-callback %.3f ms\n", k.rate, k.p99_s * 1000);
    printf("libevent+rapidjson: %.0f notifications/s, p99 write-to-callback %.3f ms\n", a.rate, a.p99_s * 1000);
    printf("ratio cfgsession_notifications_per_s_vs_libevent_rapidjson %.2f\n", k.rate / a.rate);
    // Turned round against the rate ratio because a lower latency is better: 0.2 ms for the anchor
    // and 0.1 ms here print 2.00.
    printf("ratio cfgsession_p99_latency_vs_libevent_rapidjson %.2f\n", a.p99_s / k.p99_s);
    return 0;
}
