// What an object cache needs of the session it loads through. The session
// handler implements it; the connection manager finds a session again by its
// connection handle (cfg_connection_manager::find_session), which is how a
// cache reaches its session whenever the session may have gone away.
#ifndef KESTOVA_CFG_CLIENT_CFG_CACHE_SESSION_H
#define KESTOVA_CFG_CLIENT_CFG_CACHE_SESSION_H

#include "cfg/client/cfg_message.h"
#include "cfg/client/cfg_session_records.h"
#include "kestova/cfgclient.h"

class cfg_cache_session {
public:
    // Wraps the message into a request that owns it and sends it with the
    // callback: from the call on the message is the session's, and a failed
    // send destroys it and returns the error. The request id is given to the
    // message before it is written.
    // Asynchronous mode: returns at once; the message, with its request id,
    // lives until its request completes or fails.
    // Synchronous mode: returns once callback->is_completed() is true (0),
    // the session is lost (its error code) or the wait times out
    // (CFGServerNotFound); the message may be gone by then.
    // Every later event carrying the request id goes to the callback:
    // Error (0) and ServerDisconnected (11) to on_error, which ends the
    // request; any other type to on_data, and the completing event
    // (get_input_event, EndObjectList for GETOBJECTINFO) also to
    // on_request_complete and then on_complete, which ends it. Then every
    // event, carrying an id or not, goes to each dispatcher's on_event in the
    // order of registration (the next one taken before the call, so a
    // dispatcher may remove itself).
    virtual CfgErrorCode send_request(cfg_output_message& message, cfg_request_callback* callback) = 0;
    virtual CfgCallMode get_call_mode() = 0;
    // 1; -1 when the dispatcher is registered already (add) or not (remove).
    virtual int add_dispatch(cfg_dispatch_interface& dispatch) = 0;
    virtual int remove_dispatch(cfg_dispatch_interface& dispatch) = 0;
    // The connection handle the session is registered under.
    virtual cfg_handle_t get_session_handle() = 0;

protected:
    ~cfg_cache_session() = default;
};

#endif
