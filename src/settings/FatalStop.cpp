// The one fatal stop of the library.
#include "settings/FatalStop.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "settings/Locks.h"
#include "settings/Logger.h"

namespace {

std::atomic<bool> bStopping{false};

// The exit file and standard output; no allocation of its own, no lock.
void writeExitLine(const char* line, bool stdoutLineEnd = true) {
    if (FILE* f = fopen("Kestova_exit.log", "w")) {
        fputs(line, f);
        fclose(f);
    }
    size_t n = strlen(line);
    if (!stdoutLineEnd)
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            --n;
    fwrite(line, 1, n, stdout);
    fflush(stdout);
}

void outOfMemory() {
    // Called by a failing operator new: nothing here may allocate.
    if (bStopping.exchange(true))
        _exit(-1);
    writeExitLine("Kestova could not allocate memory, exiting...\n");
    fflush(nullptr);
    _exit(-1);
}

} // namespace

void installOutOfMemoryStop() {
    static std::once_flag once;
    std::call_once(once, [] { std::set_new_handler(outOfMemory); });
}

void fatalStopLoggerHeldf(const char* fmt, ...) {
    char buf[4001];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (bStopping.exchange(true))
        _exit(-1);
    writeExitLine(buf);
    fflush(nullptr);
    _exit(-1);
}

void fatalStop(const char* line) {
    fatalStopAs(line, true, severe);
}

void fatalStopAs(const char* line, bool stdoutLineEnd, LogSeverity sev) {
    if (!line)
        line = "Kestova stopped on a fatal error\n";
    // A second stop (a failed allocation inside the first) ends at once.
    if (bStopping.exchange(true))
        _exit(-1);
    writeExitLine(line, stdoutLineEnd);
    // The stop may be reached from inside Logger::log (a log file that cannot
    // be opened), where this thread already holds csLogger: wait a bounded time
    // for the lock and skip the log line when it is not free.
    std::unique_lock<std::mutex> lock(csLogger, std::defer_lock);
    for (int i = 0; i < 200 && !lock.try_lock(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (lock.owns_lock()) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            --n;
        std::string text(line, n);
        // The lines this thread's call wrote before it stopped come first.
        logr.flushBatchHeld();
        logr.log(text.c_str(), ksNO_PORT, 0, nullptr, sev);
        logr.clean();
    }
    fflush(nullptr);
    _exit(-1);
}

void fatalStopf(const char* fmt, ...) {
    char buf[4001];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fatalStop(buf);
}
