// The settings, clock, log and fatal-stop services of this folder.
#include "zerrin/ZerrinEnv.h"

#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/FatalStop.h"
#include "settings/Locks.h"
#include "settings/Utilities.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zerrin {

namespace {

bool on(const char* v) {
    return Utilities::isTrue(v);
}
// Building a std::string from a null pointer is undefined, so null becomes an empty string here;
// callers of the text getters cannot tell the two apart.
std::string text(const char* v) {
    return v ? v : "";
}

} // namespace

bool logs(LogSeverity severity) {
    return logr.isAnyLogging(severity);
}

void log(LogSeverity severity, ksPORT port, ksRQ rq, const char* caller, const char* fmt, ...) {
    // The settings behind the write test change only under csThread, which
    // every caller holds: a line that is not written costs no csLogger (the
    // receive thread and the driver threads log at every step).
    if (!logs(severity))
        return;
    // Held from formatting until the logger returns, so lines from different threads go in one at
    // a time. The mutex is not recursive: a caller already holding csLogger must not log through
    // here.
    std::lock_guard<std::mutex> guard(csLogger);
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass over the same arguments needs a copy
    // taken beforehand. Every path out of here must end that copy.
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    // The returned length leaves out the terminator: 511 characters still fit in small, while 512
    // go on to a buffer of 513.
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(copy);
        logr.log(small, port, rq, caller, severity, KS_TEXT_MSG_NO);
        return;
    }
    // Longer lines are sized to their content, cut at the logger's limit.
    size_t size = static_cast<size_t>(n) + 1;
    // The extra one is room for the terminator, so at most kMaxText characters are kept and
    // vsnprintf drops the rest.
    if (size > Logger::kMaxText + 1)
        size = Logger::kMaxText + 1;
    std::vector<char> big(size);
    std::vsnprintf(big.data(), big.size(), fmt, copy);
    va_end(copy);
    logr.log(big.data(), port, rq, caller, severity, KS_TEXT_MSG_NO);
}

int64_t nowMs() {
    return Clock::monotonicMs();
}

bool usingCommonLib() {
    // The settings' atomic copy of the text: asked at every send and read step.
    return cfg.usingCommonLibNow();
}
bool hotStandby() {
    return on(cfg.getZerrinModeHA());
}
bool logPrintLoginReq() {
    return on(cfg.getLogPrintLoginReq());
}
bool logPrintSend() {
    return on(cfg.getLogPrintSend());
}
bool logPrintRecv() {
    return on(cfg.getLogPrintReceive());
}
bool logPrintHB() {
    return on(cfg.getLogPrintHB());
}
bool logPrintUData() {
    return on(cfg.getLogPrintUData());
}
bool logPrintAgentLogin() {
    return on(cfg.getLogPrintAgentLogin());
}
std::string logPrintUDataText() {
    return text(cfg.getLogPrintUData());
}
std::string logPrintAgentLoginText() {
    return text(cfg.getLogPrintAgentLogin());
}
std::string hotStandbyText() {
    return text(cfg.getZerrinModeHA());
}
ULONG originalTimeoutMs() {
    return cfg.getOriginalTimeout();
}

// Null or empty text gives 20000 ms. Other text is read up to its first non-digit, so "5000" gives
// 5000, while "0" or text with no leading number gives 0 and not the default.
ULONG socketActivityTimerMs() {
    const char* v = cfg.getSocketActivityTimer();
    if (!v || !*v)
        return 20000;
    return static_cast<ULONG>(std::strtoul(v, nullptr, 10));
}

int connectionLevel() {
    return cfg.getConnectionLevel();
}
std::string ivrName() {
    return text(cfg.getIVRName());
}
std::string loadSharingZerrins() {
    return text(cfg.getLoadSharingZerrins());
}

// Unlike text(), this keeps null apart from empty: null returns false and leaves out unchanged, an
// empty setting returns true with out empty.
bool clientSidePorts(std::string& out) {
    const char* v = cfg.getClientSidePorts();
    if (!v)
        return false;
    out = v;
    return true;
}

std::string tlsText() {
    return text(cfg.getTls());
}
bool tlsRequested() {
    return Utilities::isTrueTls(cfg.getTls());
}

// A printf format, not a finished message: its %s needs one C string argument, so a std::string
// must be passed by c_str().
const char* const kTlsRefused =
    "TLS was set on (tls = 1) after the connections were opened without the connection library, which "
    "alone carries TLS: %s is not connected, so that nothing is sent in plain text";

std::string certText() {
    return text(cfg.getCert());
}
std::string certKeyText() {
    return text(cfg.getCertKey());
}
std::string trustedCAText() {
    return text(cfg.getTrustedCA());
}
std::string dtdVersion() {
    return text(cfg.getDTDVersion());
}
bool legacyModeIsFalse() {
    return Utilities::isFalse(cfg.getLegacyMode());
}
void setLegacyModeTrue() {
    cfg.setLegacyMode("true");
}
std::string configurationDisplay() {
    return text(cfg.display());
}

bool logToVantrel() {
    return logr.isLogToVantrel();
}

// Takes csLogger itself, as log() does, but without asking logs() first.
void logNumbered(LogSeverity severity, int msgID) {
    std::lock_guard<std::mutex> guard(csLogger);
    logr.log(severity, msgID);
}

// The leading :: matters: unqualified, the name would find this function again, turn the C string
// back into a std::string and recurse without end.
void fatalStop(const std::string& line) {
    ::fatalStop(line.c_str());
}

} // namespace zerrin
