// A direct-mode open whose receive thread cannot be created. This program's
// own pthread_create refuses (EAGAIN, as under a thread limit) while a case
// asks it to and hands every other call to the C library, so the library's
// shipped start-up meets a real creation failure.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/kestova.h"
#include "scenario.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/SettingsSeams.h"
#include "zsim/simulator.h"

using namespace std::chrono_literals;
using e2e::check;

namespace {

std::atomic<bool> refuseThreads{false};
std::atomic<int> refusedThreads{0};

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    static const CreateFn next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refuseThreads.load()) {
        refusedThreads.fetch_add(1);
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

namespace {

const e2e::IniLines kIni = {"log_file_name=threadfail", "log_print_level=flow", "time_recon_zr=200"};

struct Server {
    Server() {
        listener = sim.addListener();
        // A login response without log_file_name would switch the log off.
        zsim::LoginAnswer login;
        login.options = {{"log_file_name", "threadfail"}};
        sim.setLogin(login);
        sim.start();
    }
    SOCKET_PORT port() { return static_cast<SOCKET_PORT>(sim.port(listener)); }
    zsim::Simulator sim;
    zsim::ListenerId listener = 0;
};

// The open with every thread creation refused; returns what the driver got.
BOOL openWithoutThreads(Server& s, ULONG ms) {
    refusedThreads = 0;
    refuseThreads = true;
    const BOOL rc = ksConnectionOpen("127.0.0.1", s.port(), ms);
    refuseThreads = false;
    return rc;
}

// Every log file of the child's directory, oldest first: a login response
// that names the log starts a new file.
std::string logText() {
    {
        std::lock_guard<std::mutex> g(csLogger);
        std::fflush(nullptr);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().extension() == ".log" && e.path().filename().string().rfind("threadfail.", 0) == 0)
            names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names)
        all += e2e::readFile(n);
    return all;
}

// The whole line (prefix included) that holds text, "" when none does.
std::string lineWith(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos)
        return std::string();
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      (end == std::string::npos ? log.size() : end) -
                          (begin == std::string::npos ? 0 : begin + 1));
}

void expectPassed(const e2e::Outcome& o) {
    if (o.kind == e2e::Outcome::Passed)
        std::filesystem::remove_all(o.dir);
    EXPECT_EQ(o.kind, e2e::Outcome::Passed) << o.text << "\n(child directory " << o.dir << ")";
}

// The events and lines of the logging library, once logging is handed over.
struct HandedOver : VantrelSeam {
    int log(int msgNo, va_list ap) override {
        std::lock_guard<std::mutex> g(m);
        ids.push_back(msgNo);
        if (msgNo == 20100) {
            const char* name = va_arg(ap, const char*);
            threadName = name ? name : "(null)";
        }
        return 0;
    }
    int logWriteLocal(const char* line) override {
        std::lock_guard<std::mutex> g(m);
        lines.emplace_back(line);
        return 0;
    }
    std::mutex m;
    std::vector<int> ids;
    std::vector<std::string> lines;
    std::string threadName;
};

} // namespace

// The library's own log: the trace line names the thread; the open goes on
// (connect, login sent) but cannot see the answer and returns 0; requests get
// -5; a later open, with threads available again, starts the thread and logs in.
TEST(ReceiveThread, CreationFailureIsLoggedTheOpenFailsAndALaterOpenStartsIt) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        check(ksInitiate("ivr_threadfail") == 1, "ksInitiate failed");
        const auto start = std::chrono::steady_clock::now();
        const BOOL rc = openWithoutThreads(s, 1500);
        const auto took = std::chrono::steady_clock::now() - start;
        check(rc == 0, "the open without a receive thread returned " + std::to_string(rc));
        check(refusedThreads == 1, "thread creations refused: " + std::to_string(refusedThreads.load()));
        check(took >= 1400ms, "the open did not wait for its time-out");

        const std::string log = logText();
        const std::string failed = lineWith(log, "ksSktReceive thread creation failed");
        check(!failed.empty(), "no thread-creation line in the log");
        check(failed.find("TR|") != std::string::npos, "not at trace: " + failed);
        check(failed.size() >= 35 &&
                  failed.compare(failed.size() - 35, 35, "ksSktReceive thread creation failed") == 0,
              "the line does not end with the text: " + failed);
        check(log.find("Created socket receive thread") == std::string::npos,
              "a receive thread was reported created");
        check(log.find("ConnectionOpen rc=FALSE") != std::string::npos, "no ConnectionOpen rc=FALSE line");
        check(s.sim.waitForRequest("LoginReq", 5s).has_value(), "the start-up stopped before the login");

        check(ksSRqNoteCallStart(0, 5, "c", "1", "2", "") == 0, "a request went through without a login");
        check(ksGetLastPortError(5, ksET_NUMBER) == -5,
              "request refused with " + std::to_string(ksGetLastPortError(5, ksET_NUMBER)));

        check(ksConnectionOpen("127.0.0.1", s.port(), 10000) == 1, "a later open did not log in");
        check(logText().find("Created socket receive thread") != std::string::npos,
              "the later open started no receive thread");
        check(ksSRqNoteCallStart(0, 5, "c", "1", "2", "") != 0, "a request after the login was refused");
    }));
}

// Handed over to the logging library: event 20100 with the thread's name stands
// for the line, which is not written as text.
TEST(ReceiveThread, CreationFailureIsEvent20100WhenTheLogIsHandedOver) {
    expectPassed(e2e::runScenario(kIni, [] {
        Server s;
        check(ksInitiate("ivr_threadfail") == 1, "ksInitiate failed");
        HandedOver events;
        {
            std::lock_guard<LibraryMutex> g(csThread);
            installVantrelSeam(&events);
            logr.setLogToVantrel(true);
        }
        const BOOL rc = openWithoutThreads(s, 1000);
        {
            std::lock_guard<LibraryMutex> g(csThread);
            logr.setLogToVantrel(false);
            installVantrelSeam(nullptr);
        }
        check(rc == 0, "the open without a receive thread returned " + std::to_string(rc));
        std::lock_guard<std::mutex> g(events.m);
        int count = 0;
        for (int id : events.ids)
            count += id == 20100;
        check(count == 1, "event 20100 handed over " + std::to_string(count) + " times");
        check(events.threadName == "ksSktReceive", "event 20100 names \"" + events.threadName + "\"");
        bool openFalse = false;
        for (const std::string& line : events.lines) {
            check(line.find("thread creation failed") == std::string::npos, "written as text too: " + line);
            openFalse = openFalse || line.find("ConnectionOpen rc=FALSE") != std::string::npos;
        }
        check(openFalse, "no ConnectionOpen rc=FALSE line handed over");
    }));
}
