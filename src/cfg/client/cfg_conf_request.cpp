// The request functions of the Conf interface. Every one follows one road
// (conf_request): find the open session, check the object type against the
// server's highest and the server's protocol against the feature, build the
// request, send it, and either give back the request id (asynchronous
// session) or wait and hand the answer back (synchronous session). What
// differs is one row per function: its checks, its completing event and
// what its synchronous form hands back.
#include <stdint.h>
#include <string.h>

#include "cfg/client/cfg_conf_open.h"
#include "cfg/client/cfg_connection_handler.h"
#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_requests.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"

namespace {

// What a synchronous call hands back from the answer.
enum class hand_back : uint8_t {
    none,        // 1
    list,        // every record of the event type appended to the caller's list
    record,      // the record of the (last) event into the caller's pointer
    count,       // cfgObjectCount of the last event, 1 without one
    server_dbid, // the DBID the last event's record points at, 1 without one
    mask,        // cfgObjectCount of the last event into the caller's word
    text,        // the description text of the last event into the caller's pointer
    locale,      // every event to the session's locale store
};

// One constant row describes a request function to conf_request and hand_over. The first two
// fields are tested before sending; the last two matter only once a synchronous answer has come
// in.
struct conf_row {
    bool type_check;   // the object type may not exceed the server's highest
    // The bound itself is refused: with 359 here, a server at protocol 359 fails and one at 360
    // passes.
    uint32_t above;    // the server's protocol must be above this (0: any)
    // Events of another type are passed over by hand_over, apart from the two that fail the call.
    int32_t event;     // the event type handed back
    hand_back back;
};

// What a call hands its answer to.
struct conf_out {
    // Each pointer here may stay null. hand_over then skips that output, and a record or text not
    // taken stays with its event for the collector to release.
    LIST* list = nullptr;
    void** record = nullptr;
    unsigned long* mask = nullptr;
    char** text = nullptr;
    // ConfAddObject: the caller's record, released once the server took it.
    int add_type = 0;
    // When set, this takes precedence over the row's hand_back, and the record it points at is
    // freed with add_type, so the two must be filled in together.
    void** replaced = nullptr;
};

cfg_connection_manager& manager() {
    return cfg_lib_manager::instance()->get_connection_manager();
}

// The -1 is returned even when the caller gave no place for the code, so callers can return this
// call directly.
int fail(CfgErrorCode* error_code, CfgErrorCode code) {
    if (error_code)
        *error_code = code;
    return -1;
}

// A value handed back as the result: one above INT_MAX cannot be told from
// a failure (4294967295 would be -1 with no code), so it is refused.
CfgRequestID as_result(uint32_t value, CfgErrorCode* error_code) {
    // 2147483647 is still handed back as it is; 2147483648 fails with CFGValueOutOfRange.
    return value > (uint32_t)INT32_MAX ? fail(error_code, CFGValueOutOfRange) : (CfgRequestID)value;
}

// The synchronous answer, checked whole before anything reaches the
// caller: an error or a loss anywhere in it fails the call, and the
// collector releases every event it holds.
CfgRequestID hand_over(cfg_connection_handler& h, cfg_sync_callback& collected, const conf_row& row,
                       const conf_out& out, CfgErrorCode* error_code) {
    // This pass must finish before the next one moves anything. If three records were followed by
    // a CFGError, a single pass would already have put the three into the caller's list when the
    // call failed.
    for (auto* n = collected.events.get_first_node(); n; n = collected.events.get_next_node(n)) {
        CfgEvent* e = n->Value;
        if (e->cfgEventType == CFGError || e->cfgEventType == CFGServerDisconnected)
            return fail(error_code, e->cfgErrorCode ? e->cfgErrorCode : (CfgErrorCode)CFGUndefinedError);
    }
    // Stays null when no event of the row's type came. That is not a failure: the call then
    // returns 1.
    CfgEvent* last = nullptr;
    for (auto* n = collected.events.get_first_node(); n; n = collected.events.get_next_node(n)) {
        CfgEvent* e = n->Value;
        if (e->cfgEventType != row.event)
            continue;
        last = e;
        if (row.back == hand_back::list && out.list && e->cfgObject) {
            ListAddTail(out.list, e->cfgObject);
            // The record now belongs to the caller's list. Without clearing the pointer, the
            // collector would release it together with the event and leave the list with a
            // dangling entry.
            e->cfgObject = nullptr;
        } else if (row.back == hand_back::locale) {
            // Runs for each matching event, not just the last, because one answer may bring the
            // locale data in several events.
            h.on_locale_info(*e);
        }
    }
    // Reached only after the answer held no error and a matching event came, so a failed add
    // leaves the caller's record untouched and still the caller's to free.
    if (out.replaced && last) {
        // The server stored the record: the caller's goes, the stored copy
        // (with its DBID) takes its place.
        ConfFreeObject(out.add_type, *out.replaced, 0);
        *out.replaced = last->cfgObject;
        // Ownership has moved to the caller's pointer; the event must not release the same record
        // again.
        last->cfgObject = nullptr;
        return 1;
    }
    // The switch below reads through last, so the answer without a matching event has to leave
    // here.
    if (!last)
        return 1;
    switch (row.back) {
    case hand_back::record:
        // With a null pointer from the caller the record stays in the event and goes with the
        // collector, while the call still succeeds.
        if (out.record) {
            *out.record = last->cfgObject;
            last->cfgObject = nullptr;
        }
        return 1;
    case hand_back::count:
        // The number itself becomes the return value, so on a synchronous session a positive
        // result of such a call is the answer and not a request id.
        return as_result(last->cfgObjectCount, error_code);
    case hand_back::server_dbid:
        // Only the first 32 bits of the record are read, and the record stays with the event. The
        // value passes the same range check as a count.
        return last->cfgObject ? as_result(*static_cast<const uint32_t*>(last->cfgObject), error_code) : 1;
    case hand_back::mask:
        // The mask goes through the caller's word and not through the return value, so it needs no
        // range check: its highest bit may be set without looking like a failure.
        if (out.mask)
            *out.mask = last->cfgObjectCount;
        return 1;
    case hand_back::text:
        if (out.text) {
            *out.text = last->cfgDescription;
            // Cleared for the same reason as a record: the text is now the caller's and must
            // outlive the event.
            last->cfgDescription = nullptr;
        }
        return 1;
    // The none, list and locale forms end here; whatever they had to hand out was dealt with in
    // the loop above.
    default:
        return 1;
    }
}

// The one road of every request. `fill` sets the message's fields.
template <class M, class F>
CfgRequestID conf_request(int server, CfgErrorCode* error_code, const conf_row& row, int32_t object_type,
                          F fill, const conf_out& out = {}) {
    // Declared before all other locals, so the language destroys it last: the collector further
    // down is gone before this object ends.
    cfg_lib_call call;
    // Cleared before the first check, so that a code left from an earlier call cannot be taken for
    // the outcome of this one.
    if (error_code)
        *error_code = CFGNoError;
    cfg_connection_handler* h = cfg_find_open_session(server);
    if (!h)
        return fail(error_code, CFGServerNotFound);
    // Comes after the session lookup, so a call with an unknown server number leaves the manager's
    // earlier message in place.
    manager().reset_error_message();
    const cfg_server_schema& schema = h->get_server_schema();
    // A row with 0 skips the test. Both this and the type test come before the message is created,
    // so a refused call sends nothing and has no message to dispose of.
    if (row.above && schema.server_protocol <= row.above)
        return fail(error_code, CFGUnsupportedObject);
    // The highest type itself is allowed. Functions without an object type pass 0 and use rows
    // with type_check off, so the 0 is not looked at.
    if (row.type_check && object_type > schema.server_max_object_type)
        return fail(error_code, CFGUnsupportedObject);
    auto* message = new M;
    // The message is given the server's protocol before fill runs, and fill runs before sending.
    // The callers' lambdas capture by reference, which holds because fill is not kept after this
    // function returns.
    message->set_protocol_id(schema.server_protocol);
    fill(*message);
    // In this mode out is not used: the caller's list, record, mask and text pointers are left as
    // they were, and the return value is the request id or -1.
    if (h->get_call_mode() == CFGAsync) {
        CfgErrorCode rc = h->send_request(*message, nullptr);
        return rc ? fail(error_code, rc) : message->get_request_id();
    }
    // A wait that ends by the time-out leaves the request outstanding; the
    // session then tells this collector nothing more, so a late answer is
    // dropped with the request.
    cfg_sync_callback collected;
    CfgErrorCode rc = h->send_request(*message, &collected);
    // hand_over still needs the session, for instance to store locale events, so the result is
    // worked out before the session may be ended on the next line.
    CfgRequestID result = rc ? fail(error_code, rc) : hand_over(*h, collected, row, out, error_code);
    // The wait may have seen the session end for good: it goes now.
    cfg_end_removed_session(h);
    // From the line before on, h may be gone and must not be used; result is a plain value and
    // does not depend on it.
    return result;
}

// The rows, by function.
constexpr conf_row r_objectinfo{true, 0, CFGObjectInfo, hand_back::list};
// The first protocol accepted is 360, on top of the check of the object type.
constexpr conf_row r_objectinfo_xpath{true, 359, CFGObjectInfo, hand_back::list};
constexpr conf_row r_briefinfo{true, 0, CFGBriefInfo, hand_back::list};
constexpr conf_row r_objectcount{true, 0, CFGObjectCount, hand_back::count};
// The add functions fill conf_out::replaced, which is served before the row's record form. The
// record form is reached only when the caller passed a null object pointer, and it then hands out
// nothing and returns 1.
constexpr conf_row r_addobject{true, 0, CFGObjectAdded, hand_back::record};
// The three rows with 363 do no type check. Their functions also read the bound from the row to
// choose the older request, so changing the number here moves both the switch and the refusal.
constexpr conf_row r_addobject_new{false, 363, CFGObjectAdded, hand_back::record};
constexpr conf_row r_change{true, 0, CFGObjectInfoChanged, hand_back::none};
constexpr conf_row r_change_new{false, 363, CFGObjectInfoChanged, hand_back::none};
constexpr conf_row r_delete{true, 0, CFGObjectDeleted, hand_back::none};
constexpr conf_row r_delete_new{false, 363, CFGObjectDeleted, hand_back::none};
constexpr conf_row r_filter{true, 0, CFGFilterResult, hand_back::count};
constexpr conf_row r_getacl{false, 0, CFGAccessInfo, hand_back::record};
constexpr conf_row r_aclbrief{false, 0, CFGACLBriefInfo, hand_back::list};
constexpr conf_row r_setacl{false, 0, CFGAccessChanged, hand_back::none};
constexpr conf_row r_getaccount{false, 0, CFGAccountInfo, hand_back::record};
constexpr conf_row r_setaccount{false, 0, CFGAccountChanged, hand_back::none};
constexpr conf_row r_permissions{false, 0, CFGObjectPermissions, hand_back::mask};
constexpr conf_row r_setopmode{false, 0, CFGOperationalModeSet, hand_back::none};
constexpr conf_row r_getopmode{false, 0, CFGOperationalMode, hand_back::count};
// This row and the next wait for the same event and differ only in the part of it that is
// returned: the start of the record here, cfgObjectCount there.
constexpr conf_row r_serverdbid{false, 0, CFGConfigServerInfo, hand_back::server_dbid};
constexpr conf_row r_backupdbid{false, 0, CFGConfigServerInfo, hand_back::count};
constexpr conf_row r_authenticate{false, 0, CFGAuthenticated, hand_back::none};
constexpr conf_row r_changepassword{false, 359, CFGPasswordChanged, hand_back::none};
// Only the closing event is matched. Events that came before it are not handed out by the
// synchronous form, which returns 1.
constexpr conf_row r_historylog{false, 0, CFGEndHistoryLog, hand_back::none};
constexpr conf_row r_register{true, 0, CFGRegistered, hand_back::none};
constexpr conf_row r_unregister{true, 0, CFGUnregistered, hand_back::none};
constexpr conf_row r_register_ex{false, 359, CFGRegistered, hand_back::none};
constexpr conf_row r_unregister_ex{false, 359, CFGUnregistered, hand_back::none};
// For requests without an event type of their own to hand back. With the none form it makes no
// difference whether an event matches: without an error the call returns 1.
constexpr conf_row r_plain{false, 0, CFGUnknownEvent, hand_back::none};
constexpr conf_row r_readlocale{false, 362, CFGUnknownEvent, hand_back::none};
constexpr conf_row r_localeinfo{false, 0, CFGLocaleInfo, hand_back::locale};
constexpr conf_row r_changelocale{false, 362, CFGLocaleChanged, hand_back::none};
constexpr conf_row r_updateobjects{false, 362, CFGObjectsUpdated, hand_back::text};
constexpr conf_row r_changeschema{false, 362, CFGSchemaChanged, hand_back::none};
constexpr conf_row r_schemafile{false, 361, CFGSchemaFile, hand_back::none};
constexpr conf_row r_packages{false, 362, CFGUpdatePackagesInfo, hand_back::list};
// Shared by reading and updating the route table; both need protocol 365 or higher.
constexpr conf_row r_routetable{false, 364, CFGRouteTableInfo, hand_back::none};

// Keeps null pointers out of the text fields of the messages. A pointer that is not null is passed
// through, not copied.
const char* text(const char* t) {
    return t ? t : "";
}

// Both a null list and a list without the key give 0. found starts as KVResultNotFound so that the
// null case, which makes no lookup, falls into the same branch.
int32_t folder_of(TKVList* params) {
    TKVResult found = KVResultNotFound;
    int32_t dbid = params ? TKVListGetIntValue(params, "folder_dbid", &found) : 0;
    return found == KVResultSuccessful ? dbid : 0;
}

} // namespace

extern "C" {

// On a synchronous session the records are appended to objects_list, so entries already in the
// list stay. With a null list the records found are dropped and the call still returns 1.
KS_API CfgRequestID ConfGetObjectInfo(int server, int object_type, TKVList* filter, CfgErrorCode* error_code,
                                      LIST* objects_list) {
    conf_out out;
    out.list = objects_list;
    return conf_request<msg_getobjectinfo>(server, error_code, r_objectinfo, object_type, [&](msg_getobjectinfo& m) {
        m.objecttype = object_type;
        m.filter = filter;
    }, out);
}

KS_API CfgRequestID ConfGetObjectInfoByXPath(int server, int object_type, char* xpath_expr,
                                             CfgErrorCode* error_code, LIST* objects_list) {
    conf_out out;
    out.list = objects_list;
    return conf_request<msg_getobjectinfoex>(server, error_code, r_objectinfo_xpath, object_type,
                                             [&](msg_getobjectinfoex& m) {
                                                 m.objecttype = object_type;
                                                 m.xpathexpr = text(xpath_expr);
                                             },
                                             out);
}

KS_API CfgRequestID ConfGetBriefInfo(int server, int object_type, TKVList* filter, CfgErrorCode* error_code,
                                     LIST* objects_list) {
    conf_out out;
    out.list = objects_list;
    return conf_request<msg_getbriefinfo>(server, error_code, r_briefinfo, object_type, [&](msg_getbriefinfo& m) {
        m.objecttype = object_type;
        m.filter = filter;
    }, out);
}

KS_API CfgRequestID ConfGetObjectCount(int server, int object_type, TKVList* filter, CfgErrorCode* error_code) {
    return conf_request<msg_getobjectcount>(server, error_code, r_objectcount, object_type,
                                            [&](msg_getobjectcount& m) {
                                                m.objecttype = object_type;
                                                m.filter = filter;
                                            });
}

// object is both input and output. After a synchronous success the record passed in has been freed
// and *object points at the stored copy, so other pointers to the old record must not be used any
// more.
KS_API CfgRequestID ConfAddObject(int server, int object_type, void** object, CfgErrorCode* error_code) {
    conf_out out;
    out.add_type = object_type;
    out.replaced = object;
    return conf_request<msg_addobject>(server, error_code, r_addobject, object_type, [&](msg_addobject& m) {
        m.objecttype = object_type;
        // A null object pointer is tolerated here: the message gets a null record.
        m.object = object ? *object : nullptr;
    }, out);
}

KS_API CfgRequestID ConfAddObjectEx(int server, int object_type, unsigned long folder_dbid, void** object,
                                    CfgErrorCode* error_code) {
    conf_out out;
    out.add_type = object_type;
    out.replaced = object;
    return conf_request<msg_addobjecttofolder>(server, error_code, r_addobject, object_type,
                                               [&](msg_addobjecttofolder& m) {
                                                   m.objecttype = object_type;
                                                   m.object = object ? *object : nullptr;
                                                   // The only field in which this request differs from
                                                   // the one of ConfAddObject; row and replacement of
                                                   // the caller's record are the same.
                                                   m.folderdbid = (int32_t)folder_dbid;
                                               },
                                               out);
}

// Picks the request by the session's protocol: at 363 the call goes to ConfAddObjectEx, at 364 the
// whole params list is sent. On the older road only folder_dbid survives from params, 0 if it is
// absent, and the object type is checked again.
KS_API CfgRequestID ConfAddObjectNew(int server, int object_type, void** object, TKVList* params,
                                     CfgErrorCode* error_code) {
    cfg_connection_handler* h = cfg_find_open_session(server);
    // Without a session the test is skipped and the call runs on into conf_request, which reports
    // CFGServerNotFound. The other two functions with this switch rely on the same.
    if (h && h->get_protocol_id() <= r_addobject_new.above)
        return ConfAddObjectEx(server, object_type, (unsigned long)folder_of(params), object, error_code);
    conf_out out;
    out.add_type = object_type;
    out.replaced = object;
    return conf_request<msg_addobject>(server, error_code, r_addobject_new, object_type, [&](msg_addobject& m) {
        m.objecttype = object_type;
        m.object = object ? *object : nullptr;
        m.params = params;
    }, out);
}

KS_API CfgRequestID ConfChangeObjectInfo(int server, int object_type, void* delta_object,
                                         CfgErrorCode* error_code) {
    return conf_request<msg_changeobject>(server, error_code, r_change, object_type, [&](msg_changeobject& m) {
        m.objecttype = object_type;
        m.object = delta_object;
    });
}

// Up to protocol 363 the change goes through ConfChangeObjectInfo and params is dropped without an
// error; from 364 on it travels with the message.
KS_API CfgRequestID ConfChangeObjectInfoNew(int server, int object_type, void* delta_object, TKVList* params,
                                            CfgErrorCode* error_code) {
    cfg_connection_handler* h = cfg_find_open_session(server);
    if (h && h->get_protocol_id() <= r_change_new.above)
        return ConfChangeObjectInfo(server, object_type, delta_object, error_code);
    return conf_request<msg_changeobject>(server, error_code, r_change_new, object_type, [&](msg_changeobject& m) {
        m.objecttype = object_type;
        m.object = delta_object;
        m.params = params;
    });
}

KS_API CfgRequestID ConfDeleteObject(int server, int object_type, unsigned long object_dbid,
                                     CfgErrorCode* error_code) {
    return conf_request<msg_deleteobject>(server, error_code, r_delete, object_type, [&](msg_deleteobject& m) {
        m.objecttype = object_type;
        m.dbid = (int32_t)object_dbid;
    });
}

KS_API CfgRequestID ConfDeleteObjectNew(int server, int object_type, unsigned long object_dbid, TKVList* params,
                                        CfgErrorCode* error_code) {
    cfg_connection_handler* h = cfg_find_open_session(server);
    // As with the change request, the older road loses params but gains the type check of its row.
    if (h && h->get_protocol_id() <= r_delete_new.above)
        return ConfDeleteObject(server, object_type, object_dbid, error_code);
    return conf_request<msg_deleteobject>(server, error_code, r_delete_new, object_type, [&](msg_deleteobject& m) {
        m.objecttype = object_type;
        m.dbid = (int32_t)object_dbid;
        m.params = params;
    });
}

KS_API CfgRequestID ConfFilterObject(int server, int object_type, unsigned long object_dbid, TKVList* filter,
                                     CfgErrorCode* error_code, int* result) {
    (void)result;
    return conf_request<msg_filterobject>(server, error_code, r_filter, object_type, [&](msg_filterobject& m) {
        m.objecttype = object_type;
        m.dbid = (int32_t)object_dbid;
        m.filter = filter;
    });
}

// On a synchronous success *object_acl becomes the caller's own record, because the event gives it
// up.
KS_API CfgRequestID ConfGetACL(int server, void* object_id, CfgErrorCode* error_code, void** object_acl) {
    conf_out out;
    out.record = object_acl;
    return conf_request<msg_getaccessinfo>(server, error_code, r_getacl, 0,
                                           [&](msg_getaccessinfo& m) { m.id = object_id; }, out);
}

KS_API CfgRequestID ConfGetACLBriefInfo(int server, void* object_id, CfgErrorCode* error_code,
                                        LIST* objects_list) {
    conf_out out;
    out.list = objects_list;
    return conf_request<msg_getaclbriefinfo>(server, error_code, r_aclbrief, 0,
                                             [&](msg_getaclbriefinfo& m) { m.id = object_id; }, out);
}

KS_API CfgRequestID ConfSetACL(int server, void* object_acl, int is_recursive, CfgErrorCode* error_code) {
    return conf_request<msg_changeaccess>(server, error_code, r_setacl, 0, [&](msg_changeaccess& m) {
        m.acl = object_acl;
        m.isrecursive = is_recursive;
    });
}

KS_API CfgRequestID ConfGetAccount(int server, void* app_id, CfgErrorCode* error_code, void** account_id) {
    conf_out out;
    out.record = account_id;
    return conf_request<msg_getaccountinfo>(server, error_code, r_getaccount, 0,
                                            [&](msg_getaccountinfo& m) { m.appid = app_id; }, out);
}

KS_API CfgRequestID ConfSetAccount(int server, void* app_id, void* account_id, CfgErrorCode* error_code) {
    return conf_request<msg_changeaccount>(server, error_code, r_setaccount, 0, [&](msg_changeaccount& m) {
        m.appid = app_id;
        m.accountid = account_id;
    });
}

// The permissions arrive in access_mask; the return value of a synchronous call only tells
// success, 1, from failure, -1.
KS_API CfgRequestID ConfGetObjectPermissions(int server, void* object_id, void* account_id,
                                             CfgErrorCode* error_code, unsigned long* access_mask) {
    conf_out out;
    out.mask = access_mask;
    return conf_request<msg_getobjpermissions>(server, error_code, r_permissions, 0,
                                               [&](msg_getobjpermissions& m) {
                                                   m.id = object_id;
                                                   m.accountid = account_id;
                                               },
                                               out);
}

KS_API CfgRequestID ConfSetOperationalMode(int server, int oper_mode, CfgErrorCode* error_code) {
    return conf_request<msg_setoperationalmode>(server, error_code, r_setopmode, 0,
                                                [&](msg_setoperationalmode& m) { m.operationalmode = oper_mode; });
}

// The mode comes back as the return value, taken from the event's count field, and not through a
// pointer.
KS_API CfgRequestID ConfGetOperationalMode(int server, CfgErrorCode* error_code) {
    return conf_request<msg_getoperationalmode>(server, error_code, r_getopmode, 0, [](msg_getoperationalmode&) {});
}

KS_API CfgRequestID ConfGetConfServerDBID(int server, CfgErrorCode* error_code) {
    return conf_request<msg_readcfgserverapp>(server, error_code, r_serverdbid, 0, [](msg_readcfgserverapp&) {});
}

// Sends the same message as ConfGetConfServerDBID; only the row decides which of the two numbers
// in the answer is returned.
KS_API CfgRequestID ConfGetConfServerBackupDBID(int server, CfgErrorCode* error_code) {
    return conf_request<msg_readcfgserverapp>(server, error_code, r_backupdbid, 0, [](msg_readcfgserverapp&) {});
}

KS_API CfgRequestID ConfAuthenticate(int server, char* user_name, char* user_password, CfgErrorCode* error_code) {
    return conf_request<msg_authenticate>(server, error_code, r_authenticate, 0, [&](msg_authenticate& m) {
        m.username = text(user_name);
        // The password is passed on as given, null included, while a null name is replaced by
        // text().
        m.userpass = user_password;
    });
}

// Uses the message and row of ConfAuthenticate but sets only the ticket, leaving the name and
// password fields as the message creates them.
KS_API CfgRequestID ConfAuthenticateWithKerberos(int server, char* masked_kerberos_ticket,
                                                 CfgErrorCode* error_code) {
    return conf_request<msg_authenticate>(server, error_code, r_authenticate, 0, [&](msg_authenticate& m) {
        m.masked_kerberos_ticket = text(masked_kerberos_ticket);
    });
}

KS_API CfgRequestID ConfChangePassword(int server, char* user_name, char* user_password, char* new_password,
                                       CfgErrorCode* error_code) {
    return conf_request<msg_changepassword>(server, error_code, r_changepassword, 0, [&](msg_changepassword& m) {
        m.username = text(user_name);
        m.userpass = user_password;
        m.newpass = new_password;
    });
}

KS_API CfgRequestID ConfGetHistoryLog(int server, unsigned long time_stamp, CfgErrorCode* error_code) {
    cfg_connection_handler* h = cfg_find_open_session(server);
    // The event number kept by the session is read before the request is built. Without a session
    // the 0 is not sent, since conf_request looks the session up again and fails.
    int32_t number = h ? (int32_t)h->get_event_number() : 0;
    return conf_request<msg_gethistorylog>(server, error_code, r_historylog, 0, [&](msg_gethistorylog& m) {
        m.unsoleventnum = number;
        m.sessionnumber = (int32_t)time_stamp;
        m.historylog = 0;
    });
}

// The caller names the event number here, so the session's own count is not read. historylog is 2
// instead of 0, and sessionnumber is left as the message creates it.
KS_API CfgRequestID ConfGetHistoryLogByNumber(int server, unsigned long event_number, CfgErrorCode* error_code) {
    return conf_request<msg_gethistorylog>(server, error_code, r_historylog, 0, [&](msg_gethistorylog& m) {
        m.unsoleventnum = (int32_t)event_number;
        m.historylog = 2;
    });
}

KS_API CfgRequestID ConfRegisterObjectType(int server, int object_type, unsigned long tenant_dbid,
                                           CfgErrorCode* error_code) {
    return conf_request<msg_registerobjecttype>(server, error_code, r_register, object_type,
                                                [&](msg_registerobjecttype& m) {
                                                    m.objecttype = object_type;
                                                    m.tenantid = (int32_t)tenant_dbid;
                                                });
}

KS_API CfgRequestID ConfUnregisterObjectType(int server, int object_type, unsigned long tenant_dbid,
                                             CfgErrorCode* error_code) {
    return conf_request<msg_unregisterobjecttype>(server, error_code, r_unregister, object_type,
                                                  [&](msg_unregisterobjecttype& m) {
                                                      m.objecttype = object_type;
                                                      m.tenantid = (int32_t)tenant_dbid;
                                                  });
}

// The types are inside the subscription list, where this layer does not look, so there is no type
// check, only the need for protocol 360 or higher.
KS_API CfgRequestID ConfRegisterObjectTypeEx(int server, TKVList* subscription, CfgErrorCode* error_code) {
    return conf_request<msg_registerobjecttypeex>(server, error_code, r_register_ex, 0,
                                                  [&](msg_registerobjecttypeex& m) { m.subscription = subscription; });
}

KS_API CfgRequestID ConfUnregisterObjectTypeEx(int server, TKVList* subscription, CfgErrorCode* error_code) {
    return conf_request<msg_unregisterobjecttypeex>(
        server, error_code, r_unregister_ex, 0, [&](msg_unregisterobjecttypeex& m) { m.subscription = subscription; });
}

KS_API CfgRequestID ConfRegisterReadConfig(int server, CfgErrorCode* error_code) {
    return conf_request<msg_registerreadconfig>(server, error_code, r_plain, 0, [](msg_registerreadconfig&) {});
}

KS_API CfgRequestID ConfUnregisterReadConfig(int server, CfgErrorCode* error_code) {
    return conf_request<msg_unregisterreadconfig>(server, error_code, r_plain, 0, [](msg_unregisterreadconfig&) {});
}

KS_API CfgRequestID ConfRegisterReadAccess(int server, CfgErrorCode* error_code) {
    return conf_request<msg_registerreadaccess>(server, error_code, r_plain, 0, [](msg_registerreadaccess&) {});
}

KS_API CfgRequestID ConfUnregisterReadAccess(int server, CfgErrorCode* error_code) {
    return conf_request<msg_unregisterreadaccess>(server, error_code, r_plain, 0, [](msg_unregisterreadaccess&) {});
}

KS_API CfgRequestID ConfRegisterReadLocale(int server, CfgErrorCode* error_code) {
    return conf_request<msg_registerreadlocale>(server, error_code, r_readlocale, 0, [](msg_registerreadlocale&) {});
}

KS_API CfgRequestID ConfUnregisterReadLocale(int server, CfgErrorCode* error_code) {
    return conf_request<msg_unregisterreadlocale>(server, error_code, r_readlocale, 0,
                                                  [](msg_unregisterreadlocale&) {});
}

// A synchronous call returns no locale data to the caller: it goes into the session through
// on_locale_info, and the result is 1.
KS_API CfgRequestID ConfGetLocaleInfo(int server, unsigned long locale_id, CfgErrorCode* error_code) {
    return conf_request<msg_getlocaleinfo>(server, error_code, r_localeinfo, 0,
                                           [&](msg_getlocaleinfo& m) { m.lcid = (int32_t)locale_id; });
}

KS_API CfgRequestID ConfGetLocaleSets(int server, CfgErrorCode* error_code) {
    return conf_request<msg_getlocalesets>(server, error_code, r_plain, 0, [](msg_getlocalesets&) {});
}

KS_API CfgRequestID ConfSetLocalePair(int server, int locale_id, int enum_id, int pair_id, char* pair_name,
                                      unsigned long pair_flag, CfgErrorCode* error_code) {
    return conf_request<msg_changelocale>(server, error_code, r_changelocale, 0, [&](msg_changelocale& m) {
        // Setting and removing a pair share one message and one row; this number alone tells them
        // apart, 2 here and 3 in ConfRemoveLocalePair.
        m.localeoper = 2;
        m.lcid = locale_id;
        m.enumid = enum_id;
        m.pairid = pair_id;
        m.pairname = text(pair_name);
        m.pairflag = (int32_t)pair_flag;
    });
}

// The pair is named by its three ids alone; name and flag keep the values the message starts with.
KS_API CfgRequestID ConfRemoveLocalePair(int server, int locale_id, int enum_id, int pair_id,
                                         CfgErrorCode* error_code) {
    return conf_request<msg_changelocale>(server, error_code, r_changelocale, 0, [&](msg_changelocale& m) {
        m.localeoper = 3;
        m.lcid = locale_id;
        m.enumid = enum_id;
        m.pairid = pair_id;
    });
}

// On a synchronous success the text in *result belongs to the caller. Without a matching event
// *result is not written, so it should be set to null before the call.
KS_API CfgRequestID ConfUpdateObjects(int server, char* xml_data, CfgErrorCode* error_code, char** result) {
    conf_out out;
    out.text = result;
    return conf_request<msg_updateobjects>(server, error_code, r_updateobjects, 0,
                                           [&](msg_updateobjects& m) { m.xmldata = text(xml_data); }, out);
}

KS_API CfgRequestID ConfChangeSchema(int server, CfgErrorCode* error_code) {
    return conf_request<msg_changeschema>(server, error_code, r_changeschema, 0, [](msg_changeschema&) {});
}

KS_API CfgRequestID ConfGetSchemaFile(int server, char* file_name, CfgErrorCode* error_code) {
    return conf_request<msg_getschemafile>(server, error_code, r_schemafile, 0,
                                           [&](msg_getschemafile& m) { m.schemafilename = text(file_name); });
}

KS_API CfgRequestID ConfGetUpdatePackages(int server, CfgErrorCode* error_code, LIST* objects_list) {
    conf_out out;
    out.list = objects_list;
    return conf_request<msg_getupdatepackages>(server, error_code, r_packages, 0, [](msg_getupdatepackages&) {},
                                               out);
}

KS_API CfgRequestID ConfGetRouteTable(int server, CfgErrorCode* error_code) {
    return conf_request<msg_getroutetable>(server, error_code, r_routetable, 0, [](msg_getroutetable&) {});
}

KS_API CfgRequestID ConfUpdateRouteTable(int server, char* route_table, CfgErrorCode* error_code) {
    return conf_request<msg_updateroutetable>(server, error_code, r_routetable, 0,
                                              [&](msg_updateroutetable& m) { m.routetable = text(route_table); });
}

// Fails without looking for a session, so the code is CFGUnknownMessage even for a server number
// that is not open, and the output pointer is not written.
KS_API CfgRequestID ConfGetExtObjectInfo(int, int, TKVList*, CfgErrorCode* error_code, TKVList**) {
    return fail(error_code, CFGUnknownMessage);
}

// Behaves the same way: nothing is sent, and the result is -1 whatever the arguments.
KS_API CfgRequestID ConfReadServer(int, char*, CfgErrorCode* error_code) {
    return fail(error_code, CFGUnknownMessage);
}

} // extern "C"
