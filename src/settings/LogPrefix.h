// Builds the prefix of a log line and pads it to the longest prefix so far.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kestova/kestova_types.h"
#include "settings/LogSeverity.h"

class LogPrefix {
public:
    static constexpr int kMaxPrefix = 300;
    static constexpr int kMaxFill = 101;

    // Pieces that are null are left out; port ksNO_PORT prints no number.
    void setPrefix(bool bDate, bool bTime, bool bTimeMS, LogSeverity sev, ksRQ rq, const char* ivrName,
                   ksPORT port, const char* callId, const char* caller, const char* connId);
    const char* getPrefix() const { return pPrefix; }
    int getLength() const { return iLength; }
    void freePrefixBUFFER() {
        pPrefix[0] = '\0';
        iLength = 0;
    }
    // May be called without csLogger (the settings display does).
    void resetLargestPrefix() { iLargestPrefix.store(0, std::memory_order_relaxed); }
    int getLargestPrefix() const { return iLargestPrefix.load(std::memory_order_relaxed); }
    static const char* tagOf(LogSeverity sev);

private:
    std::atomic<int> iLargestPrefix{0};
    int iLength = 0;
    char pPrefix[kMaxPrefix + 1] = {0};
    // "MM/DD/YY " and "HH:MM:SS" of the second cachedSec (local time).
    int64_t cachedSec = INT64_MIN;
    char cachedDate[9] = {0};
    char cachedTime[8] = {0};
};
