// The message bases, the received-frame reader and the event holder.
#include "cfg/client/cfg_message.h"

#include <string.h>

#include "cfg/client/cfg_event_processor.h"
#include "kestova/conn_api.h"

bool cfg_output_message::store(GCMessage& message) {
    return message.add_int_attrib(IATRCFG_REQUESTID, request_id) != 0;
}

GCIXMessage::GCIXMessage(struct request* r)
    : GCIMessage(r ? conn_request_data(r) : nullptr, r ? (unsigned)conn_request_length(r) : 0u), frame(r) {}

GCIXMessage::GCIXMessage(const void* data, unsigned int size) : GCIMessage(data, size) {}

GCIXMessage::~GCIXMessage() {
    if (frame)
        conn_free_request(frame);
}

const char* GCIXMessage::get_string_buf(unsigned id, unsigned& size) const {
    const gc_attr_t* a = get_attr(id);
    if (!a || a->type != attr_string) {
        size = 0;
        return nullptr;
    }
    size = (unsigned)a->size;
    return reinterpret_cast<const char*>(a->value.data);
}

bool cfg_input_message::load(GCIXMessage& message) {
    int id = 0;
    request_id = message.get_int(IATRCFG_REQUESTID, &id) == 0 ? id : 0;
    return true;
}

int cfg_input_message::export_event(CfgEvent& event) {
    event.cfgRequestID = request_id;
    return CFG_EXPORT_LAST;
}

cfg_event::cfg_event(int event_type, int server) {
    memset(&event, 0, sizeof event);
    if (event_type != CFGUnknownEvent)
        event.cfgEventType = event_type;
    if (server != -1)
        event.cfgServer = server;
}

cfg_event::~cfg_event() {
    cfg_event_processor::free(event);
}

void cfg_event::destroy() {
    cfg_event_processor::free(event);
    memset(&event, 0, sizeof event);
}
