// Every reply and notification over arbitrary frames: the frame checked
// whole, then (when it parses) load, every event exported and released, and
// a copy of each. The first byte picks
// the protocol and the skip-unpack flag, the second the reply id (the
// frame's own id is replaced by it); the rest is the frame.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"

namespace {

const uint32_t kProtocols[] = {300, 354, 359, 360, 362, 364, 365, 369, 370, 376, 378, 379, 380, 0, 363, 399};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keyed = (setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1), true);
    (void)keyed;
    if (size < 2 + 5 || size > 1 << 17)
        return 0;
    uint32_t protocol = kProtocols[data[0] & 0x0F];
    bool skip = data[0] & 0x80;
    int32_t id = cfg_reply_rows[data[1] % 53].id;
    std::string frame(reinterpret_cast<const char*>(data + 2), size - 2);
    frame[1] = (char)(id >> 24);
    frame[2] = (char)(id >> 16);
    frame[3] = (char)(id >> 8);
    frame[4] = (char)id;
    GCIXMessage reader(frame.data(), (unsigned)frame.size());
    // The session loads no frame that does not parse whole; the reader then
    // holds the attributes before the fault, all within the frame.
    if (reader.damage()) {
        if (reader.get_size() > frame.size())
            abort();
        return 0;
    }
    std::unique_ptr<cfg_input_message> m(
        cfg_lib_manager::instance()->get_message_manager().create_message(id));
    if (!m)
        abort();
    m->set_protocol_id(protocol);
    if (skip)
        m->set_flag(CFG_MSG_SKIPUNPACK);
    if (!m->load(reader))
        return 0;
    cfg_event holder(13, -1);
    for (int guard = 0; guard < 100000; guard++) {
        int r = m->export_event(holder.event);
        if (r == CFG_EXPORT_NONE)
            break;
        if (CfgEvent* copy = ConfCopyEvent(&holder.event))
            ConfFreeEvent(copy);
        holder.destroy();
        if (r != CFG_EXPORT_MORE)
            break;
    }
    return 0;
}
