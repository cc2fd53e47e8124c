// The 45 requests the client sends. Each class holds its members; what it
// writes (id, completing event, attributes in order, gates) is one row of
// the request table (cfg_requests.cpp), written by one store.
#ifndef KESTOVA_CFG_CLIENT_CFG_REQUESTS_H
#define KESTOVA_CFG_CLIENT_CFG_REQUESTS_H

#include <stdint.h>

#include "cfg/client/cfg_message.h"
#include "cfg/client/cfg_password.h"
#include "kestova/kvlist.h"
#include "service/text/GSString.h"

// Describes the client's requests as data. Each message class is little more than its public
// members and an id; its constructor looks up the table row with that id, and the shared base
// class answers for the id, the completing event and the object type and does the writing from
// that row. An attribute entry pairs a kind with member pointers, and the kind decides which of
// them may be read. Adding or changing a request therefore means keeping its class, its id and its
// row in step.
enum class cfg_req_kind : uint8_t {
    End,      // no more attributes
    Int,      // 4-byte integer
    Text,     // text, always written
    List,     // key-value list, when set
    Object,   // object record of the message's object type, when set
    Delta,    // delta record of the message's object type, when set
    Struct,   // CfgID (1033) or CfgACL (1035), when set
    Password, // plain or enciphered by protocol
};

// Works as a tagged record: only the pointers that belong to the kind are set, and the others stay
// null and must not be applied to a message. The default kind End turns slots without an
// initialiser into terminators.
struct cfg_request_attr {
    uint32_t attr = 0;
    cfg_req_kind kind = cfg_req_kind::End;
    uint32_t from = 0;                        // written from this protocol on; 0 always
    int32_t structure = 0;                    // Struct: the structure id
    // These are pointers to members of the base class although the members live in derived
    // classes. They may be applied only to an object of the class they were taken from.
    int32_t cfg_output_message::*i = nullptr; // Int; Object and Delta: the object type
    CGSString cfg_output_message::*s = nullptr;
    cfg_password cfg_output_message::*pw = nullptr;
    TKVList* cfg_output_message::*l = nullptr;
    void* cfg_output_message::*r = nullptr;
};

// Rows are constant and shared by all messages with the same id, so nothing about a single message
// may be kept here.
struct cfg_request_row {
    int32_t id;
    // Several requests can share one event: MSGCFG_GETOBJECTINFO and MSGCFG_GETBRIEFINFO both have
    // 8. The event alone therefore does not tell which request it completes.
    int32_t event; // completes the request
    const char* name;
    // Nine is the width of the longest rows, the two client registers; a longer row needs a larger
    // array. Shorter rows end at their first End entry.
    cfg_request_attr attrs[9]; // after the request id, in order
};

// The rows, in the order of the class list below.
extern const cfg_request_row cfg_request_rows[45];
// Returns a pointer into the static table, which the caller must not free, or NULL when no row has
// the id.
const cfg_request_row* cfg_find_request_row(int32_t id);

class cfg_request_message : public cfg_output_message {
public:
    // Requires a row, as do get_input_event and get_row: they go through the pointer directly.
    // Each class declared below has its id in the table.
    int get_message_id() const override { return row->id; }
    int get_input_event() const override { return row->event; }
    // True only for rows with an integer attribute 10; otherwise type keeps the value the caller
    // gave it.
    bool get_object_type(int32_t& type) const override;
    bool store(GCMessage& message) override;
    const cfg_request_row& get_row() const { return *row; }

protected:
    // Protected, so that only a derived class can choose the id. The id must belong to the derived
    // class itself, because the row's member pointers are applied to this object.
    explicit cfg_request_message(int32_t id) : row(cfg_find_request_row(id)) {}

private:
    // Points into the static table and is not owned; it is set once and outlives the message.
    const cfg_request_row* row;
};

// The variable part is pasted in as member declarations, so a request without attributes, such as
// msg_getoperationalmode, passes only its name and id. Being a struct, the class keeps its members
// public, which lets the table take their addresses. The generated class frees neither void* nor
// TKVList* members; what they point to must stay alive until store has returned.
#define CFG_REQUEST(cls, id, ...)                                                                            \
    struct cls final : cfg_request_message {                                                                 \
        cls() : cfg_request_message(id) {}                                                                   \
        __VA_ARGS__                                                                                          \
    };

// clang-format off
CFG_REQUEST(msg_getserverprotocol, 49, int32_t securelibrary = 0; CGSString appname; CGSString protocolex;)
CFG_REQUEST(msg_clientregister, 3, int32_t apptype = 0; CGSString appname; CGSString apppass;
            CGSString username; cfg_password userpass; CGSString protocol; CGSString protocolex;
            int32_t clientencoding = 0; CGSString masked_kerberos_ticket;)
CFG_REQUEST(msg_clientregister2, 103, int32_t apptype = 0; CGSString appname; CGSString apppass;
            CGSString username; cfg_password userpass; CGSString protocol; CGSString protocolex;
            cfg_password newpass; int32_t clientencoding = 0;)
CFG_REQUEST(msg_restoresession, 40, int32_t apptype = 0; CGSString appname; CGSString apppass;
            CGSString username; cfg_password userpass; CGSString protocol; CGSString protocolex;
            int32_t sessionnumber = 0;)
CFG_REQUEST(msg_authenticate, 69, CGSString username; cfg_password userpass; CGSString masked_kerberos_ticket;)
CFG_REQUEST(msg_changepassword, 81, CGSString username; cfg_password userpass; cfg_password newpass;)
CFG_REQUEST(msg_registerobjecttype, 6, int32_t objecttype = 0; int32_t tenantid = 0;)
CFG_REQUEST(msg_unregisterobjecttype, 5, int32_t objecttype = 0; int32_t tenantid = 0;)
CFG_REQUEST(msg_registerobjecttypeex, 78, TKVList* subscription = nullptr;)
CFG_REQUEST(msg_unregisterobjecttypeex, 77, TKVList* subscription = nullptr;)
CFG_REQUEST(msg_addobject, 7, int32_t objecttype = 0; void* object = nullptr; TKVList* params = nullptr;)
CFG_REQUEST(msg_changeobject, 8, int32_t objecttype = 0; void* object = nullptr; TKVList* params = nullptr;)
CFG_REQUEST(msg_addobjecttofolder, 45, int32_t objecttype = 0; void* object = nullptr; int32_t folderdbid = 0;)
CFG_REQUEST(msg_deleteobject, 9, int32_t objecttype = 0; int32_t dbid = 0; TKVList* params = nullptr;)
CFG_REQUEST(msg_getobjectinfo, 10, int32_t objecttype = 0; TKVList* filter = nullptr;)
CFG_REQUEST(msg_getobjectinfoex, 83, int32_t objecttype = 0; CGSString xpathexpr;)
CFG_REQUEST(msg_getobjectcount, 11, int32_t objecttype = 0; TKVList* filter = nullptr;)
CFG_REQUEST(msg_getbriefinfo, 28, int32_t objecttype = 0; TKVList* filter = nullptr;)
CFG_REQUEST(msg_filterobject, 56, int32_t objecttype = 0; int32_t dbid = 0; TKVList* filter = nullptr;)
CFG_REQUEST(msg_getaccessinfo, 24, void* id = nullptr;)
CFG_REQUEST(msg_changeaccess, 26, int32_t isrecursive = 0; int32_t count = 0; void* acl = nullptr;)
CFG_REQUEST(msg_getaccountinfo, 30, void* appid = nullptr;)
CFG_REQUEST(msg_changeaccount, 32, void* appid = nullptr; void* accountid = nullptr;)
CFG_REQUEST(msg_getaclbriefinfo, 34, void* id = nullptr;)
CFG_REQUEST(msg_getobjpermissions, 47, void* id = nullptr; void* accountid = nullptr;)
CFG_REQUEST(msg_setoperationalmode, 36, int32_t operationalmode = 0;)
CFG_REQUEST(msg_getoperationalmode, 38)
CFG_REQUEST(msg_gethistorylog, 41, int32_t unsoleventnum = 0; int32_t sessionnumber = 0; int32_t historylog = 0;)
CFG_REQUEST(msg_getschemainfo, 43)
CFG_REQUEST(msg_getlocaleinfo, 58, int32_t lcid = 0;)
CFG_REQUEST(msg_getlocalesets, 79)
CFG_REQUEST(msg_changelocale, 84, int32_t localeoper = 0; int32_t lcid = 0; int32_t enumid = 0;
            int32_t pairid = 0; CGSString pairname; int32_t pairflag = 0;)
CFG_REQUEST(msg_registerreadconfig, 51)
CFG_REQUEST(msg_unregisterreadconfig, 52)
CFG_REQUEST(msg_registerreadaccess, 62)
CFG_REQUEST(msg_unregisterreadaccess, 63)
CFG_REQUEST(msg_registerreadlocale, 86)
CFG_REQUEST(msg_unregisterreadlocale, 87)
CFG_REQUEST(msg_readcfgserverapp, 67)
CFG_REQUEST(msg_getschemafile, 71, CGSString schemafilename;)
CFG_REQUEST(msg_updateobjects, 90, CGSString xmldata;)
CFG_REQUEST(msg_changeschema, 92)
CFG_REQUEST(msg_getupdatepackages, 94)
CFG_REQUEST(msg_getroutetable, 96)
CFG_REQUEST(msg_updateroutetable, 98, int32_t objectcount = 0; CGSString routetable;)
// clang-format on

#undef CFG_REQUEST

#endif
