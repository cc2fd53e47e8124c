// What the settings folder needs of the folders above it. Each seam has a
// default that does the direct-mode thing; the higher folder installs its own
// implementation at start-up (tests install fakes). Pointers are read without a
// lock: install before the library is used.
#pragma once

#include <cstdarg>

#include "kestova/kestova_types.h"

// The API engine (the Kestova object).
class ApiEngineSeam {
public:
    virtual ~ApiEngineSeam() = default;
    // log_print_driver_selector changed: the engine rebuilds its selector bit
    // mask (selectorBitMask below). The default keeps the mask in lastMask.
    virtual void setBitXaq(const char* selector);
    unsigned long lastMask = 0;
};

// The call and request tables: the port record and the request table.
class TablesSeam {
public:
    virtual ~TablesSeam() = default;
    // For the log prefix: false when the port has no record; otherwise the
    // port's latest request id (0xFFFFFFFF when it has none), its call id and
    // connection id (null when it has none).
    virtual bool getPortLogInfo(ksPORT port, ksRQ& latestRq, const char*& callId, const char*& connId);
    // The per-port last error kept on the port record: false when the port
    // has no record.
    virtual bool setPortLastError(ksPORT port, ksRET code);
    virtual bool getPortLastError(ksPORT port, ksRET& code);
    // The port of an active request: false when the table holds no such
    // active request.
    virtual bool getActiveRequestPort(ksRQ rq, ksPORT& port);
    // log_print_statistics_reset after the first: reset the counters.
    virtual void resetStatistics();
};

// The configuration-server integration, once logging is handed over.
class VantrelSeam {
public:
    virtual ~VantrelSeam() = default;
    // A numbered event of the logging library's catalogue.
    virtual int log(int msgNo, va_list args);
    // One finished line (prefix and line end included) as free text.
    virtual int logWriteLocal(const char* line);
    // False when logWriteLocal would drop every line now (the logging
    // library's level takes no free text): the line need not be built.
    // Asked when the level may have changed (Logger::noteHandOverLevel).
    virtual bool isLocalWriteTaken();
};

void installApiEngineSeam(ApiEngineSeam* seam);
void installTablesSeam(TablesSeam* seam);
void installVantrelSeam(VantrelSeam* seam);
ApiEngineSeam& apiEngineSeam();
TablesSeam& tablesSeam();
VantrelSeam& vantrelSeam();

// The driver-selector bit mask: 0 for null, empty or no "1"; otherwise, for
// each character in order, shift left one bit and add 1 for a "1".
unsigned long selectorBitMask(const char* selector);
