// The one fatal stop of the library.
#include "settings/FatalStop.h"

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "settings/Locks.h"
#include "settings/Logger.h"

void fatalStop(const char* line) {
    if (!line)
        line = "Kestova stopped on a fatal error\n";
    if (FILE* f = fopen("Kestova_exit.log", "w")) {
        fputs(line, f);
        fclose(f);
    }
    fputs(line, stdout);
    fflush(stdout);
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
        logr.log(text.c_str(), ksNO_PORT, 0, nullptr, severe);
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
