// What the Conf functions share inside the library: the open session of a
// handle, and the endpoint texts of a session into buffers of given sizes.
#ifndef KESTOVA_CFG_CLIENT_CFG_CONF_OPEN_H
#define KESTOVA_CFG_CLIENT_CFG_CONF_OPEN_H

#include <stddef.h>

#include "cfg/client/cfg_session_records.h"

class cfg_connection_handler;

// The open session registered under the handle, or null.
cfg_connection_handler* cfg_find_open_session(cfg_handle_t handle);

// After a call on the caller's thread that may have waited on the session: a
// session the wait saw ended for good (closed by the application's event
// function, or ended by the server's own disconnection) is destroyed now,
// its descriptor closed, unless an outer wait or input callback still runs
// in it (that one finishes it). True when it was destroyed.
bool cfg_end_removed_session(cfg_connection_handler* session);

// The host and port of the open or closed session's current endpoint (or,
// with `next`, of the endpoint after it, wrapping to the first), each cut
// to its buffer and terminated. 1, or -1 without session, endpoint (next:
// a second one), buffer or room.
int cfg_get_connection_info(cfg_handle_t server, bool next, char* host, size_t host_size, char* port,
                            size_t port_size);

#endif
