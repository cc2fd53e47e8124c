// The message bases, the received-frame reader and the event holder.
#include "cfg/client/cfg_message.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cfg/client/cfg_event_processor.h"
#include "kestova/conn_api.h"
#include "service/msg/msg_wire.h"

// Turns received frames into readable messages and holds events with their payload. A frame is
// first walked by checked_frame, which cuts it at the first fault and notes the reason;
// GCIXMessage gives the base reader only the part before the fault and keeps the reason for
// damage(). Output messages write the request id, and input messages read it back and put it into
// the exported event. The event holder leaves the release of its payload to cfg_event_processor.
bool cfg_output_message::store(GCMessage& message) {
    return message.add_int_attrib(IATRCFG_REQUESTID, request_id) != 0;
}

// What the base reader is given: the whole frame, or the attributes before
// its first fault (the header alone when even that is missing), and why.
struct GCIXMessage::checked_frame {
    const void* data;
    unsigned int size;
    char why[sizeof GCIXMessage::why];

    // The walk is done within the constructor, so data and size are already cut when GCIXMessage
    // passes them to its base.
    checked_frame(const void* d, unsigned int n) : data(d), size(n), why() { check(); }

private:
    void check();
    void fail(unsigned prefix, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
};

namespace {
// A header with no attributes, handed to the base for a frame too short to
// have one of its own.
const unsigned char kEmptyHeader[kestova::msg::kHeaderSize] = {};
} // namespace

void GCIXMessage::checked_frame::fail(unsigned prefix, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    // Only the bytes before the faulty attribute remain visible; data still points to the start of
    // the frame.
    size = prefix;
}

void GCIXMessage::checked_frame::check() {
    using namespace kestova::msg;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!bytes || size < kHeaderSize) {
        // Null data is reported as 0 bytes, whatever size was given with it.
        snprintf(why, sizeof why, "a message of %u bytes is shorter than its header", bytes ? size : 0u);
        data = kEmptyHeader;
        size = kHeaderSize;
        return;
    }
    // The base reader's limits: one slot per id up to 255, room for 256
    // attributes of larger ids.
    uint64_t seen[4] = {};
    int large = 0;
    WireReader r(bytes, size);
    WireAttr a;
    for (;;) {
        // Taken before next() moves the reader on, so it is where the coming attribute starts and
        // where a faulty frame is cut.
        const unsigned at = (unsigned)r.offset();
        switch (r.next(a)) {
        case WireStatus::End:
            return;
        case WireStatus::Ok:
            break;
        case WireStatus::Truncated:
            return fail(at, "the attribute at offset %u runs past the end of the message (%u bytes)", at,
                        size);
        case WireStatus::BadString:
        case WireStatus::BadBinary:
        case WireStatus::BadBstring:
            return fail(at, "attribute %u at offset %u has a bad length", a.id, at);
        case WireStatus::BadLetter:
            return fail(at, "attribute %u at offset %u has the unknown type 0x%x", a.id, at,
                        (unsigned)(uint8_t)a.letter);
        }
        if (a.id <= 255) {
            // One bit per id in four 64-bit words: id 130 is bit 2 of seen[2], as 130 >> 6 is 2
            // and 130 & 63 is 2.
            uint64_t bit = uint64_t(1) << (a.id & 63);
            if (seen[a.id >> 6] & bit)
                return fail(at, "attribute %u at offset %u comes twice", a.id, at);
            seen[a.id >> 6] |= bit;
        } else if (++large > 256) {
            // The 256th large id still passes and the 257th stops the walk. Large ids are counted,
            // not checked for repeats.
            return fail(at, "more than 256 attributes with ids above 255");
        }
    }
}

GCIXMessage::GCIXMessage(const checked_frame& c) : GCIMessage(c.data, c.size) {
    // The checked frame is a temporary, so its text is copied rather than pointed to.
    memcpy(why, c.why, sizeof why);
}

GCIXMessage::GCIXMessage(struct request* r)
    : GCIXMessage(
          checked_frame(r ? conn_request_data(r) : nullptr, r ? (unsigned)conn_request_length(r) : 0u)) {
    frame = r;
}

GCIXMessage::GCIXMessage(const void* data, unsigned int size) : GCIXMessage(checked_frame(data, size)) {}

GCIXMessage::~GCIXMessage() {
    // Null when the reader was built over the caller's bytes. The request is kept until here
    // because the reader points into its data.
    if (frame)
        conn_free_request(frame);
}

bool GCIXMessage::request_id_read() const {
    const gc_attr_t* a = get_attr(IATRCFG_REQUESTID);
    return a ? a->type == attr_int : !damage();
}

CfgRequestID GCIXMessage::get_request_id() const {
    const gc_attr_t* a = get_attr(IATRCFG_REQUESTID);
    // For an integer attribute the size field holds the value itself, hence the type test before
    // it is used.
    return a && a->type == attr_int ? (CfgRequestID)a->size : 0;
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
    // The release must come before the memset, which wipes both the pointers and the type that
    // selects the payload row.
    cfg_event_processor::free(event);
    memset(&event, 0, sizeof event);
}
