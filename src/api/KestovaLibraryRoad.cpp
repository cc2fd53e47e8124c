// The connection-library road of the engine: starting the connection library
// and its main-loop thread, the library's pause over a connection-library
// timer, the shutdown of the loop, and the application hooks.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include "api/IntegrationSeam.h"
#include "api/Kestova.h"
#include "conn/tls/SecurityModule.h"
#include "kestova/conn_api.h"
#include "kestova/gformat.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "zerrin/LibraryRoad.h"
#include "zerrin/SocketList.h"
#include "zerrin/TCPIPSocket.h"

namespace {

constexpr ksRQ kNoRq = 0xFFFFFFFF;

// Pauses in progress and the ones whose timer has fired, by pause number;
// guarded by csSleep. Each pause ends on its own timer only.
std::condition_variable cvSleep;
std::set<uintptr_t> pendingSleeps;
std::set<uintptr_t> firedSleeps;
uintptr_t nextSleep = 1;

// At process exit the loop must stop before the connection library's own
// objects are destroyed. Those are made on first use, mostly by the loop's
// first pass, and are destroyed in the reverse order of their making: the
// stop is registered from the loop itself, after that pass.
void stopAtExit() {
    kestova.stopThreads();
}

void registerStopAtExit(void*) {
    std::atexit(stopAtExit);
}

void* mainLoopThreadBody(void*) {
    ksLogLoop(nullptr);
    return nullptr;
}

} // namespace

unsigned ksSleepTimer = 0;

void ksSleep_timer_callback(void* arg) {
    {
        std::lock_guard<std::mutex> g(csSleep);
        const auto id = reinterpret_cast<uintptr_t>(arg);
        if (pendingSleeps.count(id))
            firedSleeps.insert(id);
    }
    cvSleep.notify_all();
}

void ksSleeper(int ms) {
    if (ms <= 0)
        return;
    uintptr_t id;
    {
        std::lock_guard<std::mutex> g(csSleep);
        id = nextSleep++;
        pendingSleeps.insert(id);
    }
    // The timer is armed outside csSleep: its callback takes csSleep on the
    // main-loop thread while the connection library holds its timer lock.
    unsigned timer = conn_add_timer(ms, ksSleep_timer_callback, reinterpret_cast<void*>(id));
    std::unique_lock<std::mutex> g(csSleep);
    ksSleepTimer = timer;
    // At most ms, also when the timer could not be made or the loop is not running.
    cvSleep.wait_for(g, std::chrono::milliseconds(ms), [id] { return firedSleeps.count(id) != 0; });
    pendingSleeps.erase(id);
    firedSleeps.erase(id);
}

void ksLogLoop(void*) {
    kestova.runConnMainLoop();
}

namespace {

// The common libraries' diagnostic lines, cut at their line ends (a line may
// come in several calls). The start of a line waits in a buffer of the
// thread's own, trivially destroyed: the library prints at exit too, after
// the thread's objects with destructors have gone.
int commonLibraryPrint(void*, int, const char* fmt, va_list args) {
    constexpr size_t kLine = 2048;
    thread_local char partial[kLine];
    thread_local size_t used = 0;
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(text, sizeof text, fmt, copy);
    va_end(copy);
    if (n < 0)
        return n;
    for (const char* p = text; *p; ++p) {
        // A text without its line end is written once the buffer is full.
        if (*p != '\n' && used < kLine - 1) {
            partial[used++] = *p;
            continue;
        }
        partial[used] = '\0';
        kestova.logCommonLibraryLine(partial);
        used = 0;
        if (*p != '\n')
            partial[used++] = *p;
    }
    return n;
}

} // namespace

void Kestova::routeCommonLibraryPrints() {
    // With the library's log in a file the console is the driver's: the
    // connection library's option lines, its resolver's warnings and its
    // table at exit join that file.
    if (bCommonPrintsRouted || !logr.getLogCfg().isLogFile() || logr.getLogCfg().isStdout())
        return;
    bCommonPrintsRouted = true;
    comlib_set_print_func(nullptr, &commonLibraryPrint);
}

void Kestova::logCommonLibraryLine(const char* line) {
    // Called on any thread, maybe inside the connection library or the
    // logging library with their locks held: the line only waits here, under
    // a lock of its own that is taken with nothing else, and the servicing
    // pass writes it.
    if (*line == '\0')
        return;
    std::lock_guard<std::mutex> q(csCommonPrint);
    if (commonPrintQueue.size() < kMaxCommonPrintQueue)
        commonPrintQueue.emplace_back(line);
    bCommonPrintsWaiting.store(true, std::memory_order_release);
}

void Kestova::writeCommonLibraryLines() {
    if (!bCommonPrintsWaiting.load(std::memory_order_acquire))
        return;
    std::deque<std::string> waiting;
    {
        std::lock_guard<std::mutex> q(csCommonPrint);
        waiting.swap(commonPrintQueue);
        bCommonPrintsWaiting.store(false, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> g(csLogger);
    for (const std::string& l : waiting)
        logr.log(l.c_str(), ksNO_PORT, 0, nullptr, flow);
}

// The main-loop thread runs every callback of the connection library: the
// connect, exception and input callbacks of the Zerrin connections and the
// pause timers. It is started at the first connection open that takes the
// library road (direct mode with `tls` 1 or `using_common_lib` true in
// "kestova.ini"), once per process, and stopped at unload.
bool Kestova::initializeConnMainLoop(ThreadLock& lk) {
    if (bConnMainLoopStarted)
        return true;
    routeCommonLibraryPrints();
    if (conn_startup_ex(0, nullptr, CP_POLL, 1) != 0) {
        log(severe, ksNO_PORT, kNoRq, nullptr, "The connection library could not be started");
        return false;
    }
    return startConnMainLoopThread(lk);
}

bool Kestova::startConnMainLoopThread(ThreadLock& lk) {
    if (bMainLoopThreadStarted)
        return true;
    libraryRoadUp.store(true);
    ConnMainLoopStarted();
    {
        std::lock_guard<std::mutex> g(csSleep);
        bStopping = false;
    }
    lk.unlock();
    pthread_t t{};
    const bool started = pthread_create(&t, nullptr, &mainLoopThreadBody, nullptr) == 0;
    if (!started) {
        logThreadFail(lk, "ksLogLoop");
        lk.lock();
        return false;
    }
    lk.lock();
    mainLoopThread = t;
    bMainLoopThreadStarted = true;
    conn_add_timer(1, registerStopAtExit, nullptr);
    log(flow, ksNO_PORT, kNoRq, nullptr, "Created connection library main loop thread, handle = %d",
        static_cast<int>(static_cast<unsigned long>(t)));
    return true;
}

void Kestova::runConnMainLoop() {
    const char* tag = "ksLogLoop()";
    log(debug, ksNO_PORT, kNoRq, tag, "Connection library main loop thread started");
    while (!isStopping()) {
        try {
            int rc = conn_main_loop();
            if (isStopping())
                break;
            // The Zerrin connections depend on this loop: it is entered again.
            log(flow, ksNO_PORT, kNoRq, tag, "The connection library main loop returned %d, entering it again",
                rc);
            std::unique_lock<std::mutex> g(csSleep);
            cvStop.wait_for(g, std::chrono::milliseconds(100), [this] { return bStopping; });
        } catch (...) {
            // An exception out of a callback does not end the thread.
        }
    }
    log(debug, ksNO_PORT, kNoRq, tag, "Connection library main loop thread ended");
}

void Kestova::stopConnMainLoop() {
    if (!bMainLoopThreadStarted) {
        // A configuration-server start-up that ended before the loop started
        // may have opened the logging library's server all the same.
        integrationSeam().closeLogging();
        return;
    }
    // The connections are closed first, while the loop still runs to finish
    // the closes (their TLS channels go with them).
    bool closed = false;
    {
        std::unique_lock<LibraryMutex> g(csThread, std::try_to_lock);
        if (g.owns_lock()) {
            CallingWithThreadLock held;
            for (int i = 0; i < sktList.size(); ++i)
                if (TCPIPSocket* skt = sktList.getSocket(i); skt && skt->getFd() >= 0) {
                    closeLibraryConnection(skt->getFd());
                    skt->setFd(-1);
                    skt->setState(DISCONNECTED);
                    closed = true;
                }
        }
    }
    if (closed) {
        std::unique_lock<std::mutex> g(csSleep);
        cvStop.wait_for(g, std::chrono::milliseconds(200), [] { return false; });
    }
    conn_shutdown();
    pthread_join(mainLoopThread, nullptr);
    bMainLoopThreadStarted = false;
    libraryRoadUp.store(false);
    // The log server of configuration-server mode uses the connection library
    // (its message-server output): it goes first.
    integrationSeam().closeLogging();
    // The connections go with the library, and the security module with them.
    conn_cleanup();
    ISChannel_Close();
    // The library's table of its end, among the last lines of the log.
    writeCommonLibraryLines();
}

int g_run_app(int, char**, TGStartupInfo*) {
    return 0;
}

int g_shutdown_app() {
    return 0;
}

int g_print_version() {
    return 0;
}
