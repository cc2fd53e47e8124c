// The message-server client's two readers of a server message, given the
// bytes of one frame: the attribute message then msg2MCMessage, as the
// delivery does, and the in-place MCMessageUnPack. What one of them takes is
// packed again both ways, and both packed forms read back alike.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kestova/gformat.h"
#include "kestova/mc.h"
#include "kestova/message.h"
#include "mgmt/mc/MCMessagePack.h"
#include "service/msg/GCMessage.h"

namespace {

int quiet(void*, int, const char*, va_list) {
    return 0;
}

volatile unsigned g_sink;

void touch(const TMCMessage* m) {
    unsigned sum = m->msgType + (unsigned)m->msgKey.iFlags;
    if (m->msgKey.szKeyValue)
        sum += (unsigned)strlen(m->msgKey.szKeyValue);
    if (m->pvData)
        for (long i = 0; i < m->lDataLength; i++)
            sum += static_cast<const unsigned char*>(m->pvData)[i];
    for (TKVList* l : {m->pkvlKey, m->pkvlData})
        for (TKVPair* p = l ? l->list : nullptr; p; p = p->kv_next)
            sum++;
    g_sink = sum;
}

std::string packed_via_attributes(TMCMessage* m) {
    message_t* msg = msg_create((int)m->msgType);
    if (!msg || MCMessage2msg(m, msg) != 0)
        abort();
    std::string out((size_t)msg_get_packed_size(msg), '\0');
    int n = msg_pack(msg, reinterpret_cast<unsigned char*>(out.data()), (int)out.size());
    if (n != (int)out.size())
        abort();
    msg_delete(msg);
    return out;
}

std::string packed_in_place(TMCMessage* m) {
    GCMessage out((int)m->msgType);
    if (MCMessagePack(m, out) <= 0)
        abort();
    return std::string(reinterpret_cast<const char*>(out.get_buffer()), (size_t)out.get_size());
}

// A message read once is packed alike both ways, and that reads again.
void round_trip(TMCMessage* m) {
    std::string a = packed_via_attributes(m), b = packed_in_place(m);
    if (a != b)
        abort();
    TMCMessage* again = mcAllocMessage();
    if (MCMessageUnPack(again, a.data(), a.size()) != 0 || again->msgType != m->msgType ||
        again->lDataLength != m->lDataLength)
        abort();
    mcFreeMessage(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    comlib_set_print_func(nullptr, quiet);
    TMCMessage* viaAttributes = nullptr;
    if (message_t* msg = msg_unpack(data, (int)size)) {
        viaAttributes = mcAllocMessage();
        if (msg2MCMessage(msg, viaAttributes) == 0) {
            touch(viaAttributes);
            round_trip(viaAttributes);
        }
        msg_delete(msg);
    }
    TMCMessage* inPlace = mcAllocMessage();
    if (MCMessageUnPack(inPlace, data, size) == 0) {
        touch(inPlace);
        round_trip(inPlace);
    }
    mcFreeMessage(inPlace);
    mcFreeMessage(viaAttributes);
    return 0;
}
