// Log lines of the message classes: formatted by the caller's thread, handed to
// the library's logger under csLogger, sized to the line (no per-object log buffer).
#ifndef KESTOVA_PROTOCOL_PROTOCOLLOG_H
#define KESTOVA_PROTOCOL_PROTOCOLLOG_H

#include <cstddef>
#include <string>

#include "kestova/kestova_types.h"
#include "settings/LogSeverity.h"

// A quoted frame text is cut at this many bytes in a log line.
constexpr size_t kFrameQuoteMax = 65000;

// The only way a log line quotes the XML of a frame, sent or received, whatever
// its type: every Password value reads "********", and while user data may not
// be logged (Utilities::isUDataLogged) the content of every UDataEx element
// reads the Utilities::uDataNotLogged form. Cut at kFrameQuoteMax bytes.
std::string quoteFrame(const char* xml, size_t length);

// One own log line: the port (ksNO_PORT for none), request id 0 lets the logger
// take the port's latest one, caller name may be null.
void protoLog(LogSeverity severity, ksPORT port, const char* caller, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Whether a line of this severity would be written (to skip building traces).
bool protoLogEnabled(LogSeverity severity);

// True when the library's log goes to the logging library (numbered events).
bool protoLogToVantrel();

// A numbered event of the logging library's catalogue with up to three text
// arguments (unused ones null).
void protoLogEvent(LogSeverity severity, int id, const char* a1 = nullptr, const char* a2 = nullptr,
                   const char* a3 = nullptr);

// "%s attribute data missing in %s response message from Zerrin", or event 20000
// when `numbered` and the log goes to the logging library.
void protoLogMissingAttribute(const char* attribute, const char* msgType, ksPORT port, bool numbered);

#endif
