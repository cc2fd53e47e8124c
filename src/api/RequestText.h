// Small text helpers shared by the request families of the engine: bounded
// formatting, the port's call-status text, the user-data log rule and the copy
// of an answer into the driver's buffer.
#ifndef KESTOVA_API_REQUESTTEXT_H
#define KESTOVA_API_REQUESTTEXT_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "kestova/kestova_types.h"

namespace reqtext {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The port's call-status text, "Unknown" for a port without a record.
std::string callState(ksPORT port);

// True for a driver's text longer than the largest frame that may be sent
// (getMaximumXMLMessageLength): no request carrying it could ever go out, so
// it is refused with its parameter before it is copied, escaped or logged.
// Reads at most one byte past that length.
bool tooLongForAFrame(const char* text);

// True when user data may appear in the log (log_print_udata). Every line that
// quotes pairs or values asks this one rule.
bool printUData();

// At most length bytes, cut at length - 1 and always terminated. length > 0.
void copyOut(char* buffer, int length, const char* text);

// One step of a reply wait: reply_wait_timer clamped to 10..1000 ms, at most
// the time-out.
int64_t waitStep(int64_t timeout);

// True for the request types whose answers carry user-data values.
bool isUDataAnswer(const char* type);

// A request id's text ("%08x"), written when it is first asked for: most
// lines that would show it are not written.
class RqText {
public:
    explicit RqText(ksRQ rq) : rq_(rq) {}
    const char* c_str() {
        if (!text_[0])
            std::snprintf(text_, sizeof text_, "%08x", static_cast<unsigned>(rq_));
        return text_;
    }

private:
    ksRQ rq_;
    char text_[16] = {};
};

} // namespace reqtext

#endif
