// Log lines of the message classes.
#include "protocol/ProtocolLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "settings/Locks.h"
#include "settings/Logger.h"

void protoLog(LogSeverity severity, ksPORT port, const char* caller, const char* fmt, ...) {
    // The settings behind the write test change only under csThread, which
    // every caller holds, so the test needs no csLogger.
    if (!logr.isAnyLogging(severity))
        return;
    std::lock_guard<std::mutex> guard(csLogger);
    // Most lines are short; a received message in the receive log can be 64 KB.
    char small[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        logr.log(small, port, 0, caller, severity, KS_TEXT_MSG_NO);
        return;
    }
    std::string big(static_cast<size_t>(n), '\0');
    va_start(args, fmt);
    vsnprintf(big.data(), big.size() + 1, fmt, args);
    va_end(args);
    logr.log(big.c_str(), port, 0, caller, severity, KS_TEXT_MSG_NO);
}

bool protoLogEnabled(LogSeverity severity) {
    return logr.isAnyLogging(severity);
}

bool protoLogToVantrel() {
    return logr.isLogToVantrel();
}

void protoLogEvent(LogSeverity severity, int id, const char* a1, const char* a2, const char* a3) {
    std::lock_guard<std::mutex> guard(csLogger);
    logr.log(severity, id, a1, a2, a3);
}

void protoLogMissingAttribute(const char* attribute, const char* msgType, ksPORT port, bool numbered) {
    if (numbered && protoLogToVantrel()) {
        protoLogEvent(trace, 20000, attribute, msgType);
        return;
    }
    protoLog(trace, port, nullptr, "%s attribute data missing in %s response message from Zerrin", attribute,
             msgType);
}
