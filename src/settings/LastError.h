// The last error of the library and of each port (kept on the port record of
// the port table, reached through the tables seam).
#pragma once

#include <cstddef>
#include <unordered_map>

#include "kestova/kestova_types.h"

class LastError {
public:
    LastError() = default;
    virtual ~LastError() = default;
    void setLastError(ksRET code) { lastError = code; }
    ksRET getLastError() const { return lastError; }
    void setLastError(ksRET code, ksPORT port);
    ksRET getLastError(ksPORT port) const;
    void setLastErrorRqid(ksRET code, ksRQ rq);
    // A port's record leaves the port table: its code is kept as a
    // record-less port's, so that a driver asking why its call on the port
    // refused still reads that call's code (the record may go, its call
    // released, between the refusal and the question).
    void keepPortCode(ksPORT port, ksRET code);

private:
    void setPortCode(ksPORT port, ksRET code);

    ksRET lastError = 0;
    // The code last recorded on a port that had no record at the time. Every
    // call records its own port's code, so the library-wide code is the last
    // call's on any port: a driver thread reading why its call on a port
    // without a record refused would otherwise read whatever another thread's
    // call on another port left there since (mostly 0). Taken out once the
    // port has a record again; bounded by kMaxRecordless (then emptied, and
    // such ports read the library-wide code as before).
    std::unordered_map<ksPORT, ksRET> recordless;
    static constexpr std::size_t kMaxRecordless = 65536;
};

extern LastError lastError;
