// The one catch-all of the interface: runs a body, and when anything escapes
// it logs the function's exception line at severe, records -1 and hands back
// the function's failure value. Locks held through std::unique_lock are
// released by their destructors on the way out.
#ifndef KESTOVA_API_GUARD_H
#define KESTOVA_API_GUARD_H

#include "kestova/kestova_types.h"
#include "settings/Logger.h"

struct OnException {
    // The fixed exception line, or a format with one %s for `name`.
    const char* text;
    const char* name = nullptr;
    // -1 goes on this port (and library-wide); ksNO_PORT for library-wide only.
    ksPORT port = ksNO_PORT;
};

// "Exception occurred while processing a %s message" for the API or message name.
inline OnException processing(const char* name, ksPORT port = ksNO_PORT) {
    return OnException{"Exception occurred while processing a %s message", name, port};
}

// Logs and records; never throws.
void reportException(const OnException& on) noexcept;

// The lines the body writes to the log file go out together as it ends.
struct LogBatchScope {
    LogBatchScope() { Logger::beginBatch(); }
    ~LogBatchScope() { logr.endBatch(); }
    LogBatchScope(const LogBatchScope&) = delete;
    LogBatchScope& operator=(const LogBatchScope&) = delete;
};

template <typename R, typename Body> R guarded(const OnException& on, R failure, Body&& body) noexcept {
    LogBatchScope batch;
    try {
        return body();
    } catch (...) {
        reportException(on);
        return failure;
    }
}

#endif
