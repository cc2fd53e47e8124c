// The message-server message: allocation, its packed form (one table of
// attributes, written forwards into an attribute message and backwards by the
// in-place writer, so both give the same bytes), the two readers, detaching.
#include "mgmt/mc/MCMessagePack.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "kestova/gformat.h"
#include "service/msg/GCIMessage.h"

namespace {

// Creates, packs, reads and frees message-server messages. The table kFields ties an attribute id
// to a getter, which also decides whether the attribute is written, and to a setter for plain
// integers; both writers follow it and both readers borrow its setters. Strings, lists and binary
// data need their own handling in the readers, through helpers that release the old value before
// storing the new one. A message owns what its pointers refer to until mcFreeMessage releases it
// or a detach call hands it over.
enum class Kind : uint8_t { Int, Bin, Str, List };

// Integers use i, binary data uses p and len, strings and lists use p alone. The pointer is
// borrowed from the message and is good only while that message keeps the value.
struct Value {
    int32_t i = 0;
    const void* p = nullptr;
    int len = 0;
};

// Fills the value and says whether the attribute is written.
using Get = bool (*)(const TMCMessage&, Value&);
using SetInt = void (*)(TMCMessage&, int32_t);

// A null setter marks an attribute that the readers cannot store as a plain integer.
struct Field {
    uint32_t id;
    Kind kind;
    Get get;
    SetInt set; // integer attributes a reader takes
};

// Returns true so that a getter can store the value and join its own condition with &&.
bool always_int(Value& v, int32_t i) {
    v.i = i;
    return true;
}
// Used for both 15 and 16, so data and its length are written together or not at all.
bool has_data(const TMCMessage& m) {
    return m.lDataLength > 0 && m.pvData;
}

// The packed form, in the order the attributes are added to an attribute
// message (which puts the last added first on the wire). 13 is only read.
constexpr Field kFields[] = {
    {0, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, (int32_t)m.msgGUID.Data1); },
     [](TMCMessage& m, int32_t i) { m.msgGUID.Data1 = (uint32_t)i; }},
    {1, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, m.msgGUID.Data2); },
     [](TMCMessage& m, int32_t i) { m.msgGUID.Data2 = (uint16_t)i; }},
    {2, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, m.msgGUID.Data3); },
     [](TMCMessage& m, int32_t i) { m.msgGUID.Data3 = (uint16_t)i; }},
    {3, Kind::Bin,
     [](const TMCMessage& m, Value& v) {
         v.p = m.msgGUID.Data4;
         v.len = 8;
         return true;
     },
     nullptr},
    {4, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, (int32_t)m.msgType); },
     [](TMCMessage& m, int32_t i) { m.msgType = (TMCMessageType)i; }},
    {5, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, (int32_t)m.msgPriority); },
     [](TMCMessage& m, int32_t i) { m.msgPriority = (TMCMessagePriority)i; }},
    {6, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, (int32_t)m.msgOrigin); },
     [](TMCMessage& m, int32_t i) { m.msgOrigin = (TMCMessageOrigin)i; }},
    {7, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, m.msgKey.iFlags) && v.i != 0; },
     [](TMCMessage& m, int32_t i) { m.msgKey.iFlags = i; }},
    {8, Kind::Int,
     [](const TMCMessage& m, Value& v) { return always_int(v, m.msgKey.iKeyValue) && (m.msgKey.iFlags & 1); },
     [](TMCMessage& m, int32_t i) { m.msgKey.iKeyValue = i; }},
    {9, Kind::Int,
     [](const TMCMessage& m, Value& v) {
         // The flag bits choose the key parts: 1 the integer, 2 the unsigned long, 4 the string.
         // Flags of 5 write 7, 8 and, if there is a string, 10, but not 9.
         return always_int(v, (int32_t)m.msgKey.ulKeyValue) && (m.msgKey.iFlags & 2);
     },
     [](TMCMessage& m, int32_t i) { m.msgKey.ulKeyValue = (uint32_t)i; }},
    {10, Kind::Str,
     [](const TMCMessage& m, Value& v) {
         v.p = m.msgKey.szKeyValue;
         return (m.msgKey.iFlags & 4) && v.p;
     },
     nullptr},
    {11, Kind::List,
     [](const TMCMessage& m, Value& v) {
         v.p = m.pkvlKey;
         return v.p != nullptr;
     },
     nullptr},
    {12, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, (int32_t)m.timeGenerated); },
     [](TMCMessage& m, int32_t i) { m.timeGenerated = i; }},
    {13, Kind::Int, [](const TMCMessage&, Value&) { return false; },
     [](TMCMessage& m, int32_t i) { m.timeReceived = i; }},
    {14, Kind::Int, [](const TMCMessage& m, Value& v) { return always_int(v, (int32_t)m.mtSubscrType); },
     [](TMCMessage& m, int32_t i) { m.mtSubscrType = (TMCMessageType)i; }},
    {16, Kind::Int,
     [](const TMCMessage& m, Value& v) { return always_int(v, (int32_t)m.lDataLength) && has_data(m); },
     nullptr},
    {15, Kind::Bin,
     [](const TMCMessage& m, Value& v) {
         // The length also travels separately as 16, and the readers compare it with the real size
         // of this attribute.
         v.p = m.pvData;
         v.len = (int)m.lDataLength;
         return has_data(m);
     },
     nullptr},
    {17, Kind::List,
     [](const TMCMessage& m, Value& v) {
         v.p = m.pkvlData;
         return v.p != nullptr;
     },
     nullptr},
};

// Null means either an unknown id or one without a setter, such as 16, so a caller with an
// arbitrary id must test the result.
const Field* integer_field(uint32_t id) {
    for (const Field& f : kFields)
        if (f.id == id)
            return f.set ? &f : nullptr;
    return nullptr;
}

// The old text is freed first, so the new text must not lie inside it. The given length need not
// include a terminator, since one is added. If memory runs out the slot is left null.
void replace_string(char*& slot, const char* text, size_t n) {
    free(slot);
    slot = static_cast<char*>(malloc(n + 1));
    if (slot) {
        memcpy(slot, text, n);
        slot[n] = 0;
    }
}

// Takes over the list, which mcFreeMessage later frees with the message.
void replace_list(TKVList*& slot, TKVList* list) {
    if (slot)
        TKVListFree(slot);
    slot = list;
}

void clear_data(TMCMessage* m) {
    free(m->pvData);
    m->pvData = nullptr;
    m->lDataLength = 0;
}

// Data whose announced length is not the length it has is dropped: a
// reader of lDataLength bytes must never pass the copy.
void take_data(TMCMessage* m, int32_t announced, const unsigned char* p, int have) {
    // The old data goes even when the new data is then refused, so a message never keeps data from
    // an earlier read.
    clear_data(m);
    // Announced 10 with 9 present leaves the message without data, but does not by itself fail the
    // read. Callers pass -1 or another negative length when the data is missing or has the wrong
    // type.
    if (announced <= 0 || !p || have != announced)
        return;
    m->pvData = malloc((size_t)have);
    if (m->pvData) {
        memcpy(m->pvData, p, (size_t)have);
        // Set only after the allocation succeeded, so a length never stands beside a null pointer.
        m->lDataLength = have;
    }
}

// Reports through the common print hook; the check of a value the reader
// does not judge itself (a list that does not unpack) fails it too.
class McReader : public GCIMessage {
public:
    McReader(const void* d, unsigned s) : GCIMessage(d, s) {}
    // The format is argument 2 for the attribute because a member function counts its object as
    // argument 1.
    void fail(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        comlib_vprintf(0, fmt, ap);
        va_end(ap);
        failed = true;
    }
    // Joins the two sources of failure: calls of fail made in this code and errors noted by the
    // base class.
    bool bad() const { return failed || is_error(); }

protected:
    void error(va_list ap, const char* fmt) override { comlib_vprintf(0, fmt, ap); }

private:
    bool failed = false;
};

} // namespace

int MCMessagePack(TMCMessage* mcmsg, GCMessage& out) {
    if (!mcmsg)
        return 0;
    // Backwards: the in-place writer keeps the order it is given.
    for (size_t k = sizeof kFields / sizeof kFields[0]; k-- > 0;) {
        const Field& f = kFields[k];
        // Made anew for each field, because a getter fills only the members its kind needs.
        Value v;
        if (!f.get(*mcmsg, v))
            continue;
        int rc = 0;
        switch (f.kind) {
        case Kind::Int:
            rc = out.add_int_attrib(f.id, v.i);
            break;
        case Kind::Bin:
            rc = out.add_binary_attrib(f.id, v.p, v.len);
            break;
        case Kind::Str:
            rc = out.add_string_attrib(f.id, static_cast<const char*>(v.p));
            break;
        case Kind::List:
            rc = out.add_kvlist_attrib(f.id, static_cast<TKVList*>(const_cast<void*>(v.p)));
            break;
        }
        // Here 0 means failure. The output may already hold some attributes by then, so its
        // content is of no use after a result of 0.
        if (rc == 0)
            return 0;
    }
    return out.get_size();
}

extern "C" {

KS_API int mcGenerateMessageGUID(g_uuid_t* guid) {
    return guid && g_uuid_create(guid) == G_UUIDRES_OK ? 0 : -1;
}

KS_API TMCMessage* mcAllocMessage(void) {
    // Zeroed memory matters: mcFreeMessage and the replace helpers treat any non-null pointer in
    // the message as something to free.
    auto* m = static_cast<TMCMessage*>(calloc(1, sizeof(TMCMessage)));
    if (!m)
        return nullptr;
    mcGenerateMessageGUID(&m->msgGUID);
    m->msgPriority = MCMSG_PRIORITY_NORMAL;
    m->timeGenerated = (long)time(nullptr);
    return m;
}

KS_API int mcFreeMessage(TMCMessage* msg) {
    if (!msg)
        return 0;
    free(msg->msgKey.szKeyValue);
    // The lists are tested for null before they are freed; free itself accepts null, so the other
    // pointers need no test.
    if (msg->pkvlKey)
        TKVListFree(msg->pkvlKey);
    if (msg->pkvlData)
        TKVListFree(msg->pkvlData);
    free(msg->pvData);
    free(msg);
    return 0;
}

KS_API int mcGetProtocolVersion(TMCMessage* msg) {
    // The version is the integer key of a registration message and counts only if flag bit 1 says
    // that key is set. Other messages give 0.
    if (!msg || msg->msgType != MCMSG_REGISTERED || !(msg->msgKey.iFlags & 1))
        return 0;
    return msg->msgKey.iKeyValue;
}

KS_API int MCMessage2msg(TMCMessage* mcmsg, message_t* msg) {
    if (!mcmsg || !msg)
        return -1;
    for (const Field& f : kFields) {
        Value v;
        if (!f.get(*mcmsg, v))
            continue;
        switch (f.kind) {
        case Kind::Int:
            msg_add_int_attrib(msg, (int)f.id, v.i);
            break;
        case Kind::Bin:
            msg_add_binary_attrib(msg, (int)f.id, v.p, v.len);
            break;
        case Kind::Str:
            msg_add_string_attrib(msg, (int)f.id, static_cast<const char*>(v.p));
            break;
        case Kind::List:
            msg_add_kvlist(msg, (int)f.id, static_cast<TKVList*>(const_cast<void*>(v.p)));
            break;
        }
    }
    return 0;
}

KS_API int msg2MCMessage(message_t* msg, TMCMessage* mcmsg) {
    // Attributes that are missing leave the target's fields as they were. After -1 the target may
    // be partly filled and is still the caller's to free.
    if (!msg || !mcmsg)
        return -1;
    msg_iter_t it;
    msg_iter_init(msg, &it);
    while (attrib_t* a = msg_iter_next_attrib(&it)) {
        uint32_t id = a->attr_id;
        bool binary = a->attr_type == attr_bstring || a->attr_type == attr_binary;
        // Plain integers are settled through the table. Id 16 has no setter, so it falls through
        // to the switch, where it is checked against the data.
        if (const Field* f = integer_field(id)) {
            if (a->attr_type != attr_int)
                return -1;
            f->set(*mcmsg, a->attr_value._attr_int_value);
            continue;
        }
        switch (id) {
        case 3:
            // Shorter than the 8 bytes of the id: the conversion fails
            // rather than read past the value.
            if (!binary || msg_get_binary_length(a) < 8)
                return -1;
            memcpy(mcmsg->msgGUID.Data4, msg_get_binary_value(a), 8);
            break;
        case 10:
            if (a->attr_type != attr_string || !a->attr_value._attr_string_value)
                return -1;
            // The text is copied, so the message does not depend on the attribute message
            // afterwards.
            replace_string(mcmsg->msgKey.szKeyValue, a->attr_value._attr_string_value,
                           strlen(a->attr_value._attr_string_value));
            break;
        case 11:
        case 17: {
            // Lists of 65,536 bytes or more come as 'B': both kinds are taken.
            TKVList* list = binary ? msg_get_kvlist_value(a) : nullptr;
            if (!list)
                return -1;
            // From here the list belongs to the message, and one read earlier is freed.
            replace_list(id == 11 ? mcmsg->pkvlKey : mcmsg->pkvlData, list);
            break;
        }
        case 16: {
            if (a->attr_type != attr_int)
                return -1;
            int32_t announced = a->attr_value._attr_int_value;
            // Looked up by id, so the order of 15 and 16 does not matter. Data that arrives
            // without a 16 is ignored.
            attrib_t* data = msg_find_attrib(msg, 15);
            bool ok = data && (data->attr_type == attr_bstring || data->attr_type == attr_binary);
            take_data(mcmsg, announced, ok ? msg_get_binary_value(data) : nullptr,
                      ok ? msg_get_binary_length(data) : -1);
            break;
        }
        default: // 15 is read with 16; higher ids are not ours
            break;
        }
    }
    return 0;
}

KS_API int MCMessageUnPack(TMCMessage* mcmsg, const void* data, size_t size) {
    // The limit is the largest int, so the cast below loses nothing.
    if (!mcmsg || !data || size > 0x7FFFFFFF)
        return -1;
    McReader r(data, (unsigned)size);
    // Tested before the first field is stored, so a buffer refused here leaves the target
    // unchanged.
    if (r.bad())
        return -1;
    // These ids all have a setter, so the lookup cannot give null. The key parts 7 to 10 are left
    // out because they depend on the flags.
    for (uint32_t id : {0u, 1u, 2u, 4u, 5u, 6u, 12u, 14u}) {
        int v = 0;
        if (r.get_int(id, &v) == 0)
            integer_field(id)->set(*mcmsg, v);
    }
    r.get_binary(3, mcmsg->msgGUID.Data4, 8);
    if (r.is_present(7)) {
        int flags = 0;
        if (r.get_int(7, &flags) == 0)
            mcmsg->msgKey.iFlags = flags;
        int v = 0;
        // A key number is read only if its flag bit is set, so flags of 1 take 8 and ignore 9.
        if ((flags & 1) && r.get_int(8, &v) == 0)
            mcmsg->msgKey.iKeyValue = v;
        if ((flags & 2) && r.get_int(9, &v) == 0)
            mcmsg->msgKey.ulKeyValue = (uint32_t)v;
        if (const gc_attr_t* s = r.get_attr(10)) {
            // A wrong type is noted and reading goes on; the failure comes out in the final
            // result.
            if (s->type != attr_string)
                r.fail("invalid attr %d type, expected %d, present %d\n", 10, (int)attr_string, s->type);
            else
                replace_string(mcmsg->msgKey.szKeyValue, (const char*)s->value.data, (size_t)s->size);
        }
    }
    for (uint32_t id : {11u, 17u}) {
        if (!r.is_present(id))
            continue;
        // The list is a separate copy, which the message then owns; it does not refer to the
        // buffer.
        TKVList* list = r.dup_kvlist(id);
        if (!list)
            r.fail("attr %d is not a key-value list\n", (int)id);
        else
            replace_list(id == 11 ? mcmsg->pkvlKey : mcmsg->pkvlData, list);
    }
    if (r.is_present(16)) {
        int announced = 0;
        const unsigned char* p = nullptr;
        if (r.get_int(16, &announced) == 0) {
            // A negative length means 15 could not be read. It never equals a positive announced
            // length, so take_data drops the data.
            int have = r.get_binary(15, &p);
            take_data(mcmsg, announced, have >= 0 ? p : nullptr, have);
        }
    }
    // Unlike msg2MCMessage, which stops at the first wrong attribute, this reader judges at the
    // end. After -1 the message may hold values already read, and the caller still has to free it.
    return r.bad() ? -1 : 0;
}

KS_API void* MCMessageDetachData(TMCMessage* msg, long* size) {
    // Without data the size is left untouched, so the caller must test the pointer before using
    // it.
    if (!msg || !msg->pvData)
        return nullptr;
    void* d = msg->pvData;
    if (size)
        *size = msg->lDataLength;
    // Cleared so that mcFreeMessage does not free the block a second time. The caller owns it now
    // and returns it through MCMessageFreeData.
    msg->pvData = nullptr;
    msg->lDataLength = 0;
    return d;
}

KS_API void MCMessageFreeData(void* data) {
    // Matches the malloc in take_data, so the block is released by the same library that allocated
    // it.
    free(data);
}

KS_API TKVList* MCMessageDetachKVList(TMCMessage* msg) {
    if (!msg)
        return nullptr;
    TKVList* l = msg->pkvlData;
    // The message lets go of the list, which the caller then frees with MCMessageFreeKVList.
    msg->pkvlData = nullptr;
    return l;
}

KS_API void MCMessageFreeKVList(TKVList* list) {
    if (list)
        TKVListFree(list);
}

KS_API const char* gmessagelib_get_version_info(void) {
    return "8.1.300.00";
}

} // extern "C"
