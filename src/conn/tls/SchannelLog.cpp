/*
 * Implements a reference-counted log object behind a table of function pointers. A call arrives
 * with the IGLog pointer, and Of turns it back into the object where the count matters, while text
 * goes straight to comlib_vprintf. The object starts with one reference and deletes itself when
 * the last one is released.
 */
#include "conn/tls/SchannelLog.h"

#include "kestova/gformat.h"

#include <cstddef>
#include <cstring>

namespace {
const CONN_IID kLogIid = SECLOG_IID_INIT;

int LogMessage(IGLog*, int id, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = comlib_vprintf(id, format, ap);
    va_end(ap);
    return n;
}

int LogPrintf(IGLog*, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = comlib_vprintf(0, format, ap);
    va_end(ap);
    return n;
}
} // namespace

SchannelLog::SchannelLog() : iface{&vtbl} {}

SchannelLog* SchannelLog::Of(IGLog* log) {
    return reinterpret_cast<SchannelLog*>(reinterpret_cast<char*>(log) - offsetof(SchannelLog, iface));
}

long SchannelLog::Release() {
    long n = --refs;
    if (n == 0)
        delete this;
    return n;
}

const IGLogVtbl SchannelLog::vtbl = {
    [](IGLog* self, const CONN_IID* iid, void** out) -> int {
        if (!out)
            return -1;
        if (!iid || std::memcmp(iid, &kLogIid, sizeof kLogIid) != 0) {
            *out = nullptr;
            return -1;
        }
        // The reference taken here belongs to the caller, who gives it back through Release; a
        // refused query leaves the count alone.
        Of(self)->AddRef();
        *out = self;
        return 0;
    },
    [](IGLog* self) -> long { return Of(self)->AddRef(); },
    [](IGLog* self) -> long { return Of(self)->Release(); },
    LogMessage,
    [](IGLog*, int id, const char* format, va_list args) -> int { return comlib_vprintf(id, format, args); },
    LogPrintf,
    [](IGLog*, const char* format, va_list args) -> int { return comlib_vprintf(0, format, args); },
};
