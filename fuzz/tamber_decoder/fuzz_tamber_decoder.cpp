// The agent client's decoder over arbitrary frames: what it takes must stay
// inside the frame, every text it hands on must be a text, what it refuses
// for its type must be left absent, and the event's owned members must free
// cleanly.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kestova/kvlist.h"
#include "mgmt/tamber/TamberInternal.h"

namespace {
void Discard(const char*) {}

size_t Touch(const char* s) {
    return s ? strlen(s) : 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17)
        return 0;
    TamberSetTraceSink(Discard); // the lines of mistyped attributes are formatted too
    message_t* msg = nullptr;
    REvent e;
    uint64_t unreadable = ~uint64_t{0};
    if (!TamberDecodeFrame(7, data, static_cast<int>(size), &msg, &e, &unreadable)) {
        if (msg || e.Event != 0 || unreadable != 0)
            abort();
        return 0;
    }
    if (e.Server != 7)
        abort();
    // What was refused for its type is named by its id and left absent.
    if (unreadable >> Attr_IDMAX)
        abort();
    if ((unreadable & TamberAttrBit(Attr_HeartbeatPeriod)) && e.nHeartbeatPeriod != 0)
        abort();
    if ((unreadable & TamberAttrBit(Attr_AppName)) && e.sAppName)
        abort();
    if ((unreadable & TamberAttrBit(Attr_CustomData)) && e.pCustomData)
        abort();
    size_t n = Touch(e.sAppName) + Touch(e.sCmdLine) + Touch(e.sCmdParams) + Touch(e.sVersion) + Touch(e.sWorkdir) +
               Touch(e.sOS_Error_string) + Touch(e.sConfigServerHost) + Touch(e.sConfigServerPort) +
               Touch(e.sStartScript) + Touch(e.sStopScript) + Touch(e.sHangupReason) + Touch(e.sVosticAppName) +
               Touch(e.sVosticHostName);
    if (n > size)
        abort();
    if ((e.pCustomData == nullptr) != (e.nCustomDataSize == 0) || e.nCustomDataSize > size)
        abort();
    for (TKVList* l : {e.kvErrorParams, e.kvAppParams, e.kvHostParams}) {
        if (!l)
            continue;
        TKVListInitScanLoop(l);
        while (TKVPair* p = TKVListNextPair(l))
            if (TKVListType(p) == KVTypeString)
                Touch(TKVListStringValue(p));
    }
    if (e.xkvData) {
        XKVListInitScanLoop(e.xkvData);
    }
    free_REvent_Fields(&e);
    msg_delete(msg);
    return 0;
}
