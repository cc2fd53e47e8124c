// The reply table (one row per reply or notification: id, event type, record
// encoding, attributes read in order with the event field of each), its one
// load and export, and the two multi-record replies.
#include "cfg/client/cfg_replies.h"

#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfg/client/cfg_event_processor.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/records/cfg_processors.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/gsafe.h"

namespace {

using K = cfg_rep_kind;
using H = cfg_rep_hook;

// Offset of a CfgEvent field, narrowed to the int16_t of cfg_reply_attr::field. Storing offsets in
// the rows is what lets a single load and export serve replies that fill quite different fields.
#define F(field) (int16_t) offsetof(CfgEvent, field)

// A plain integer: load puts it in the slot's `i`, export copies its four bytes into the field, so
// `field` must name a 4-byte integer, not a pointer. Members not set here keep their defaults, so
// no word and no hook.
constexpr cfg_reply_attr I(uint32_t a, int16_t field) {
    cfg_reply_attr r;
    r.attr = a;
    r.kind = K::Int;
    r.field = field;
    return r;
}
// An integer delivered as a one-word record.
constexpr cfg_reply_attr W(uint32_t a, int16_t field) {
    // Loaded exactly like I(); the flag matters at export, where the value is wrapped by
    // cfg_new_word and the field receives a pointer. Use it for pointer fields such as cfgObject,
    // where I() would overwrite four bytes of the pointer.
    cfg_reply_attr r = I(a, field);
    r.word = true;
    return r;
}
// Text read through load's 255-byte buffer; a text that may be longer needs LT() instead.
constexpr cfg_reply_attr T(uint32_t a, int16_t field, H hook = H::None) {
    cfg_reply_attr r;
    r.attr = a;
    r.kind = K::Text;
    r.field = field;
    r.hook = hook;
    return r;
}
// Text copied at its full length through get_string_buf. A present but zero-length text becomes an
// empty string here, while under T() it leaves the slot NULL.
constexpr cfg_reply_attr LT(uint32_t a, int16_t field) {
    cfg_reply_attr r;
    r.attr = a;
    r.kind = K::LongText;
    r.field = field;
    return r;
}
// A record of class `cls`: of structure `type`, or of the message's object
// type for 0.
constexpr cfg_reply_attr R(uint32_t a, __cfgobj_class_t cls, int32_t type, int16_t field) {
    // With type 0 the row must list attribute 10 before this record, because load takes the object
    // type from the slots it has already read. Row 14 does so: attribute 10 is entry 0, the object
    // in attribute 9 is entry 1.
    cfg_reply_attr r;
    r.attr = a;
    r.kind = K::Record;
    r.cls = cls;
    r.type = type;
    r.field = field;
    return r;
}
// The list is unpacked by the reader that the row's encoding selects, so a row using KV() must be
// marked 'P'.
constexpr cfg_reply_attr KV(uint32_t a, int16_t field) {
    cfg_reply_attr r;
    r.attr = a;
    r.kind = K::Kv;
    r.field = field;
    return r;
}

// In the rows STR goes with an explicit structure id (1010, 1033, 1035), while the other three go
// with type 0 and so follow attribute 10.
constexpr __cfgobj_class_t OBJ = COCT_OBJECT, DEL = COCT_DELTA, BRF = COCT_BRIEF, STR = COCT_STRUCT;

} // namespace

// Id, event type, name, record encoding; attributes read → event field.
// clang-format off
const cfg_reply_row cfg_reply_rows[53] = {
    {2, 0, "MSGCFG_ERROR", 0,
     {I(0, F(cfgErrorCode)), T(45, F(cfgDescription), H::ErrorText), I(36, F(cfgTimestamp))}, msg_error::create},
    {50, 48, "MSGCFG_SERVERPROTOCOL", 0,
     {I(0, F(cfgErrorCode)), T(1, F(cfgDescription)), LT(66, F(cfgExtraInfo)), I(71, F(cfgEncoding))},
     msg_serverprotocol::create},
    {19, 12, "MSGCFG_CLIENTREGISTERED", 'P',
     {I(22, F(cfgObjectType)), T(1, F(cfgDescription)), I(36, F(cfgTimestamp)), T(45, F(cfgExtraInfo)),
      T(41, F(cfgExtraInfo2)), W(34, F(cfgObject)), I(35, F(cfgObjectCount)), I(21, F(cfgEventNumber)),
      I(48, F(cfgExtraInfo3)), T(39, F(cfgDescription), H::SchemaVersion), KV(67, F(cfgExtraInfo4)),
      T(70, F(cfgExtraInfo5)), I(71, F(cfgEncoding))},
     msg_clientregistered::create},
    {4, 11, "MSGCFG_DISCONNECTED", 0, {I(0, F(cfgErrorCode))}, msg_disconnected::create},
    {13, 1, "MSGCFG_OBJECTTYPEREGISTERED", 0, {I(10, F(cfgObjectType))}, msg_objecttyperegistered::create},
    {12, 2, "MSGCFG_OBJECTTYPEUNREGISTERED", 0, {I(10, F(cfgObjectType))}, msg_objecttypeunregistered::create},
    {14, 3, "MSGCFG_OBJECTADDED", 'N',
     {I(10, F(cfgObjectType)), R(9, OBJ, 0, F(cfgObject)), R(24, STR, 1035, F(cfgExtraInfo)),
      R(19, STR, 1033, F(cfgExtraInfo2)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp))},
     msg_objectadded::create},
    {74, 3, "MSGCFG_OBJECTADDED2", 'P',
     {I(10, F(cfgObjectType)), R(9, OBJ, 0, F(cfgObject)), R(24, STR, 1035, F(cfgExtraInfo)),
      R(19, STR, 1033, F(cfgExtraInfo2)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp)),
      I(28, F(cfgExtraInfo3)), I(52, F(cfgObjectCount)), KV(67, F(cfgExtraInfo4))},
     msg_objectadded2::create},
    // The Ex notifications' delta-object list (68) and total (69), and their
    // parameters (67), are not handed to the event: not read.
    {101, 3, "MSGCFG_OBJECTADDEDEX", 'P',
     {I(10, F(cfgObjectType)), R(9, OBJ, 0, F(cfgObject)), R(24, STR, 1035, F(cfgExtraInfo)),
      R(19, STR, 1033, F(cfgExtraInfo2)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp)),
      I(28, F(cfgExtraInfo3)), I(52, F(cfgObjectCount))},
     msg_objectaddedex::create},
    {15, 5, "MSGCFG_OBJECTCHANGED", 'N',
     {I(10, F(cfgObjectType)), R(9, DEL, 0, F(cfgObject)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp))},
     msg_objectchanged::create},
    {75, 5, "MSGCFG_OBJECTCHANGED2", 'P',
     {I(10, F(cfgObjectType)), R(9, DEL, 0, F(cfgObject)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp)),
      I(52, F(cfgObjectCount)), KV(67, F(cfgExtraInfo4))},
     msg_objectchanged2::create},
    {100, 5, "MSGCFG_OBJECTCHANGEDEX", 'P',
     {I(10, F(cfgObjectType)), R(9, DEL, 0, F(cfgObject)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp)),
      I(52, F(cfgObjectCount))},
     msg_objectchangedex::create},
    {16, 4, "MSGCFG_OBJECTDELETED", 0,
     {I(10, F(cfgObjectType)), W(12, F(cfgObject)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp)),
      I(52, F(cfgObjectCount))},
     msg_objectdeleted::create},
    {102, 4, "MSGCFG_OBJECTDELETEDEX", 0,
     {I(10, F(cfgObjectType)), W(12, F(cfgObject)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp)),
      I(52, F(cfgObjectCount))},
     msg_objectdeletedex::create},
    {17, 6, "MSGCFG_OBJECTINFO", 'N',
     {I(10, F(cfgObjectType)), I(16, F(cfgObjectCount)), R(9, OBJ, 0, F(cfgObject)),
      R(24, STR, 1035, F(cfgExtraInfo)), R(19, STR, 1033, F(cfgExtraInfo2))},
     msg_objectinfo::create},
    {73, 6, "MSGCFG_OBJECTINFO2", 'P', {}, msg_objectinfo2::create},
    {18, 7, "MSGCFG_OBJECTCOUNT", 0, {I(16, F(cfgObjectCount))}, msg_objectcount::create},
    {20, 8, "MSGCFG_ENDOBJECTSLIST", 0, {I(10, F(cfgObjectType))}, msg_endobjectslist::create},
    {21, 9, "MSGCFG_DBDISCONNECTED", 0, {I(21, F(cfgEventNumber))}, msg_dbdisconnected::create},
    {22, 10, "MSGCFG_DBCONNECTED", 0, {I(21, F(cfgEventNumber))}, msg_dbconnected::create},
    {25, 14, "MSGCFG_ACCESSINFO", 'N', {R(24, STR, 1035, F(cfgObject))}, msg_accessinfo::create},
    {27, 15, "MSGCFG_ACCESSCHANGED", 'N',
     {R(24, STR, 1035, F(cfgObject)), I(20, F(cfgObjectCount)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp))},
     msg_accesschanged::create},
    {29, 16, "MSGCFG_BRIEFINFO", 'N',
     {I(10, F(cfgObjectType)), I(16, F(cfgObjectCount)), R(9, BRF, 0, F(cfgObject))}, msg_briefinfo::create},
    {31, 17, "MSGCFG_ACCOUNTINFO", 'N', {R(19, STR, 1033, F(cfgObject))}, msg_accountinfo::create},
    {33, 18, "MSGCFG_ACCOUNTCHANGED", 'N',
     {R(18, STR, 1033, F(cfgExtraInfo)), R(19, STR, 1033, F(cfgObject)), I(21, F(cfgEventNumber)),
      I(26, F(cfgTimestamp))},
     msg_accountchanged::create},
    {35, 19, "MSGCFG_ACLBRIEFINFO", 'N',
     {I(10, F(cfgObjectType)), I(16, F(cfgObjectCount)), R(9, BRF, 0, F(cfgObject))}, msg_aclbriefinfo::create},
    {37, 21, "MSGCFG_OPERATIONALMODESET", 0,
     {I(23, F(cfgObjectCount)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp))}, msg_operationalmodeset::create},
    {39, 22, "MSGCFG_OPERATIONALMODE", 0, {I(23, F(cfgObjectCount))}, msg_operationalmode::create},
    {42, 20, "MSGCFG_ENDHISTORYLOG", 0, {}, msg_endhistorylog::create},
    {44, 29, "MSGCFG_SCHEMAINFO", 'N', {R(27, STR, 1010, F(cfgObject))}, msg_schemainfo::create},
    {48, 24, "MSGCFG_OBJPERMISSIONS", 0, {I(29, F(cfgObjectCount))}, msg_objpermissions::create},
    {53, 26, "MSGCFG_READCONFIGREGISTERED", 0, {}, msg_readconfigregistered::create},
    {54, 27, "MSGCFG_READCONFIGUNREGISTERED", 0, {}, msg_readconfigunregistered::create},
    {55, 28, "MSGCFG_READCONFIGURATION", 0, {I(26, F(cfgTimestamp))}, msg_readconfiguration::create},
    {57, 30, "MSGCFG_FILTEROBJECTRESULT", 0, {I(32, F(cfgObjectCount))}, msg_filterobjectresult::create},
    {59, 31, "MSGCFG_LOCALEINFO", 'N', {I(31, F(cfgObjectType)), R(27, STR, 1010, F(cfgObject))},
     msg_localeinfo::create},
    {64, 33, "MSGCFG_READACCESSREGISTERED", 0, {}, msg_readaccessregistered::create},
    {65, 34, "MSGCFG_READACCESSUNREGISTERED", 0, {}, msg_readaccessunregistered::create},
    {66, 35, "MSGCFG_READACCESS", 'N', {R(17, STR, 1033, F(cfgObject)), I(26, F(cfgTimestamp))},
     msg_readaccess::create},
    {68, 36, "MSGCFG_CFGSERVERAPPREAD", 0, {W(34, F(cfgObject)), I(35, F(cfgObjectCount))},
     msg_cfgserverappread::create},
    {70, 37, "MSGCFG_AUTHENTICATED", 0, {T(45, F(cfgDescription), H::ErrorText)}, msg_authenticated::create},
    {72, 47, "MSGCFG_SCHEMAFILE", 0, {T(37, F(cfgDescription)), I(60, F(cfgObjectCount)), T(38, F(cfgExtraInfo))},
     msg_schemafile::create},
    {76, 46, "MSGCFG_CLIENTINFO", 0, {T(42, F(cfgDescription)), I(21, F(cfgEventNumber))}, msg_clientinfo::create},
    {80, 45, "MSGCFG_LOCALESETS", 0, {T(44, F(cfgDescription))}, msg_localesets::create},
    {82, 38, "MSGCFG_PASSWORDCHANGED", 0, {I(21, F(cfgEventNumber))}, msg_passwordchanged::create},
    {85, 39, "MSGCFG_LOCALECHANGED", 0,
     {I(53, F(cfgErrorCode)), I(31, F(cfgObjectType)), I(54, F(cfgObjectCount)), W(55, F(cfgObject)),
      T(56, F(cfgDescription)), I(57, F(cfgExtraInfo3)), I(21, F(cfgEventNumber)), I(26, F(cfgTimestamp))},
     msg_localechanged::create},
    {88, 40, "MSGCFG_READLOCALEREGISTERED", 0, {}, msg_readlocaleregistered::create},
    {89, 41, "MSGCFG_READLOCALEUNREGISTERED", 0, {}, msg_readlocaleunregistered::create},
    {91, 42, "MSGCFG_OBJECTSUPDATED", 0, {LT(59, F(cfgDescription))}, msg_objectsupdated::create},
    {93, 43, "MSGCFG_SCHEMACHANGED", 0, {}, msg_schemachanged::create},
    {95, 44, "MSGCFG_UPDATEPACKAGES", 'P', {}, msg_updatepackages::create},
    {97, 49, "MSGCFG_ROUTETABLE", 0, {I(16, F(cfgObjectCount)), T(64, F(cfgDescription))}, msg_routetable::create},
    {99, 50, "MSGCFG_ROUTETABLEUPDATED", 0, {}, msg_routetableupdated::create},
};
// clang-format on

#undef F

// Linear search on the message id, not the event type, which several rows share (14, 74 and 101
// all give event 3). The result points into the static table, so it stays valid and is not to be
// freed.
const cfg_reply_row* cfg_find_reply_row(int32_t id) {
    for (const cfg_reply_row& r : cfg_reply_rows)
        if (r.id == id)
            return &r;
    // cfg_reply_message keeps this NULL as its row; its load then fails and its export fills no
    // row fields.
    return nullptr;
}

// These are message ids, not event types: 19 here is ClientRegistered, whose event is 12, whereas
// event 19 belongs to message 35.
bool cfg_reply_answers_only(int32_t id) {
    // ServerProtocol, ClientRegistered, SchemaInfo, LocaleInfo, ConfigServerInfo.
    return id == 50 || id == 19 || id == 44 || id == 59 || id == 68;
}

// Message, attribute, kind, checked only with.
// clang-format off
const cfg_answer_attr cfg_answer_attrs[18] = {
    {2, 0, K::Int, 0},       // Error: its code
    {18, 16, K::Int, 0},     // ObjectCount: the count
    {39, 23, K::Int, 0},     // OperationalMode: the mode
    {57, 32, K::Int, 0},     // FilterResult: the result
    {48, 29, K::Int, 0},     // ObjPermissions: the mask
    {68, 34, K::Int, 0},     // CfgServerAppRead: the server's DBID
    {19, 22, K::Int, 22},    // ClientRegistered: the session number, when sent
    {73, 16, K::Int, 9},     // ObjectInfo2: the count of the objects carried
    {95, 16, K::Int, 61},    // UpdatePackages: the count of the packages carried
    {17, 9, K::Text, 0},     // ObjectInfo: the object
    {29, 9, K::Text, 0},     // BriefInfo: the brief
    {35, 9, K::Text, 0},     // ACLBriefInfo: the brief
    {25, 24, K::Text, 0},    // AccessInfo: the access list
    {31, 19, K::Text, 0},    // AccountInfo: the account
    {14, 9, K::Text, 0},     // ObjectAdded: the record as stored
    {74, 9, K::Text, 0},
    {101, 9, K::Text, 0},
    {91, 59, K::Text, 0},    // ObjectsUpdated: the result
};
// clang-format on

const char* cfg_answer_lacks(const GCIXMessage& frame, char* why, size_t size) {
    // A message may have several entries or none; the first one that fails decides the text, and a
    // message without entries passes.
    for (const cfg_answer_attr& a : cfg_answer_attrs) {
        // A `with` of 0 checks unconditionally. For message 73 the count in attribute 16 is
        // demanded only when attribute 9 is present; for message 19 `with` is the attribute
        // itself, so its absence passes and only a wrong type is refused.
        if (a.message != frame.get_id() || (a.with && !frame.get_attr(a.with)))
            continue;
        // Looks at the raw attribute rather than at loaded values, since after load a missing
        // integer and a sent 0 are both 0.
        const gc_attr_t* at = frame.get_attr(a.attr);
        const int wanted = a.kind == K::Int ? attr_int : attr_string;
        if (at && at->type == wanted)
            continue;
        // Looked up for the wording only; an attribute unknown to the schema is still reported, by
        // number and with an empty name.
        const cfglib_messageattribute* m =
            cfg_lib_manager::instance()->get_schema_manager().get_messageattribute(a.attr);
        // Absence is tested first because the other two wordings presume the attribute exists. A
        // small buffer cuts the text short but still ends it with a terminator.
        snprintf(why, size, "attribute %u %s %s", (unsigned)a.attr, m ? m->name.CStr() : "",
                 !at                ? "is missing"
                 : a.kind == K::Int ? "is not an integer"
                                    : "is not a text");
        // The caller's own buffer, so the reason lasts as long as that buffer does.
        return why;
    }
    return nullptr;
}

// Compares the type the frame declares with the type the request named. A NULL result means there
// is no objection; otherwise the reason is in the caller's buffer.
const char* cfg_answer_names_other_type(const GCIXMessage& frame, const cfg_output_message& asked, char* why,
                                        size_t size) {
    int32_t type = 0;
    // Without attribute 9 there is no record to mistype, and a request without a type gives
    // nothing to compare with; both pass.
    if (!frame.get_attr(9) || !asked.get_object_type(type))
        return nullptr;
    const gc_attr_t* at = frame.get_attr(10);
    // For an integer attribute `size` holds the value itself, so it may be compared only after the
    // type check. A request for type 2 answered with integer 2 leaves here.
    if (at && at->type == attr_int && at->size == type)
        return nullptr;
    const cfglib_messageattribute* m =
        cfg_lib_manager::instance()->get_schema_manager().get_messageattribute(10);
    const char* name = m ? m->name.CStr() : "";
    // The order matters: the later branches dereference `at`, and the last one prints `size` as a
    // value, which is right only for an integer.
    if (!at)
        snprintf(why, size, "attribute 10 %s is missing", name);
    else if (at->type != attr_int)
        snprintf(why, size, "attribute 10 %s is not an integer", name);
    else
        snprintf(why, size, "attribute 10 %s names type %d, not the type %d asked for", name, (int)at->size,
                 (int)type);
    return why;
}

namespace {

// A writable array because set_buffer takes a non-const char*. It stands in for zero-length texts,
// so a reader gets a real address even when the frame's pointer cannot be used.
char empty_text[1] = "";

// A reader over texts inside the frame, by pointer and length (never by a
// terminator), that tells how far it has read.
template <class P> class frame_reader : public P {
public:
    // Starts on an empty text, so point() has to be called before anything is unpacked.
    explicit frame_reader(uint32_t protocol) : P(empty_text, 0) { this->set_protocol_id(protocol); }
    void point(const char* text, unsigned length) {
        // The const_cast only satisfies set_buffer's signature. The text is not copied, so the
        // frame must stay alive while the reader works on it.
        this->set_buffer(length ? const_cast<char*>(text) : empty_text, length);
    }
    // Comparing this before and after an unpack is how read_records tells whether a record
    // consumed anything.
    const char* position() const { return this->stream.ptr(); }
};
using named_reader = frame_reader<cfg_old_packer>;
using positional_reader = frame_reader<cfg_new_packer>;

// Everything but 'P' gets the named reader, including 0. Rows marked 0 have no Record or Kv entry,
// so load does not ask for a reader on their behalf.
std::unique_ptr<cfg_std_packer> make_reader(char encoding, uint32_t protocol) {
    if (encoding == 'P')
        return std::make_unique<positional_reader>(protocol);
    return std::make_unique<named_reader>(protocol);
}

// The same re-pointing as frame_reader::point, for callers that hold the reader through its base
// class.
void point(cfg_std_packer& p, const char* text, unsigned length) {
    p.set_buffer(length ? const_cast<char*>(text) : empty_text, length);
}

// Takes the length from `n`, so the source needs no terminator and the copy gains one. For n = 0
// it returns an empty string, not NULL. The result comes from tmalloc, and its owner releases it
// with tfree.
char* copy_text(const char* text, size_t n) {
    auto* s = static_cast<char*>(tmalloc((int)n + 1));
    if (n)
        memcpy(s, text, n);
    s[n] = '\0';
    return s;
}

// Returns a reference so that export can both assign the field and read what is already there.
// Nothing checks the offset: it must belong to a pointer field.
void*& pointer_at(CfgEvent& e, int16_t offset) {
    return *reinterpret_cast<void**>(reinterpret_cast<char*>(&e) + offset);
}
// Copies exactly four bytes, which suits signed and unsigned 32-bit fields alike without casting
// to the field's own type.
void scalar_at(CfgEvent& e, int16_t offset, int32_t v) {
    memcpy(reinterpret_cast<char*>(&e) + offset, &v, sizeof v);
}

// One packed key-value list; whatever it yields is kept (a bad list gives
// none).
TKVList* read_kv(cfg_std_packer& p, GCIXMessage& m, uint32_t attr) {
    unsigned n = 0;
    // No text under this attribute gives NULL, which the callers store as "no parameters".
    const char* text = m.get_string_buf(attr, n);
    if (!text)
        return nullptr;
    point(p, text, n);
    TKVList* list = nullptr;
    // The result is ignored on purpose, so a bad list does not fail the load. `list` starts as
    // NULL to give a defined answer in that case. The caller owns what comes back and frees it
    // with TKVListFree.
    cfg_type_processor<kv_list>::unpack(p, nullptr, 0, list, false);
    return list;
}

// Reads `count` records of (cls, type) one after another from one text into
// `out`. Every record must move the reader on: a type without a record
// reads nothing and gives one NULL; otherwise a text that holds fewer
// records than the count fails the load.
bool read_records(positional_reader& p, const char* text, unsigned n, __cfgobj_class_t cls, int32_t type,
                  int32_t count, cfg_result_t& out) {
    // Pointed once; each unpack then continues where the previous one stopped. A count of 0 or
    // less reads nothing and succeeds with `out` unchanged.
    p.point(text, n);
    for (int32_t k = 0; k < count; k++) {
        const char* before = p.position();
        cfgobj_processor proc(cls, type, nullptr);
        // Frees just the record that failed. Those already appended stay in `out`, and the
        // message's destructor releases them.
        if (!proc.unpack(p)) {
            cfg_free_record(cls, type, proc.object_data);
            return false;
        }
        // An unpack that succeeds without moving has found no record. With a count of 3 over a
        // text of two records, k = 2 either fails to unpack or stops here, and both return false.
        if (p.position() == before) {
            cfg_free_record(cls, type, proc.object_data);
            // Only the first record of a type with no known description may read nothing. For a
            // known type, or after an earlier record did advance, standing still means the text is
            // too short for the count.
            if (k > 0 || kestova::cfg::find_record(cls, type))
                return false;
            // One NULL entry replaces the whole count: with a count of 5 the list still gets a
            // single node, hence a single event with no object.
            ListAddTail(out.accumulator, nullptr);
            return true;
        }
        ListAddTail(out.accumulator, proc.object_data);
    }
    return true;
}

// The record of the node reached by the step, handed over (NULL for none).
void* take(cfg_result_t& list) {
    NODE* n = list.step();
    if (!n)
        return nullptr;
    void* r = n->pObject;
    // Clearing the node makes the receiver the sole owner; otherwise free_records would release
    // the record again when the message is destroyed.
    n->pObject = nullptr;
    return r;
}

// Starts at the head whatever step() has reached, so records not yet exported are covered, while
// those handed out by take() are already NULL. `cls` and `type` must be the ones the records were
// read with.
void free_records(cfg_result_t& list, __cfgobj_class_t cls, int32_t type) {
    for (NODE* n = list.accumulator->pNodeHead; n; n = n->pNodeNext)
        cfg_free_record(cls, type, n->pObject);
}

// The next non-empty token of a 0x08-separated text, as a new text; NULL
// when none is left.
char* next_token(const char* text, size_t length, size_t& cursor) {
    // Runs of separators are skipped, so empty tokens hold no place. For 'a', 0x08, 0x08, 'b' the
    // first call returns "a" and leaves the cursor at 1; the second moves to 3, returns "b" and
    // leaves it at 4; the third returns NULL.
    while (cursor < length && text[cursor] == 0x08)
        cursor++;
    if (cursor >= length)
        return nullptr;
    size_t start = cursor;
    while (cursor < length && text[cursor] != 0x08)
        cursor++;
    return copy_text(text + start, cursor - start);
}

} // namespace

// Texts and key-value lists are still the message's after an export, because events get copies.
// Records are handed over instead, and export clears their slots, so one found here has no other
// owner.
cfg_reply_message::~cfg_reply_message() {
    const cfg_reply_attr* attrs = row ? row->attrs : nullptr;
    for (int k = 0; k < 13; k++) {
        slot& s = slots[k];
        tfree(s.text);
        if (s.kv)
            TKVListFree(s.kv);
        // Records no event took: a load that failed half-way, or an export
        // never asked for.
        if (s.record && attrs)
            cfg_free_record(attrs[k].cls, attrs[k].type ? attrs[k].type : objecttype, s.record);
    }
}

// Fills slot k from attribute k of the row. It fails when there is no row or a record cannot be
// unpacked; slots filled before the failure are left to the destructor.
bool cfg_reply_message::load(GCIXMessage& m) {
    cfg_input_message::load(m);
    if (!row)
        return false;
    std::unique_ptr<cfg_std_packer> reader; // one for the whole load, when needed
    // A row of fewer than 13 attributes stops at its first End entry, the default kind.
    // ClientRegistered uses all 13 and has no End, so this bound is what stops it.
    for (int k = 0; k < 13; k++) {
        const cfg_reply_attr& a = row->attrs[k];
        slot& s = slots[k];
        unsigned n = 0;
        switch (a.kind) {
        case K::End:
            return true;
        case K::Int:
            // Reset on failure so that a missing or mistyped integer reads as 0.
            if (m.get_int(a.attr, &s.i) != 0)
                s.i = 0;
            // Kept aside for records declared with type 0, here and in the destructor, which must
            // free them as the type they were read with.
            if (a.attr == 10)
                objecttype = s.i;
            break;
        case K::Text: {
            char buffer[255];
            int got = m.get_string(a.attr, buffer, sizeof buffer);
            // An absent or empty text leaves the slot NULL, and export then does not touch the
            // field; an empty error text also leaves the last error as it was.
            if (got > 0) {
                s.text = copy_text(buffer, (size_t)got);
                // Hook: the description of an error or authentication is
                // the process's last error text.
                if (a.hook == H::ErrorText)
                    cfg_lib_manager::instance()->get_connection_manager().set_error_message(s.text);
            }
            break;
        }
        case K::LongText:
            if (const char* text = m.get_string_buf(a.attr, n))
                s.text = copy_text(text, n);
            break;
        case K::Record: {
            const char* text = m.get_string_buf(a.attr, n);
            if (!text)
                break;
            // Created at the first record or list, then re-pointed for later ones, so replies with
            // neither build no reader.
            if (!reader)
                reader = make_reader(row->encoding, protocol_id);
            point(*reader, text, n);
            cfgobj_processor p(a.cls, a.type ? a.type : objecttype, nullptr);
            if (!p.unpack(*reader)) {
                cfg_free_record(a.cls, p.object_type, p.object_data); // what a failed read left
                return false;
            }
            // Owned by the slot until export_event moves it into an event.
            s.record = p.object_data;
            break;
        }
        case K::Kv:
            if (!reader)
                reader = make_reader(row->encoding, protocol_id);
            s.kv = read_kv(*reader, m, a.attr);
            break;
        }
    }
    return true;
}

// Writes the slots into the event fields the row names and reports LAST, since these replies yield
// one event each. It is meant to run once per load: records are moved out, so a second event would
// get NULL for them.
int cfg_reply_message::export_event(CfgEvent& e) {
    cfg_input_message::export_event(e);
    if (!row)
        return CFG_EXPORT_LAST;
    e.cfgEventType = row->event;
    for (int k = 0; k < 13; k++) {
        const cfg_reply_attr& a = row->attrs[k];
        slot& s = slots[k];
        if (a.kind == K::End)
            break;
        // Such an attribute is loaded but not handed to the event. The test must precede the
        // switch, as -1 is no usable offset.
        if (a.field == CFG_NO_FIELD)
            continue;
        switch (a.kind) {
        case K::Int:
            // The word record is allocated anew for the event and is not kept in the slot.
            if (a.word)
                pointer_at(e, a.field) = cfg_new_word((uint32_t)s.i);
            else
                scalar_at(e, a.field, s.i);
            break;
        case K::Text:
        case K::LongText:
            // Leaves the field alone rather than clearing it. For ClientRegistered this keeps the
            // text of attribute 1 in cfgDescription when attribute 39 was not sent.
            if (!s.text)
                break;
            // Hook: the schema version, when the server sent one, stands in
            // for the protocol text.
            if (a.hook == H::SchemaVersion)
                StringDelete(static_cast<char*>(pointer_at(e, a.field)));
            // A separate copy, because the destructor frees the slot's text. For SchemaVersion the
            // earlier text had to go first: attribute 1 comes before 39 in the row, and its copy
            // would otherwise be lost.
            pointer_at(e, a.field) = StringCreate(s.text);
            break;
        case K::Record:
            pointer_at(e, a.field) = s.record;
            // Ownership has moved to the event; without this the destructor would free a record
            // the event still uses.
            s.record = nullptr;
            break;
        case K::Kv:
            if (s.kv)
                pointer_at(e, a.field) = TKVListDup(s.kv);
            break;
        case K::End:
            break;
        }
    }
    return CFG_EXPORT_LAST;
}

// ---- msg_objectinfo2 --------------------------------------------------------

msg_objectinfo2::~msg_objectinfo2() {
    // In packed mode the list nodes point at the packed_text members of this object, not at
    // allocated records, so they must not be freed.
    if (!packed) {
        free_records(object, COCT_OBJECT, objecttype);
        free_records(acl, COCT_STRUCT, 1035);
        free_records(accountid, COCT_STRUCT, 1033);
    }
    tfree(objectpath);
    tfree(folderdbids);
    if (parameters)
        TKVListFree(parameters);
}

bool msg_objectinfo2::load(GCIXMessage& m) {
    cfg_input_message::load(m);
    if (m.get_string(40, format, sizeof format) < 0)
        format[0] = '\0';
    // Has to be read before `lists` is built, which copies the type into its first row.
    if (m.get_int(10, &objecttype) != 0)
        objecttype = 0;
    if (m.get_int(16, &objectcount) != 0)
        objectcount = 0;
    packed = get_flag(CFG_MSG_SKIPUNPACK);
    positional_reader reader(protocol_id);
    // Ties each attribute to its result list, record type and format, so one loop handles all
    // three. The lists are held by reference and so fill the members directly.
    struct {
        uint32_t attr;
        cfg_result_t& list;
        __cfgobj_class_t cls;
        int32_t type;
        const char* format;
    } lists[] = {{9, object, COCT_OBJECT, objecttype, format},
                 {24, acl, COCT_STRUCT, 1035, ""},
                 {19, accountid, COCT_STRUCT, 1033, ""}};
    int k = 0;
    for (auto& l : lists) {
        unsigned n = 0;
        const char* text = m.get_string_buf(l.attr, n);
        // The index advances even when the attribute is absent, which keeps each list on its own
        // packed_text entry.
        CfgPackedText& raw = packed_text[k++];
        if (!text)
            continue;
        if (packed) {
            // Only the pointer and length are stored, so the frame must outlive the use of the
            // packed event.
            raw = {text, n};
            // One node for the whole text: in packed mode the reply gives a single event, however
            // many objects it carries.
            ListAddTail(l.list.accumulator, &raw);
            continue;
        }
        // The reader is shared, so the format is set again before each list. The same objectcount
        // applies to all three: a list that is present but holds fewer records fails the load.
        if (reader.unpack_format(l.format) != PR_SUCCESS ||
            !read_records(reader, text, n, l.cls, l.type, objectcount, l.list))
            return false;
    }
    if (m.get_int(50, &totalcount) != 0)
        totalcount = 0;
    unsigned n = 0;
    if (const char* text = m.get_string_buf(51, n)) {
        objectpath = copy_text(text, n);
        // The length is kept because next_token scans by length, not to a terminator.
        objectpath_length = n;
    }
    if (const char* text = m.get_string_buf(63, n)) {
        folderdbids = copy_text(text, n);
        folderdbids_length = n;
    }
    parameters = read_kv(reader, m, 67);
    return true;
}

int msg_objectinfo2::export_event(CfgEvent& e) {
    cfg_input_message::export_event(e);
    e.cfgEventType = CFGObjectInfo;
    e.cfgObjectType = objecttype;
    // The three lists step together, so the nth event gets the nth object, access list and account
    // id. A list that was not sent, or has run out, gives NULL.
    e.cfgObject = take(object);
    e.cfgExtraInfo = take(acl);
    e.cfgExtraInfo2 = take(accountid);
    if (packed)
        e.cfgEncoding = (int32_t)CFG_EVENT_PACKED;
    // The count left, this event's object included; never below 0.
    int64_t total = totalcount > 0 ? totalcount : objectcount;
    // With totalcount 0 and objectcount 3 the events say 3, 2, 1; with totalcount 10 they say 10,
    // 9, 8. The 64-bit comparison keeps a negative count negative, where an unsigned one would
    // turn it into a huge number.
    e.cfgObjectCount = total > (int64_t)offset ? (uint32_t)(total - offset) : 0;
    // The token is a fresh copy that the event takes over; it is NULL once the paths run out.
    if (objectpath)
        e.cfgDescription = next_token(objectpath, objectpath_length, objectpath_iterator);
    if (folderdbids) {
        if (char* token = next_token(folderdbids, folderdbids_length, folderdbid_iterator)) {
            // The field takes the decimal value, not the text, so the token is released at once.
            e.cfgExtraInfo3 = (uint32_t)strtoul(token, nullptr, 10);
            tfree(token);
        }
    }
    // Each event gets its own copy; the original serves the next events and goes with the message.
    if (parameters)
        e.cfgExtraInfo4 = TKVListDup(parameters);
    offset++;
    // The object list alone decides whether another event follows. An empty one still yields this
    // single event, with a NULL object.
    return object.has_more() ? CFG_EXPORT_MORE : CFG_EXPORT_LAST;
}

// ---- msg_updatepackages -----------------------------------------------------

msg_updatepackages::~msg_updatepackages() {
    // As in msg_objectinfo2, a packed list holds the address of a member, which must not be freed
    // as a record.
    if (!packed)
        free_records(packagesinfo, COCT_STRUCT, 1042);
}

bool msg_updatepackages::load(GCIXMessage& m) {
    cfg_input_message::load(m);
    if (m.get_int(16, &objectcount) != 0)
        objectcount = 0;
    packed = get_flag(CFG_MSG_SKIPUNPACK);
    unsigned n = 0;
    const char* text = m.get_string_buf(61, n);
    // A reply without packages is valid: the list stays empty and export gives one event with a
    // NULL object.
    if (!text)
        return true;
    if (packed) {
        packed_text = {text, n};
        ListAddTail(packagesinfo.accumulator, &packed_text);
        return true;
    }
    positional_reader reader(protocol_id);
    // Fails when the text holds fewer packages than objectcount; those read so far are freed by
    // the destructor.
    return read_records(reader, text, n, COCT_STRUCT, 1042, objectcount, packagesinfo);
}

int msg_updatepackages::export_event(CfgEvent& e) {
    cfg_input_message::export_event(e);
    e.cfgEventType = CFGUpdatePackagesInfo;
    // The same full count on every event, unlike the countdown in msg_objectinfo2.
    e.cfgObjectCount = (uint32_t)objectcount;
    e.cfgObject = take(packagesinfo);
    if (packed)
        e.cfgEncoding = (int32_t)CFG_EVENT_PACKED;
    return packagesinfo.has_more() ? CFG_EXPORT_MORE : CFG_EXPORT_LAST;
}
