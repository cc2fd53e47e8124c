// A queued received message keeps its own copy of the bytes.
#include "zerrin/ResponseMsgsToProcess.h"

#include <cstring>

// Owns a copy of one received message, so the receive buffer can be refilled while it waits; the
// constructor leaves the copying to assign().
ResponseMsgsToProcess::ResponseMsgsToProcess(int descriptor, const char* text, int length)
    : fd(descriptor), iLen(0) {
    assign(descriptor, text, length);
}

void ResponseMsgsToProcess::assign(int descriptor, const char* text, int length) {
    fd = descriptor;
    iLen = length > 0 ? length : 0;
    // The extra byte holds the NUL, outside getLen().
    pXmlMsg.resize(static_cast<size_t>(iLen) + 1);
    if (text && iLen > 0)
        std::memcpy(pXmlMsg.data(), text, static_cast<size_t>(iLen));
    else
        std::memset(pXmlMsg.data(), 0, static_cast<size_t>(iLen));
    pXmlMsg[static_cast<size_t>(iLen)] = '\0';
}
