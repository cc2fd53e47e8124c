// The settings, clock, log and fatal-stop services this folder reads, gathered
// in one place: the log helper formats with bounded calls under csLogger.
#ifndef KESTOVA_ZERRIN_ZERRINENV_H
#define KESTOVA_ZERRIN_ZERRINENV_H

#include "kestova/kestova_types.h"
#include "settings/Logger.h"

#include <cstdint>
#include <string>

namespace zerrin {

// Formats one line (bounded) and hands it to the library's logger with
// message number 9900; takes csLogger itself, so the caller must not hold it.
void log(LogSeverity severity, ksPORT port, ksRQ rq, const char* caller, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Whether a line of this severity would be written (csThread held).
bool logs(LogSeverity severity);

// Monotonic milliseconds, for every interval of a connection.
int64_t nowMs();

bool usingCommonLib();
bool hotStandby();
bool logPrintLoginReq();
bool logPrintSend();
bool logPrintRecv();
bool logPrintHB();
bool logPrintUData();
bool logPrintAgentLogin();
std::string logPrintUDataText();
std::string logPrintAgentLoginText();
std::string hotStandbyText();
ULONG originalTimeoutMs();
ULONG socketActivityTimerMs();
int connectionLevel();
std::string ivrName();
// Unset and empty both give "".
std::string loadSharingZerrins();
// False when the setting was never given.
bool clientSidePorts(std::string& out);
std::string tlsText();
// tls "1": only the library road carries TLS; the raw road must not connect.
bool tlsRequested();
// The severe line of a raw-road connection refused under tls "1".
extern const char* const kTlsRefused;
std::string certText();
std::string certKeyText();
std::string trustedCAText();
std::string dtdVersion();
bool legacyModeIsFalse();
void setLegacyModeTrue();
std::string configurationDisplay();
bool logToVantrel();
void logNumbered(LogSeverity severity, int msgID);

// Writes the line to "Kestova_exit.log", prints and logs it, and ends the
// process with exit code -1.
[[noreturn]] void fatalStop(const std::string& line);

} // namespace zerrin

#endif
