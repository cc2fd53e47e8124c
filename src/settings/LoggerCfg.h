// The logger's settings, derived from the configuration store.
#pragma once

#include <cstdint>
#include <string>

#include "settings/LogSeverity.h"

class LoggerCfg {
public:
    // The steps of Logger::setConfig that read the store.
    void setThreshold();
    void setAll();
    void setSegment();
    void setExpire();
    void setPrintSwitches();

    // The write test: initialised, at or above the threshold, zerrint only
    // with log_print_send, zerrinf only with log_print_recv, and some output.
    bool isAnyLogging(LogSeverity level) const {
        return bInitialized && static_cast<int>(level) >= static_cast<int>(eSeverity) &&
               !(level == zerrint && !bLogPrintSend) && !(level == zerrinf && !bLogPrintRecv) &&
               (bStdoutDebug || bLogFile);
    }

    bool isLogPrintDate() const { return bLogPrintDate; }
    bool isLogPrintTime() const { return bLogPrintTime; }
    bool isLogPrintTimeMS() const { return bLogPrintTimeMS; }
    bool isLogPrintName() const { return bLogPrintName; }
    bool isLogPrintSend() const { return bLogPrintSend; }
    bool isLogPrintRecv() const { return bLogPrintRecv; }
    bool isLogPrintTimeouts() const { return bLogPrintTimeouts; }
    bool isLogPrintHB() const { return bLogPrintHB; }
    bool isStdout() const { return bStdoutDebug; }
    bool isLogFile() const { return bLogFile; }
    bool isInitialized() const { return bInitialized; }
    void setInitialized(bool b) { bInitialized = b; }
    LogSeverity getSeverity() const { return eSeverity; }
    // Segment size in bytes, 0 for no limit.
    uint32_t getSegment() const { return ulLogFileMaxSize; }
    // Rotated files kept, 0 for no deletion.
    uint32_t getExpire() const { return ulLogFileBackupAmt; }
    // Base name of the log file, null when no file output is configured.
    const char* getDebugFileName() const { return bLogFile ? pDebugFileName.c_str() : nullptr; }

private:
    bool bLogFile = false;
    bool bStdoutDebug = false;
    bool bInitialized = false;
    uint32_t ulLogFileMaxSize = 0;
    bool bLogPrintSend = false;
    bool bLogPrintTimeMS = false;
    bool bLogPrintTime = false;
    bool bLogPrintRecv = false;
    bool bLogPrintName = false;
    bool bLogPrintDate = false;
    bool bLogPrintTimeouts = false;
    bool bLogPrintHB = false;
    LogSeverity eSeverity = none;
    uint32_t ulLogFileBackupAmt = 0;
    std::string pDebugFileName;
};
