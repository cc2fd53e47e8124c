// Text helpers of the request families.
#include "api/RequestText.h"

#include <cstdlib>
#include <cstring>

#include "api/Kestova.h"

#include "settings/Configuration.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"

namespace reqtext {

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // Measuring uses up an argument list, so the sizing pass walks a copy and leaves args fresh
    // for the writing pass.
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // The extra byte is room for the terminator, trimmed off again below. An empty result or a
        // formatting error (n <= 0) gives an empty string.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

bool tooLongForAFrame(const char* text) {
    const size_t most = static_cast<size_t>(getMaximumXMLMessageLength());
    return text && strnlen(text, most + 1) > most;
}

std::string callState(ksPORT port) {
    Port* p = portList.getPort(port);
    return p ? p->getCallStatusString() : "Unknown";
}

bool printUData() {
    return Utilities::isUDataLogged();
}

void copyOut(char* buffer, int length, const char* text) {
    size_t cap = static_cast<size_t>(length);
    // With length 5 and "abcdef", n is 4: "abcd" is copied and one zero follows. A length of 0
    // would wrap cap - 1 round.
    size_t n = strnlen(text ? text : "", cap - 1);
    if (n)
        memcpy(buffer, text, n);
    memset(buffer + n, 0, cap - n);
}

int64_t waitStep(int64_t timeout) {
    const char* text = cfg.getReplyWaitTimer();
    long v = text ? strtol(text, nullptr, 10) : 0;
    // "5", a missing timer or text without a number gives 10, and "5000" gives 1000. The time-out
    // is applied last, so a time-out of 3 gives 3, below the usual minimum.
    int64_t step = v <= 9 ? 10 : (v > 1000 ? 1000 : v);
    return step > timeout ? timeout : step;
}

bool isUDataAnswer(const char* type) {
    return Utilities::isUDataAnswerType(type);
}

} // namespace reqtext
