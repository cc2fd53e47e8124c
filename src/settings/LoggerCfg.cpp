// The logger's settings from the configuration store.
#include "settings/LoggerCfg.h"

#include <cstdlib>
#include <cstring>

#include "settings/Configuration.h"
#include "settings/Utilities.h"
#include "settings/XaqOptions.h"

// Turns the texts of the configuration store into the threshold, outputs, limits and switches that
// the logger consults when it writes. Logger::setConfig runs these steps with csLogger held, and
// setAll must come before a new file is opened because it supplies the base name. The threshold
// step keeps the earlier value when no known word is found, while the other steps work theirs out
// afresh.
void LoggerCfg::setThreshold() {
    if (const char* v = cfg.getVerbose()) {
        if (strstr(v, "all"))
            eSeverity = debug;
        if (strstr(v, "debug"))
            eSeverity = debug;
        else if (strstr(v, "trace"))
            eSeverity = trace;
        else if (strstr(v, "interaction"))
            eSeverity = interaction;
        else if (strstr(v, "standard"))
            eSeverity = standard;
        else if (strstr(v, "none"))
            eSeverity = none;
    }
    if (const char* lv = cfg.getLogPrintLevel()) {
        // Only the first 99 characters are searched. A match here replaces what getVerbose chose,
        // and the first hit in the chain wins: "flow,debug" gives flow.
        std::string v(lv, strnlen(lv, 99));
        if (v.find("xml") != std::string::npos)
            eSeverity = xml;
        else if (v.find("flow") != std::string::npos)
            eSeverity = flow;
        else if (v.find("detail") != std::string::npos)
            eSeverity = detail;
        else if (v.find("debug") != std::string::npos)
            eSeverity = debug;
    }
    // Runs last, so it can override both texts; a threshold not above debug stays as it is.
    if (eSeverity > debug && Utilities::isTrue(cfg.getLogDebug()))
        eSeverity = xml;
}

void LoggerCfg::setAll() {
    XaqOptions opts(cfg.getLogFileName());
    bStdoutDebug = opts.isStdout();
    bLogFile = opts.isFile();
    if (bLogFile)
        pDebugFileName = opts.getFileName();
    else
        pDebugFileName.clear();
}

void LoggerCfg::setSegment() {
    const char* v = cfg.getLogFileSize();
    ulLogFileMaxSize = 0;
    if (!v || strcmp(v, "off") == 0 || !Utilities::isNumeric(v))
        return;
    unsigned long long n = strtoull(v, nullptr, 10);
    if (n == 0)
        return;
    // A small limit is raised, so "5000" gives 100000, and one too large for 32 bits is held at
    // 4294967295.
    if (n < 100000)
        n = 100000;
    ulLogFileMaxSize = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// Unlike the segment size, this has no lower bound: with 3, the fourth rotation removes the oldest
// listed file.
void LoggerCfg::setExpire() {
    const char* v = cfg.getLogFileBackupAmount();
    ulLogFileBackupAmt = 0;
    if (!v || strcmp(v, "off") == 0 || !Utilities::isNumeric(v))
        return;
    unsigned long long n = strtoull(v, nullptr, 10);
    ulLogFileBackupAmt = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

void LoggerCfg::setPrintSwitches() {
    bLogPrintTimeouts = Utilities::isTrue(cfg.getLogPrintTimeouts());
    bLogPrintName = Utilities::isTrue(cfg.getLogPrintName());
    bLogPrintDate = Utilities::isTrue(cfg.getLogPrintDate());
    bLogPrintTime = Utilities::isTrue(cfg.getLogPrintTime());
    bLogPrintTimeMS = Utilities::isTrue(cfg.getLogPrintTimeMS());
    bLogPrintHB = Utilities::isTrue(cfg.getLogPrintHB());
    bLogPrintSend = Utilities::isTrue(cfg.getLogPrintSend());
    bLogPrintRecv = Utilities::isTrue(cfg.getLogPrintReceive());
}
