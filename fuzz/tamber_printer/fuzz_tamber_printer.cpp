// The message printer over arbitrary frames: every line it writes is a
// complete text, a short block prints no byte it does not have, and the
// password attribute prints masked whatever its type.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mgmt/tamber/TamberInternal.h"

namespace {
void Check(const char* line) {
    static const char kName[] = "\tAttr_Password\t";
    if (!line)
        abort();
    if (strncmp(line, kName, sizeof kName - 1) == 0 && strcmp(line, "\tAttr_Password\t'*****'\n") != 0)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 17)
        return 0;
    TamberSetTraceSink(Check);
    // The first byte bounds the name table the common printer is given.
    int bound = data[0] % 4;
    message_t* msg = msg_unpack(data + 1, static_cast<int>(size - 1));
    if (!msg)
        return 0;
    Tamber_MessagePrint(msg);
    Tamber_MessageHeaderPrint(msg);
    static const char* const names[3] = {"a", "b", "c"};
    Common_MessagePrint(msg, bound, bound ? names : nullptr);
    msg_delete(msg);
    return 0;
}
