// What the Conf functions share inside the library: the open session of a
// handle, and the endpoint texts of a session into buffers of given sizes.
#ifndef KESTOVA_CFG_CLIENT_CFG_CONF_OPEN_H
#define KESTOVA_CFG_CLIENT_CFG_CONF_OPEN_H

#include <stddef.h>

#include "cfg/client/cfg_session_records.h"

class cfg_connection_handler;

// The open session registered under the handle, or null.
cfg_connection_handler* cfg_find_open_session(cfg_handle_t handle);

// The host and port of the open or closed session's current endpoint (or,
// with `next`, of the endpoint after it, wrapping to the first), each cut
// to its buffer and terminated. 1, or -1 without session, endpoint (next:
// a second one), buffer or room.
int cfg_get_connection_info(cfg_handle_t server, bool next, char* host, size_t host_size, char* port,
                            size_t port_size);

#endif
