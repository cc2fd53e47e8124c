// What both soaks share: the tally of what happened to the requests and the
// driver threads that make the calls through the ks interface.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestova/kestova.h"

namespace soak {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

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
    // What each broken rule is reported with (the seed, the fault injected
    // last); empty for none.
    std::string context;
    void add(const std::string& what, long n = 1) {
        std::lock_guard<std::mutex> g(m);
        counts[what] += n;
    }
    void fault(const std::string& what) {
        std::lock_guard<std::mutex> g(m);
        if (faults.size() < 50)
            faults.push_back(context.empty() ? what : what + " (" + context + ")");
        counts["broken rules"]++;
    }
    void setContext(std::string c) {
        std::lock_guard<std::mutex> g(m);
        context = std::move(c);
    }
};

struct Pending {
    ksRQ rq;
    ksPORT port;
    std::string expect; // the value a UDataGet must return on success, else ""
    bool sawTimeout = false;
    Steady::time_point sent = Steady::now();
    bool late = false; // reported as outliving its bound
};

// One driver thread: its ports go through calls of four requests each (start,
// set a key, read it back, end), every step sent on all its ports before the
// answers are collected; and, unless idle is 0, a port of its own that never
// has a call.
class Driver {
public:
    // Ports first, first + step, ... below end; call ids begin with prefix.
    Driver(int first, int end, int step, ksPORT idle, const char* prefix, Tally& tally)
        : tally_(tally), idle_(idle), prefix_(prefix) {
        for (int p = first; p < end; p += step)
            ports_.push_back(static_cast<ksPORT>(p));
    }

    // A request still unanswered this long after it was sent is a broken
    // rule (reported once; it is still collected). Zero: no bound.
    void setRequestBound(std::chrono::milliseconds b) { bound_ = b; }

    void run(Steady::time_point end) {
        int n = 0;
        while (Steady::now() < end) {
            ++n;
            std::vector<ksPORT> live;
            for (ksPORT p : ports_) {
                std::string id = prefix_ + std::to_string(p) + "_" + std::to_string(n);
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
            if (idle_ != 0)
                askIdlePort();
            collect();
        }
    }

    // After the load: ends what is still open and collects the rest, bounded.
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
                if (bound_.count() > 0 && !r.late && Steady::now() - r.sent > bound_) {
                    r.late = true;
                    tally_.fault("request " + std::to_string(r.rq) + " on port " + std::to_string(r.port) +
                                 " unanswered after " + std::to_string(bound_.count()) + " ms");
                }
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
    const std::string prefix_;
    std::vector<ksPORT> ports_;
    std::vector<Pending> pending_;
    std::chrono::milliseconds bound_{0};
};

} // namespace soak
