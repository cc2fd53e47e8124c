// A queued received message keeps its own copy of the bytes.
#include "zerrin/ResponseMsgsToProcess.h"

#include <cstring>

ResponseMsgsToProcess::ResponseMsgsToProcess(int descriptor, const char* text, int length)
    : fd(descriptor), pXmlMsg(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0'),
      iLen(length > 0 ? length : 0) {
    if (text && iLen > 0)
        std::memcpy(pXmlMsg.data(), text, static_cast<size_t>(iLen));
}
