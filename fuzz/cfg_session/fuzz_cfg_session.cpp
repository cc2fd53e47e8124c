// A session's own reading of the server's answers over arbitrary frames: a
// synchronous session without connection, in the state the first byte
// picks, takes every event of each frame as it would from its input (the
// requests, then the dispatchers, the session first). The second byte picks
// the reply id of each frame; frames follow one another, each behind a
// 2-byte length.
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool keyed = (setenv("QORM_CFG_KEY", "2B7E151628AED2A6ABF7158809CF4F3C", 1), true);
    (void)keyed;
    if (size < 2 || size > 1 << 16)
        return 0;
    cfg_connection_handler session;
    session.get_cluster().add_atom("127.0.0.1", "2020", 4, "app", "u", "", "", false);
    session.get_cluster().get_next_cluster_data();
    const uint32_t states[] = {0, CHF_SERVERPROTREAD, CHF_SERVERPROTREAD | CHF_RESTORESESSION | CHF_MANUALHISTORYLOG,
                               CHF_SERVERPROTREAD | CHF_CLUSTERREAD | CHF_PROTREAD | CHF_OPTIONSREAD};
    session.set_flag(states[data[0] & 3]);
    session.set_status((data[0] & 4) ? CHS_INITIALIZED : CHS_BEINGINITIALIZED);
    size_t pos = 2;
    int frames = 0;
    while (pos + 2 <= size && frames++ < 16) {
        size_t n = (size_t)data[pos] << 8 | data[pos + 1];
        pos += 2;
        if (n < 5 || pos + n > size)
            break;
        int32_t id = cfg_reply_rows[(data[1] + frames) % 53].id;
        std::string frame(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        frame[1] = (char)(id >> 24);
        frame[2] = (char)(id >> 16);
        frame[3] = (char)(id >> 8);
        frame[4] = (char)id;
        GCIXMessage reader(frame.data(), (unsigned)frame.size());
        std::unique_ptr<cfg_input_message> m(cfg_lib_manager::instance()->get_message_manager().create_message(id));
        if (!m)
            abort();
        m->set_protocol_id(session.get_protocol_id());
        if (!m->load(reader))
            continue;
        cfg_event holder(13, -1);
        for (int guard = 0; guard < 1000; guard++) {
            int r = m->export_event(holder.event);
            if (r == CFG_EXPORT_NONE)
                break;
            session.process_response(holder.event);
            session.call_dispatches(holder.event);
            holder.destroy();
            if (r != CFG_EXPORT_MORE)
                break;
        }
    }
    return 0;
}
