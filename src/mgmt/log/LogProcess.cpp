// The clock hook, the library's own diagnostics and the default segment
// header, shared by every log of the process.
#include "mgmt/log/LogProcess.h"

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mgmt/log/TLogServer.h"

namespace {

void systemTime(time_t* sec, int* usec) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *usec = static_cast<int>(tv.tv_usec);
}

std::atomic<TLogGetTime> clockHook{systemTime};
std::atomic<int> log_verbose{0};
// Guards both the pointer below and the text it points to, which a new header frees.
std::mutex headerLock;
char* defaultHeader = nullptr;

void diagnostic(const char* fmt, va_list ap) {
    if (log_verbose.load(std::memory_order_relaxed))
        std::vfprintf(stderr, fmt, ap);
}

} // namespace

void logSetGetTime(TLogGetTime fn) {
    // The hook is never null, so logGetTime can call it without a check.
    clockHook.store(fn ? fn : systemTime);
}

void logGetTime(time_t* sec, int* usec) {
    clockHook.load(std::memory_order_relaxed)(sec, usec);
}

time_t logtime() {
    time_t s;
    int u;
    logGetTime(&s, &u);
    return s;
}

void logLibError(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    diagnostic(fmt, ap);
    va_end(ap);
}

void logLibErrorV(const char* fmt, va_list ap) {
    diagnostic(fmt, ap);
}

void logLibVerbose(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    diagnostic(fmt, ap);
    va_end(ap);
}

void logSetVerboseFlag(int flag) {
    log_verbose.store(flag);
}

int logVerbose() {
    return log_verbose.load();
}

// Priority p within the range sets bit p - 1, so 3 gives 0x04; one outside it gives 0, which
// matches no mask.
int logPriorityMask(int priority) {
    return priority >= LOG_MSG_DEBUG && priority <= LOG_MSG_ALARM ? 1 << (priority - 1) : 0;
}

void logSetDefaultSegmentHeader(const char* text) {
    // Copied before the lock is taken and the old text freed, which keeps the allocation out of
    // the locked part. If the copy fails, the default is cleared.
    char* copy = text ? strdup(text) : nullptr;
    std::lock_guard<std::mutex> g(headerLock);
    std::free(defaultHeader);
    defaultHeader = copy;
}

std::string logCopySegmentHeader(TLogServer* server) {
    // The server's own text is read without headerLock, which covers the default alone.
    if (server && server->segmentHeader)
        return server->segmentHeader;
    std::lock_guard<std::mutex> g(headerLock);
    // The string is built before the lock is released, so the caller's copy survives a later
    // change of the default.
    return defaultHeader ? defaultHeader : "";
}
