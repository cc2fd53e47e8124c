// The last error of the library and of each port (kept on the port record of
// the port table, reached through the tables seam).
#pragma once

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

private:
    ksRET lastError = 0;
};

extern LastError lastError;
