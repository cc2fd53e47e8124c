// The bases of the configuration-server wire messages (requests written with
// GCMessage, replies read from a GCIXMessage), the record list of replies
// that carry several records, and the event holder.
#ifndef KESTOVA_CFG_CLIENT_CFG_MESSAGE_H
#define KESTOVA_CFG_CLIENT_CFG_MESSAGE_H

#include <stdint.h>

#include "kestova/cfgclient.h"
#include "kestova/glist.h"
#include "service/msg/GCIMessage.h"
#include "service/msg/GCMessage.h"

struct request;

// Attribute 2 of every request and reply.
inline constexpr uint32_t IATRCFG_REQUESTID = 2;
// The skip-unpack flag of a reply: keep record texts packed (the session's
// CHF_SKIPUNPACK has the same value).
inline constexpr uint32_t CFG_MSG_SKIPUNPACK = 4096;

// Results of cfg_input_message::export_event.
enum : int {
    CFG_EXPORT_LAST = 0, // the event is complete and the last one
    CFG_EXPORT_NONE = 1, // no event
    CFG_EXPORT_MORE = 2, // the event is complete and more follow
};

class cfg_message {
public:
    virtual ~cfg_message() = default;
    virtual int get_message_id() const = 0;

    CfgRequestID get_request_id() const { return request_id; }
    void set_request_id(CfgRequestID id) { request_id = id; }
    uint32_t get_protocol_id() const { return protocol_id; }
    void set_protocol_id(uint32_t id) { protocol_id = id; }
    uint32_t set_flag(uint32_t flag) { return flags |= flag; }
    bool get_flag(uint32_t flag) const { return (flags & flag) != 0; }

protected:
    cfg_message() = default;
    cfg_message(const cfg_message&) = delete;
    cfg_message& operator=(const cfg_message&) = delete;

    CfgRequestID request_id = -1;
    uint32_t protocol_id = 0;
    uint32_t flags = 0;
};

class cfg_output_message : public cfg_message {
public:
    // Writes the request id; the request classes add theirs after it.
    virtual bool store(GCMessage& message);
    // The event type whose arrival completes the request.
    virtual int get_input_event() const { return CFGUnknownEvent; }
    // The object type the request names (attribute 10) into `type`; false
    // when it names none.
    virtual bool get_object_type(int32_t& type) const {
        (void)type;
        return false;
    }
};

// A received frame: the attribute reader over its bytes, silent about
// missing or mistyped attributes (a reply leaves out what it need not send).
// The frame is walked whole before the reader indexes it: a frame that does
// not parse (an attribute running past its end, a bad length or letter, an
// attribute twice, a frame shorter than its header) is damaged, and the
// reader then holds only the attributes before the fault, so nothing is
// reported from inside the base reader's constructor, where this class's
// silent error hook is not yet in place.
class GCIXMessage : public GCIMessage {
public:
    // Takes the connection library's received request and releases it.
    explicit GCIXMessage(struct request* frame);
    // Reads bytes the caller keeps alive for the reader's life.
    GCIXMessage(const void* data, unsigned int size);
    ~GCIXMessage() override;

    // Why the frame cannot be read whole, or NULL when it can.
    const char* damage() const { return why[0] ? why : nullptr; }
    // Whether the request id is known: read as an integer, or absent from a
    // whole frame (a notification, 0). A frame damaged before it, or one
    // that carries it as another type, may have answered any request.
    bool request_id_read() const;
    // The request id when read, else 0.
    CfgRequestID get_request_id() const;

    // The bytes of a text attribute inside the frame and their number, not
    // terminated; NULL and 0 when the attribute is absent or not a text (an
    // integer's value never becomes a length).
    const char* get_string_buf(unsigned id, unsigned& size) const;

protected:
    void error(va_list, const char*) override {}

private:
    struct checked_frame;
    explicit GCIXMessage(const checked_frame& checked);

    struct request* frame = nullptr;
    char why[128] = {};
};

class cfg_input_message : public cfg_message {
public:
    // Reads the request id (0 when absent: notifications carry none).
    virtual bool load(GCIXMessage& message);
    // Sets cfgRequestID; one of the CFG_EXPORT_ results.
    virtual int export_event(CfgEvent& event);
};

// The records of a reply that carries several, in order. The holder owns the
// nodes; a record passes to the event it is handed to.
struct cfg_result_t {
    cfg_result_t() : accumulator(ListCreate()) {}
    ~cfg_result_t() { ListDelete(accumulator); }
    cfg_result_t(const cfg_result_t&) = delete;
    cfg_result_t& operator=(const cfg_result_t&) = delete;

    // Moves to the first node, then to the next; the node reached, or NULL.
    NODE* step() {
        iterator = iterator ? iterator->pNodeNext : accumulator->pNodeHead;
        return iterator;
    }
    bool has_more() const { return iterator && iterator->pNodeNext; }
    uint32_t count() const { return accumulator->nObjectsCount; }

    NODE* iterator = nullptr;
    LIST* accumulator;
};

// One event by value; its payload is released with the holder.
class cfg_event {
public:
    // Type 13 and server -1 leave those fields zero.
    cfg_event(int event_type, int server);
    ~cfg_event();
    cfg_event(const cfg_event&) = delete;
    cfg_event& operator=(const cfg_event&) = delete;

    operator CfgEvent*() { return &event; }
    // Releases the payload and clears the record for the next event.
    void destroy();

    CfgEvent event;
};

#endif
