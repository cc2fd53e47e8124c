// The library's own logger: the write test, the prefixed line, the console and
// log-file outputs with rotation, and the hand-over to the logging library.
// Every caller holds csLogger around a call of log/logf (the logger takes no
// lock itself); setConfig, setLogHeader and setLogToVantrel are called with
// csThread held and without csLogger.
// A file line reaches the file (one write(2), no stdio buffer) before log
// returns.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "kestova/kestova_types.h"
#include "settings/LogPrefix.h"
#include "settings/LogSeverity.h"
#include "settings/LoggerCfg.h"

class Logger {
public:
    // A caller's text is cut at this many characters.
    static constexpr size_t kMaxText = 65000;

    Logger();
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Text form: port ksNO_PORT for none, rq 0 for the port's latest request,
    // caller may be null; msgNo is not used (callers pass KS_TEXT_MSG_NO).
    // Returns sev.
    int log(const char* text, ksPORT port, ksRQ rq, const char* caller, LogSeverity sev,
            int msgNo = KS_TEXT_MSG_NO);
    // Numbered form (configuration-server mode): hands the event to the
    // logging library when a line of that severity would be written.
    int log(LogSeverity sev, int msgNo, ...);
    int vlog(LogSeverity sev, int msgNo, va_list args);
    // Formats into the logger's own buffer (cut at kMaxText) and logs; the
    // format is skipped when the line would not be written. Caller holds csLogger.
    int logf(ksPORT port, ksRQ rq, const char* caller, LogSeverity sev, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)));
    // As logf, taking csLogger itself (the caller must not hold it).
    int logfLocked(ksPORT port, ksRQ rq, const char* caller, LogSeverity sev, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)));
    // Whether a line of this severity would be written: the own settings
    // allow it and, once the lines go to the logging library, that takes free
    // text at its level. Every caller that builds a line asks this first, so
    // a line the logging library would drop is never built.
    bool isAnyLogging(LogSeverity sev) const {
        return logCfg.isAnyLogging(sev) &&
               (!bLogToVantrel.load(std::memory_order_relaxed) || bTextTaken.load(std::memory_order_relaxed));
    }
    bool wouldWrite(LogSeverity sev) const { return isAnyLogging(sev); }

    // Re-derives the settings from the store; bNewFile starts a new log file.
    void setConfig(bool bNewFile);
    void resetPrefix() { lpfx.resetLargestPrefix(); }
    // Set by the integration under csThread while other threads may log.
    bool isLogToVantrel() const { return bLogToVantrel.load(std::memory_order_relaxed); }
    void setLogToVantrel(bool b);
    // The logging library's level may have changed (its server opened,
    // configured or closed): asks the integration once whether it takes free
    // text, rather than at every line. Called by the integration under
    // csThread, without csLogger.
    void noteHandOverLevel();
    // Keeps a copy of the header written at the top of each file; empty ignored.
    void setLogHeader(const char* header);
    const char* getLogHeader() const { return pLogHeader.empty() ? nullptr : pLogHeader.c_str(); }

    // Two upper-case hex digits per byte, then two zero bytes; stops after the
    // 16-byte group in which the output passed 40,890 characters, and never
    // writes past outSize. Returns the number of digits written.
    static size_t HexPrint(char* out, size_t outSize, const unsigned char* in, size_t n);
    static std::string HexPrint(const void* in, size_t n);

    // Base name followed by ".%02d%02d%02d_%02d%02d%02d_%03d.log" of the local
    // time; never gives the same name twice in one process.
    void setNewLogFileName(std::string& name, const char* base);
    // The new-file request of setConfig(true).
    void setNewFileName();
    void sendToConsole();
    void sendToFile();
    void clean();

    // The lines a thread writes to the file between beginBatch and the
    // outermost endBatch (one interface call) go out in one write at its end,
    // or at flushBatch (before the call waits), or once 64 KB are held. No
    // line is held past the call: one that returned lost nothing in a crash.
    // endBatch and flushBatch take csLogger (the caller must not hold it) to
    // count the lines, and write them with it let go, so that other threads'
    // lines are not held up by the write; flushBatchHeld is for a caller that
    // holds it, and writes with it held.
    static void beginBatch();
    void endBatch();
    void flushBatch();
    void flushBatchHeld();

    const LoggerCfg& getLogCfg() const { return logCfg; }
    LogSeverity getLevel() const { return eLevel; }
    // The open log file's name, null when none is open.
    const char* getLogFileName() const { return fLogFilePtrDebug ? pDebugLogFileName.c_str() : nullptr; }
    uint32_t getSizeCount() const { return ulLogFileSizeDebug; }
    const std::deque<std::string>& getRotationList() const { return mLogFileListDebug; }
    // The line last built (prefix, text and line end).
    const std::string& getLastLine() const { return tempMsg; }

private:
    FILE* openFile(const std::string& name);
    void closeLogFile(FILE*& file);
    void rotate();
    void setNewLogHeaderData();
    int writeLine(const char* text, size_t len, ksPORT port, ksRQ rq, const char* caller, LogSeverity sev);
    size_t writeToFile(const char* data, size_t n);
    // Whether a file of this many bytes has reached the segment size (0: none).
    bool segmentFull(uint32_t size) const;
    static size_t writeFd(int fd, const char* data, size_t n);

    std::string tempMsg;
    std::string fmtBuf;
    std::atomic<bool> bLogToVantrel{false};
    // What noteHandOverLevel last heard: the logging library takes free text.
    std::atomic<bool> bTextTaken{true};
    bool bFirstRequestDone = false;
    bool bInRotation = false;
    LogSeverity eLevel = none;
    LoggerCfg logCfg;
    LogPrefix lpfx;
    std::string pLogHeader;
    FILE* fLogFilePtrDebug = nullptr;
    // Held while a batch is written with csLogger let go and while the file
    // is closed; taken with csLogger held, and innermost.
    std::mutex csLogFile;
    std::string pDebugLogFileName;
    uint32_t ulLogFileSizeDebug = 0;
    int64_t lastStampMs = INT64_MIN;
    std::deque<std::string> mLogFileListDebug;
};


extern Logger logr;
