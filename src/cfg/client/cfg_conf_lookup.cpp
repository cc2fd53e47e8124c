// The Conf look-ups: names and values from the built-in schema, locale
// texts, property ids, the server of a session, versions, packed error
// codes, media-type numbers and the client library's version text. None of
// them talks to a server.
#include <stdio.h>
#include <string.h>

#include "cfg/client/cfg_conf_open.h"
#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/records/cfg_server_schema.h"
#include "kestova/cfgclient.h"

namespace {

// The name, pair and property look-ups below read the schema through this accessor to the library
// singleton. They get a const reference, so they share one schema and cannot change it.
const cfglib_schema& schema() {
    return cfg_lib_manager::instance()->get_schema_manager();
}

// Negative ids name nothing; ids travel as 32 bits.
bool id_of(long long value, uint32_t& id) {
    // Taking a long long lets int and unsigned long callers share one check. -1 and 4294967296 are
    // both refused, and id is then left unset, so it may be read only after a true result.
    if (value < 0 || value > static_cast<long long>(UINT32_MAX))
        return false;
    id = static_cast<uint32_t>(value);
    return true;
}

// Lets an id out of range and an id missing from the schema end the same way: the caller passes
// null for both and gets the fallback text.
template <class Record> const char* name_or(const Record* r, const char* fallback) {
    return r ? static_cast<const char*>(r->name) : fallback;
}

const cfglib_enumerator* enumerator(int enum_id) {
    uint32_t id;
    return id_of(enum_id, id) ? schema().get_enumerator(id) : nullptr;
}

const cfg_locale* locale(int locale_id) {
    uint32_t id;
    if (!id_of(locale_id, id))
        return nullptr;
    return cfg_lib_manager::instance()->get_locale_manager().get_locale(id);
}

const cfglib_enumerator* locale_enumerator(const cfg_locale* l, int enum_id) {
    uint32_t id;
    return l && id_of(enum_id, id) ? l->get_enumerator(id) : nullptr;
}

using pair_node = cfglib_enumerator::pair_table::TNode;

// Fills the caller's C structure without copying: the name and node point into the locale's own
// data, and the casts only drop const to fit the structure. enumNode is the position from which
// ConfGetNextLocalePair continues.
void fill_pair(const cfg_locale& l, const cfglib_enumerator& e, const pair_node* n, CfgEnumIterator& pair) {
    pair.enumID = n->Value.id;
    pair.enumName = const_cast<char*>(static_cast<const char*>(n->Value.name));
    // A version-99 locale carries no flags of its own: the locale computes them.
    pair.enumFlag = l.get_pair_flag(e.id, n->Value.id);
    pair.enumNode = const_cast<pair_node*>(n);
}

// The caller's position, when the enumeration still holds it.
const pair_node* held_node(const cfglib_enumerator& e, const void* node) {
    // The caller's pointer is only compared with the nodes, never followed, so a stale one gives
    // null. The cost is a walk from the start for each step.
    for (const pair_node* n = e.enum_pairs.get_first_node(); n; n = e.enum_pairs.get_next_node(n))
        if (n == node)
            return n;
    return nullptr;
}

// The last text ConfGetLastErrorMessage handed to this thread: each thread
// has its own, so a text being read is never rewritten by another thread.
thread_local char t_last_error[cfg_connection_manager::max_error_message + 1];
char g_version_info[32];

} // namespace

// The session entry points below rely on null for a handle that names no session and test for it
// before using the result.
cfg_connection_handler* cfg_find_open_session(cfg_handle_t handle) {
    return cfg_lib_manager::instance()->get_connection_manager().get_handler(handle);
}

extern "C" {

KS_API const char* ConfGetObjectName(int object_type) {
    uint32_t id;
    return name_or(id_of(object_type, id) ? schema().get_class(id) : nullptr, "Unknown object");
}

KS_API const char* ConfGetPropertyName(int property_id) {
    uint32_t id;
    return name_or(id_of(property_id, id) ? schema().get_attribute(id) : nullptr, "Unknown attribute");
}

KS_API const char* ConfGetMessageName(int message_id) {
    uint32_t id;
    return name_or(id_of(message_id, id) ? schema().get_message(id) : nullptr, "Unknown message");
}

KS_API const char* ConfGetMsgAttributeName(int message_attr_id) {
    uint32_t id;
    return name_or(id_of(message_attr_id, id) ? schema().get_messageattribute(id) : nullptr,
                   "Unknown message attribute");
}

KS_API const char* ConfGetErrorName(int error_id) {
    uint32_t id;
    return name_or(id_of(error_id, id) ? schema().get_error(id) : nullptr, "Unknown error");
}

KS_API const char* ConfGetErrorDesc(int error_id) {
    uint32_t id;
    // name_or reads the name field, so the description needs its own null test.
    const cfglib_error* e = id_of(error_id, id) ? schema().get_error(id) : nullptr;
    return e ? static_cast<const char*>(e->description) : "Unknown error";
}

KS_API const char* ConfGetPairName(int enum_id, int pair_id) {
    const cfglib_enumerator* e = enumerator(enum_id);
    uint32_t id;
    const cfglib_enumpair* p = e && id_of(pair_id, id) ? e->get_pair(id) : nullptr;
    return name_or(p, "Unknown");
}

// The match is exact and case-sensitive, and the first pair with that name wins. An unknown
// enumeration, a null name and a name not found all give -1.
KS_API int ConfGetPairValue(int enum_id, char* pair_name) {
    const cfglib_enumerator* e = enumerator(enum_id);
    if (!e || !pair_name)
        return -1;
    for (const pair_node* n = e->enum_pairs.get_first_node(); n; n = e->enum_pairs.get_next_node(n))
        if (strcmp(n->Value.name, pair_name) == 0)
            return static_cast<int>(n->Value.id);
    return -1;
}

KS_API int ConfGetMaxObjectType(void) {
    const cfglib_schema& s = schema();
    int type = 0;
    // Counts up from 1 and stops at the first id without a class. If 1, 2 and 3 exist and 4 does
    // not, the result is 3, even if a higher id is defined; with no class 1 it is 0.
    while (s.get_class(static_cast<uint32_t>(type) + 1))
        ++type;
    return type;
}

// item_id picks the table and therefore the type of record behind the returned pointer, which the
// caller must cast to match. The record stays the schema's own: const is dropped only to fit the C
// signature.
KS_API void* ConfGetSchemaItem(unsigned long item_id, unsigned long elem_id) {
    uint32_t id;
    if (!id_of(static_cast<long long>(elem_id), id) || item_id > 10)
        return nullptr;
    const cfglib_schema& s = schema();
    const void* r = nullptr;
    switch (item_id) {
    case cfglib_schema::SYNTAXES:
        r = s.get_syntax(id);
        break;
    case cfglib_schema::ATTRIBUTES:
        r = s.get_attribute(id);
        break;
    case cfglib_schema::CLASSES:
        r = s.get_class(id);
        break;
    case cfglib_schema::DELTAS:
        r = s.get_delta(id);
        break;
    case cfglib_schema::STRUCTURES:
        r = s.get_structure(id);
        break;
    case cfglib_schema::MESSAGEATTRIBUTES:
        r = s.get_messageattribute(id);
        break;
    case cfglib_schema::MESSAGES:
        r = s.get_message(id);
        break;
    case cfglib_schema::BRIEFS:
        r = s.get_brief(id);
        break;
    case cfglib_schema::ENUMERATORS:
        r = s.get_enumerator(id);
        break;
    case cfglib_schema::ERRORS:
        r = s.get_error(id);
        break;
    case cfglib_schema::FILTERS:
        r = s.get_filter(id);
        break;
    default:
        break;
    }
    return const_cast<void*>(r);
}

// Start with *enum_iterator null and pass back what each call leaves there, with the same object
// type, since the value is a node of that class's list. Each property found returns 1.
KS_API int ConfEnumObjectProps(int object_type, int* object_property, void** enum_iterator) {
    uint32_t id;
    const cfglib_class* c = id_of(object_type, id) ? schema().get_class(id) : nullptr;
    if (!c || !object_property || !enum_iterator)
        return -1;
    using node = cfglib_class::property_list::TNode;
    const node* n = *enum_iterator ? c->attrs.get_next_node(static_cast<const node*>(*enum_iterator))
                                   : c->attrs.get_first_node();
    *enum_iterator = const_cast<node*>(n);
    // At the end the iterator has become null, so calling again after this -1 starts the walk
    // over.
    if (!n) {
        *object_property = 0;
        return -1;
    }
    *object_property = static_cast<int>(n->Value.attr_id);
    return 1;
}

// Walks like ConfEnumObjectProps, but the end is a null name, and *pair_id then keeps the last id.
// The iterator is null again by then, so a further call restarts.
KS_API const char* ConfEnumPairs(int enum_id, int* pair_id, void** enum_iterator) {
    const cfglib_enumerator* e = enumerator(enum_id);
    if (!e || !pair_id || !enum_iterator)
        return nullptr;
    const pair_node* n = *enum_iterator
                             ? e->enum_pairs.get_next_node(static_cast<const pair_node*>(*enum_iterator))
                             : e->enum_pairs.get_first_node();
    *enum_iterator = const_cast<pair_node*>(n);
    if (!n)
        return nullptr;
    *pair_id = static_cast<int>(n->Value.id);
    return n->Value.name;
}

KS_API const char* ConfGetLocalePairName(int enum_id, int pair_id) {
    return ConfGetLocalePairNameEx(0, enum_id, pair_id);
}

// Unlike ConfGetPairName, an unknown locale or a negative id gives null and no fallback text, so
// the caller must test the result.
KS_API const char* ConfGetLocalePairNameEx(int locale_id, int enum_id, int pair_id) {
    const cfg_locale* l = locale(locale_id);
    uint32_t e, p;
    if (!l || !id_of(enum_id, e) || !id_of(pair_id, p))
        return nullptr;
    return l->get_pair_name(e, p);
}

// 0 also stands for an unknown locale or a negative id, so it does not prove that the pair exists.
KS_API unsigned long ConfGetLocalePairFlag(int locale_id, int enum_id, int pair_id) {
    const cfg_locale* l = locale(locale_id);
    uint32_t e, p;
    if (!l || !id_of(enum_id, e) || !id_of(pair_id, p))
        return 0;
    return l->get_pair_flag(e, p);
}

// Begins a walk that ConfGetNextLocalePair continues from the same structure. On -1 the structure
// is left untouched.
KS_API int ConfGetFirstLocalePair(int locale_id, int enum_id, CfgEnumIterator* pair) {
    const cfg_locale* l = locale(locale_id);
    const cfglib_enumerator* e = locale_enumerator(l, enum_id);
    if (!e || !pair)
        return -1;
    const pair_node* n = e->enum_pairs.get_first_node();
    if (!n)
        return -1;
    fill_pair(*l, *e, n, *pair);
    return 1;
}

KS_API int ConfGetNextLocalePair(int locale_id, int enum_id, CfgEnumIterator* pair) {
    const cfg_locale* l = locale(locale_id);
    const cfglib_enumerator* e = locale_enumerator(l, enum_id);
    if (!e || !pair)
        return -1;
    // A locale replaced or changed since the walk began may no longer hold
    // the position: the walk ends rather than follow a released node.
    const pair_node* at = held_node(*e, pair->enumNode);
    const pair_node* n = at ? e->enum_pairs.get_next_node(at) : nullptr;
    // The structure keeps the last pair when the walk ends, so further calls go on returning -1
    // and do not restart.
    if (!n)
        return -1;
    fill_pair(*l, *e, n, *pair);
    return 1;
}

KS_API unsigned long ConfGetPropertyID(int object_type, int attr_id) {
    uint32_t pid = 0;
    if (attr_id >= 0 && schema().get_property_id(object_type, static_cast<uint32_t>(attr_id), pid))
        return pid;
    // Without a matching property, the result is still an id built from the object type, with 0 in
    // the attribute's place, so callers cannot take a non-zero result as proof of a match.
    return cfglib_make_property_id(static_cast<uint32_t>(object_type), 0);
}

KS_API int ConfGetPropertyAttrID(unsigned long property_id, int* object_type) {
    const uint32_t id = static_cast<uint32_t>(property_id);
    // The upper 16 bits hold the object type plus 20000 and the lower 16 the property's number
    // within that type. 0x4E230005 has 20003 above and 5 below, so it means type 3, property 5.
    const int type = static_cast<int>(id >> 16) - 20000;
    // The type is stored before the look-up, so the caller receives it even when the attribute is
    // not found and the result is 0.
    if (object_type)
        *object_type = type;
    uint32_t attr = 0;
    if (!schema().get_attribute_id(type, id & 0xFFFF, attr))
        return 0;
    return static_cast<int>(attr);
}

KS_API unsigned long ConfGetPropertyStyle(unsigned long property_id) {
    uint32_t id;
    return id_of(static_cast<long long>(property_id), id) ? schema().get_attribute_style(id) : 0;
}

KS_API unsigned long ConfGetPropertyRef(unsigned long property_id) {
    uint32_t id;
    return id_of(static_cast<long long>(property_id), id) ? schema().get_attribute_ref(id) : 0;
}

// The result is the session's own record, not a copy, so the caller must not free it. It is null
// for an unknown handle. ConfGetServerHostID works the same way.
KS_API CfgServerVersion* ConfGetServerVersion(int server) {
    cfg_connection_handler* s = cfg_find_open_session(server);
    cfg_server_schema* d = s ? &s->get_server_schema() : nullptr;
    return d ? d->server_version : nullptr;
}

KS_API CfgServerHostID* ConfGetServerHostID(int server) {
    cfg_connection_handler* s = cfg_find_open_session(server);
    cfg_server_schema* d = s ? &s->get_server_schema() : nullptr;
    return d ? d->server_host : nullptr;
}

KS_API const char* ConfGetServerSchemaVersion(int server) {
    cfg_connection_handler* s = cfg_find_open_session(server);
    cfg_server_schema* d = s ? &s->get_server_schema() : nullptr;
    if (!d)
        return "";
    // Sessions with a protocol id above 362 report the schema version held for them. For 362 and
    // below the server's version text stands in, or empty text when there is none.
    if (s->get_protocol_id() > 362)
        return d->schema_version;
    if (d->server_version && d->server_version->szVersion)
        return d->server_version->szVersion;
    return "";
}

KS_API int ConfCompareVersions(CfgServerVersion* version_1, CfgServerVersion* version_2) {
    if (!version_1 || !version_2)
        return 0;
    const int32_t a[4] = {version_1->majorVersion, version_1->minorVersion, version_1->buildNumber,
                          version_1->buildIndex};
    const int32_t b[4] = {version_2->majorVersion, version_2->minorVersion, version_2->buildNumber,
                          version_2->buildIndex};
    for (int i = 0; i < 4; ++i)
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    return 0;
}

// Packs the property above bit 16, the object type above bit 8 and the error type below: property
// 5, type 3, error 2 give 0x00050302. The parts are added, not masked, so an object type of 256
// would carry into the property.
KS_API CfgErrorCode ConfMakeErrorCode(int error_type, int object_type, int object_property) {
    // Unsigned, so that a property from 32768 up or a negative part wraps
    // instead of overflowing.
    return (static_cast<uint32_t>(object_property) << 16) + (static_cast<uint32_t>(object_type) << 8) +
           static_cast<uint32_t>(error_type);
}

// Takes apart what ConfMakeErrorCode packed: 0x00050302 gives error 2, type 3, property 5. Each
// output may be null when the caller does not need it.
KS_API int ConfGetErrorInfo(CfgErrorCode error_code, int* error_type, int* object_type,
                            int* object_property) {
    if (error_type)
        *error_type = static_cast<int>(error_code & 0xFF);
    if (object_type)
        *object_type = static_cast<int>((error_code >> 8) & 0xFF);
    if (object_property)
        *object_property = static_cast<int>(error_code >> 16);
    return 1;
}

KS_API int ConfGetErrorInfoEx(CfgErrorCode error_code, int* error_type, unsigned long* property_id) {
    int type = 0, property = 0;
    // error_type is passed on as it is, since a null there is accepted. The locals collect the two
    // parts that ConfGetPropertyID joins into one id.
    ConfGetErrorInfo(error_code, error_type, &type, &property);
    if (property_id)
        *property_id = ConfGetPropertyID(type, property);
    return 1;
}

KS_API const char* ConfGetLastErrorMessage(void) {
    CGSString text = cfg_lib_manager::instance()->get_connection_manager().get_error_message();
    // The text is copied because the local string ends with this call. The returned pointer stays
    // readable until the same thread asks again, and a message longer than the buffer is cut.
    snprintf(t_last_error, sizeof t_last_error, "%s", static_cast<const char*>(text));
    return t_last_error;
}

KS_API CfgMediaType ConfGetCfgMediaType(int media_type) {
    // 100 is tested first because the next rule would turn it into 200. Other numbers below 1000
    // move up by 100, so 5 becomes 105; from 1000 up they stay as they are.
    if (media_type == 100)
        return CFGMediaCustom0;
    if (media_type < 1000)
        return media_type + 100;
    return media_type;
}

// The way back from ConfGetCfgMediaType: 105 becomes 5, 1000 becomes 100, and larger numbers are
// unchanged.
KS_API int ConfGetQuodralibMediaType(CfgMediaType media_type) {
    const int v = static_cast<int>(media_type);
    if (v < 1000)
        return static_cast<int>(static_cast<uint32_t>(v) - 100u); // wraps, never overflows
    if (v == 1000)
        return 100;
    return v;
}

KS_API const char* confservlib_get_version_info(void) {
    snprintf(g_version_info, sizeof g_version_info, "%d.%d.%3.3d.%2.2d", 8, 1, 300, 6);
    return g_version_info;
}

} // extern "C"
