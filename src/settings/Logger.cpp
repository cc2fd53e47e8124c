// The own logger: line building, console and file outputs, rotation.
#include "settings/Logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/FatalStop.h"
#include "settings/Locks.h"
#include "settings/SettingsSeams.h"

Logger::Logger() {
    tempMsg.reserve(512);
}

Logger::~Logger() {
    clean();
}

void Logger::setLogToVantrel(bool b) {
    if (b)
        noteHandOverLevel();
    bLogToVantrel.store(b, std::memory_order_relaxed);
}

void Logger::noteHandOverLevel() {
    bTextTaken.store(vantrelSeam().isLocalWriteTaken(), std::memory_order_relaxed);
}

int Logger::log(const char* text, ksPORT port, ksRQ rq, const char* caller, LogSeverity sev, int msgNo) {
    (void)msgNo;
    if (!wouldWrite(sev))
        return sev;
    size_t len = text ? strnlen(text, kMaxText) : 0;
    writeLine(text ? text : "", len, port, rq, caller, sev);
    return sev;
}

int Logger::log(LogSeverity sev, int msgNo, ...) {
    va_list ap;
    va_start(ap, msgNo);
    int r = vlog(sev, msgNo, ap);
    va_end(ap);
    return r;
}

int Logger::vlog(LogSeverity sev, int msgNo, va_list args) {
    if (logCfg.isAnyLogging(sev))
        vantrelSeam().log(msgNo, args);
    return sev;
}

namespace {

// Formats into buf, growing it to the result's size but never past cut + 1.
size_t formatBounded(std::string& buf, size_t cut, const char* fmt, va_list ap) {
    if (buf.size() < 256)
        buf.resize(256);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
    if (n < 0) {
        va_end(again);
        buf[0] = '\0';
        return 0;
    }
    size_t need = static_cast<size_t>(n);
    if (need >= buf.size() && buf.size() < cut + 1) {
        buf.resize(std::min(need + 1, cut + 1));
        vsnprintf(buf.data(), buf.size(), fmt, again);
    }
    va_end(again);
    return std::min(need, buf.size() - 1);
}

} // namespace

int Logger::logf(ksPORT port, ksRQ rq, const char* caller, LogSeverity sev, const char* fmt, ...) {
    if (!fmt || !wouldWrite(sev))
        return sev;
    va_list ap;
    va_start(ap, fmt);
    // The buffer may be in use by an outer logf (a rotation logs its header).
    std::string local;
    std::string& buf = bInRotation ? local : fmtBuf;
    size_t len = formatBounded(buf, kMaxText, fmt, ap);
    va_end(ap);
    writeLine(buf.data(), len, port, rq, caller, sev);
    return sev;
}

int Logger::logfLocked(ksPORT port, ksRQ rq, const char* caller, LogSeverity sev, const char* fmt, ...) {
    if (!isAnyLogging(sev) || !fmt)
        return sev;
    std::lock_guard<std::mutex> lock(csLogger);
    if (!wouldWrite(sev))
        return sev;
    va_list ap;
    va_start(ap, fmt);
    size_t len = formatBounded(fmtBuf, kMaxText, fmt, ap);
    va_end(ap);
    writeLine(fmtBuf.data(), len, port, rq, caller, sev);
    return sev;
}

int Logger::writeLine(const char* text, size_t len, ksPORT port, ksRQ rq, const char* caller,
                      LogSeverity sev) {
    eLevel = sev;
    // A prefix that cannot be built never costs the line itself.
    bool built = false;
    try {
        const char* name = logCfg.isLogPrintName() ? cfg.getIVRName() : nullptr;
        const char* callId = nullptr;
        const char* connId = nullptr;
        ksRQ latest = 0xFFFFFFFFu;
        bool inTable = port != ksNO_PORT && tablesSeam().getPortLogInfo(port, latest, callId, connId);
        if (inTable) {
            callId = callId ? callId : "";
            connId = connId ? connId : "";
        } else {
            callId = connId = nullptr;
        }
        if (rq == 0)
            rq = inTable ? latest : 0xFFFFFFFFu;
        lpfx.setPrefix(logCfg.isLogPrintDate(), logCfg.isLogPrintTime(), logCfg.isLogPrintTimeMS(), sev, rq,
                       name, port, callId, caller, connId);
        built = true;
    } catch (...) {
        tempMsg.assign("<exception prefix>");
    }
    bool whole = false;
    if (built) {
        try {
            // The line is laid out in place: one resize, no append of each piece.
            const size_t plen = static_cast<size_t>(lpfx.getLength());
            tempMsg.resize(plen + len + 1);
            char* line = tempMsg.data();
            memcpy(line, lpfx.getPrefix(), plen);
            memcpy(line + plen, text, len);
            line[plen + len] = '\n';
            whole = true;
        } catch (...) {
            tempMsg.assign("lpfx.setPrefix exception");
        }
    }
    lpfx.freePrefixBUFFER();
    if (!whole) {
        tempMsg.append(text, len);
        tempMsg.push_back('\n');
    }
    if (!bLogToVantrel) {
        sendToConsole();
        sendToFile();
    } else {
        try {
            vantrelSeam().logWriteLocal(tempMsg.c_str());
        } catch (...) {
            // Not written; the logging library's failure must not reach the caller.
        }
    }
    return sev;
}

void Logger::setConfig(bool bNewFile) {
    std::lock_guard<std::mutex> lock(csLogger);
    logCfg.setThreshold();
    logCfg.setAll();
    logCfg.setSegment();
    logCfg.setExpire();
    logCfg.setPrintSwitches();
    if (bNewFile)
        setNewFileName();
    logCfg.setInitialized(true);
    setNewLogHeaderData();
}

void Logger::setLogHeader(const char* header) {
    if (!header || !*header)
        return;
    std::lock_guard<std::mutex> lock(csLogger);
    pLogHeader.assign(header);
}

size_t Logger::HexPrint(char* out, size_t outSize, const unsigned char* in, size_t n) {
    static const char hex[] = "0123456789ABCDEF";
    if (!out || outSize < 2)
        return 0;
    size_t o = 0;
    bool full = false;
    for (size_t g = 0; g < n && !full; g += 16) {
        for (size_t i = g; i < n && i < g + 16; ++i) {
            if (o + 4 > outSize) {
                full = true;
                break;
            }
            out[o++] = hex[in[i] >> 4];
            out[o++] = hex[in[i] & 0xF];
        }
        if (o > 40890)
            break;
    }
    out[o] = '\0';
    out[o + 1] = '\0';
    return o;
}

std::string Logger::HexPrint(const void* in, size_t n) {
    std::string out(std::min(n, static_cast<size_t>(20464)) * 2 + 2, '\0');
    size_t len = HexPrint(out.data(), out.size(), static_cast<const unsigned char*>(in), n);
    out.resize(len);
    return out;
}

void Logger::setNewLogFileName(std::string& name, const char* base) {
    // Two names asked for within one millisecond would be equal: take the next
    // millisecond instead, so a name is never used twice by this process.
    int64_t ms = Clock::wallMs();
    if (ms <= lastStampMs)
        ms = lastStampMs + 1;
    lastStampMs = ms;
    WallTime w = Clock::toLocal(ms);
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".%02d%02d%02d_%02d%02d%02d_%03d.log", w.month, w.day,
             (w.year - 2000) % 100, w.hour, w.minute, w.second, w.millisecond);
    name.assign(base ? base : "");
    name.append(suffix);
}

FILE* Logger::openFile(const std::string& name) {
    return fopen(name.c_str(), "a+");
}

void Logger::closeLogFile(FILE*& file) {
    if (!file)
        return;
    // No batch is being written to it meanwhile.
    std::lock_guard<std::mutex> writing(csLogFile);
    fflush(file);
    if (fclose(file) != 0)
        fputs("\n********** The file could not be closed\n\n", stdout);
    file = nullptr;
}

void Logger::setNewFileName() {
    const bool first = !bFirstRequestDone;
    bFirstRequestDone = true;
    const char* base = logCfg.getDebugFileName();
    if (!base)
        return;
    std::string name;
    setNewLogFileName(name, base);
    FILE* f = openFile(name);
    if (!f) {
        // Only the file of start-up is vital; later a new file that cannot be
        // opened leaves the logging where it was.
        if (first)
            // Reached with csLogger held (the first line opens the file).
            fatalStopLoggerHeldf("The log file, %s, is invalid, it could not be opened, exiting...\n",
                                 name.c_str());
        logCfg.setInitialized(true);
        logf(ksNO_PORT, 0, nullptr, severe,
             "The log file, %s, is invalid, it could not be opened, logging continues %s%s", name.c_str(),
             fLogFilePtrDebug ? "in " : "on the console", fLogFilePtrDebug ? pDebugLogFileName.c_str() : "");
        return;
    }
    closeLogFile(fLogFilePtrDebug);
    fLogFilePtrDebug = f;
    pDebugLogFileName = name;
}

void Logger::sendToConsole() {
    if (bLogToVantrel)
        return;
    if (logCfg.isStdout() || eLevel == severe)
        fwrite(tempMsg.data(), 1, tempMsg.size(), stdout);
}

namespace {

// One thread's lines held for the call it is in. The depth and the mark
// are plain numbers, which a thread reaches without the initialisation test
// its text needs: every library call opens and closes a batch, and most
// write nothing into it.
struct LineBatch {
    std::string bytes;
};
thread_local LineBatch tlBatch;
thread_local int tlBatchDepth = 0;
// Set when a line is held, cleared when the held lines are emptied.
thread_local bool tlBatchHeld = false;
constexpr size_t kBatchBytes = 65536;
// What a thread's batch buffer keeps between calls: one long call (the
// start-up's) must not leave its size behind for the thread's life.
constexpr size_t kBatchKeep = 8192;

// Empties the batch written out; its storage goes once the call is over.
void emptyBatch() {
    if (tlBatchDepth == 0 && tlBatch.bytes.capacity() > kBatchKeep)
        std::string().swap(tlBatch.bytes);
    else
        tlBatch.bytes.clear();
    tlBatchHeld = false;
}

} // namespace

void Logger::beginBatch() {
    ++tlBatchDepth;
}

void Logger::endBatch() {
    if (tlBatchDepth > 0 && --tlBatchDepth == 0 && tlBatchHeld)
        flushBatch();
}

void Logger::flushBatch() {
    if (!tlBatchHeld || tlBatch.bytes.empty())
        return;
    std::unique_lock<std::mutex> lock(csLogger);
    const uint32_t n = static_cast<uint32_t>(tlBatch.bytes.size());
    // A batch that fills the segment is written with the lock held, then the
    // file rotates (a rotation runs under csLogger, so none is under way here).
    if (!logCfg.isLogFile() || !fLogFilePtrDebug || segmentFull(ulLogFileSizeDebug + n)) {
        flushBatchHeld();
        return;
    }
    // The file is opened for appending: each write lands whole at its end,
    // so the lines need csLogger only to be counted.
    const int fd = fileno(fLogFilePtrDebug);
    ulLogFileSizeDebug += n;
    std::unique_lock<std::mutex> file(csLogFile);
    lock.unlock();
    writeFd(fd, tlBatch.bytes.data(), tlBatch.bytes.size());
    file.unlock();
    emptyBatch();
}

void Logger::flushBatchHeld() {
    if (tlBatch.bytes.empty())
        return;
    // Written where the lines would have gone one by one: the file open now.
    // The lines were taken for the file before any hand-over to the logging
    // library that happened within the batch (the start-up's), so they still
    // go there rather than being lost.
    if (logCfg.isLogFile() && fLogFilePtrDebug) {
        ulLogFileSizeDebug += static_cast<uint32_t>(writeToFile(tlBatch.bytes.data(), tlBatch.bytes.size()));
        tlBatch.bytes.clear();
        if (!bInRotation && segmentFull(ulLogFileSizeDebug))
            rotate();
    }
    emptyBatch();
}

void Logger::sendToFile() {
    if (bLogToVantrel || !logCfg.isLogFile() || !fLogFilePtrDebug)
        return;
    // A rotation writes the new file's header itself, at once.
    if (tlBatchDepth > 0 && !bInRotation) {
        tlBatch.bytes.append(tempMsg);
        tlBatchHeld = true;
        if (tlBatch.bytes.size() >= kBatchBytes)
            flushBatchHeld();
        return;
    }
    ulLogFileSizeDebug += static_cast<uint32_t>(writeToFile(tempMsg.data(), tempMsg.size()));
    if (!bInRotation && segmentFull(ulLogFileSizeDebug))
        rotate();
}

bool Logger::segmentFull(uint32_t size) const {
    return logCfg.getSegment() != 0 && size >= logCfg.getSegment();
}

size_t Logger::writeToFile(const char* data, size_t n) {
    // One write(2) per call on the stream's descriptor: the stream's own buffer
    // is never used, so nothing waits in it for a flush.
    return writeFd(fileno(fLogFilePtrDebug), data, n);
}

size_t Logger::writeFd(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (w == 0)
            break;
        done += static_cast<size_t>(w);
    }
    return done;
}

void Logger::rotate() {
    bInRotation = true;
    std::string name;
    setNewLogFileName(name, logCfg.getDebugFileName());
    FILE* f = openFile(name);
    if (!f) {
        // Keep writing to the file in use; try again after another segment.
        ulLogFileSizeDebug = 0;
        std::string old = pDebugLogFileName;
        logf(ksNO_PORT, 0, nullptr, severe,
             "The log file, %s, is invalid, it could not be opened, logging continues in %s", name.c_str(),
             old.c_str());
        bInRotation = false;
        return;
    }
    closeLogFile(fLogFilePtrDebug);
    fLogFilePtrDebug = f;
    pDebugLogFileName = name;
    mLogFileListDebug.push_front(name);
    const uint32_t keep = logCfg.getExpire();
    if (keep != 0 && mLogFileListDebug.size() > keep) {
        std::string oldest = mLogFileListDebug.back();
        mLogFileListDebug.pop_back();
        if (oldest != pDebugLogFileName)
            remove(oldest.c_str());
    }
    ulLogFileSizeDebug = 0;
    setNewLogHeaderData();
    bInRotation = false;
}

void Logger::setNewLogHeaderData() {
    if (!pLogHeader.empty() && cfg.getConnectionLevel() == 65)
        log(pLogHeader.c_str(), ksNO_PORT, 0, nullptr, flow);
}

void Logger::clean() {
    flushBatchHeld();
    closeLogFile(fLogFilePtrDebug);
    pDebugLogFileName.clear();
    ulLogFileSizeDebug = 0;
    pLogHeader.clear();
    mLogFileListDebug.clear();
}
