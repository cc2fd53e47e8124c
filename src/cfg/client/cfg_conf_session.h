// What the Conf look-ups read of a session: whether it is open, and the
// description of the server it talks to. The session handler implements it
// beside cfg_cache_session; the look-ups find it through the connection
// manager by its handle.
#ifndef KESTOVA_CFG_CLIENT_CFG_CONF_SESSION_H
#define KESTOVA_CFG_CLIENT_CFG_CONF_SESSION_H

#include <stdint.h>

#include "cfg/client/cfg_session_records.h"

struct cfg_server_schema;

class cfg_conf_session {
public:
    // Open while the connection is neither terminated nor disconnected.
    virtual bool is_open() = 0;
    // The server's version and host records, schema version text and the
    // rest, as the handshake left them; null before the server told.
    virtual cfg_server_schema* get_server_schema() = 0;
    // The protocol number the server reported (0 before).
    virtual uint32_t get_protocol_id() = 0;

protected:
    ~cfg_conf_session() = default;
};

// The open session registered under the handle, or null.
cfg_conf_session* cfg_find_open_session(cfg_handle_t handle);

#endif
