// The log object given to the security module: its lines go through the
// common print hook with the message id they carry.
#ifndef KESTOVA_CONN_TLS_SCHANNELLOG_H
#define KESTOVA_CONN_TLS_SCHANNELLOG_H

#include "kestova/secmodule.h"

#include <atomic>

class SchannelLog {
public:
    SchannelLog();
    SchannelLog(const SchannelLog&) = delete;
    SchannelLog& operator=(const SchannelLog&) = delete;

    IGLog* Interface() { return &iface; }
    long AddRef() { return ++refs; }
    long Release();

private:
    ~SchannelLog() = default;
    static SchannelLog* Of(IGLog* log);

    IGLog iface; // first: the module reaches the object through it
    std::atomic<long> refs{1};
    static const IGLogVtbl vtbl;
};

#endif
