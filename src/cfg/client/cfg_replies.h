// The 53 replies and notifications the server sends. What each reads (id,
// event type, attributes to event fields, record encodings) is one row of
// the reply table (cfg_replies.cpp), read by one load and exported by one
// export_event; the two replies that carry several records have their own.
#ifndef KESTOVA_CFG_CLIENT_CFG_REPLIES_H
#define KESTOVA_CFG_CLIENT_CFG_REPLIES_H

#include <stddef.h>
#include <stdint.h>

#include "cfg/client/cfg_message.h"
#include "cfg/records/cfg_desc.h"

enum class cfg_rep_kind : uint8_t {
    End,
    Int,      // 4-byte integer; 0 when absent
    Text,     // taken only when shorter than 255 bytes
    LongText, // taken whole
    Record,   // one packed record
    Kv,       // one packed key-value list (positional)
};

// What a row does beyond the common load and export.
enum class cfg_rep_hook : uint8_t {
    None,
    ErrorText,     // a non-empty text becomes the process's last error text
    SchemaVersion, // a non-empty text replaces the one already in its field
};

inline constexpr int16_t CFG_NO_FIELD = -1;

struct cfg_reply_attr {
    uint32_t attr = 0;
    cfg_rep_kind kind = cfg_rep_kind::End;
    __cfgobj_class_t cls = COCT_UNKNOWN; // Record
    int32_t type = 0;                    // Record: a structure id; 0 the message's object type
    int16_t field = CFG_NO_FIELD;        // offset in CfgEvent
    bool word = false;                   // Int into a pointer field: a one-word record
    cfg_rep_hook hook = cfg_rep_hook::None;
};

struct cfg_reply_row {
    int32_t id;
    int32_t event;
    const char* name;
    char encoding; // of its records and lists: 'N' named, 'P' positional, 0 none
    cfg_reply_attr attrs[13];
    cfg_message* (*create)();
};

extern const cfg_reply_row cfg_reply_rows[53];
const cfg_reply_row* cfg_find_reply_row(int32_t id);

// Replies that only ever answer a question (never notifications): one is
// taken only as the answer to an outstanding request that waits for its
// event type.
bool cfg_reply_answers_only(int32_t id);

// Attributes that are an answer's own value: the count, mode or DBID handed
// back, the record asked for. The rows read every attribute leniently (a
// missing or mistyped integer is 0, a missing record NULL), which a default
// serves elsewhere; an answer that lacks one of these, or carries it with
// another type, is refused instead. `with`: checked only when that attribute
// is present (a count of the records carried; the attribute itself: its
// type, when it is sent at all).
struct cfg_answer_attr {
    int32_t message;
    uint32_t attr;
    cfg_rep_kind kind; // Int, or Text for a text or a packed record
    uint32_t with;
};
extern const cfg_answer_attr cfg_answer_attrs[18];
// What the answer lacks ("attribute 16 IATRCFG_OBJECTCOUNT is missing"),
// written into `why`; NULL when it carries all its values.
const char* cfg_answer_lacks(const GCIXMessage& frame, char* why, size_t size);
// The records an answer carries of the message's object type (attribute 9,
// typed by attribute 10) are of the type its request named: the caller
// frees them as that type, and the list they join tells no type. An answer
// with such a record that names another type, or none, is refused: why,
// written into `why` ("attribute 10 IATRCFG_OBJECTTYPE names type 10, not
// the type 2 asked for"); NULL when it names the type asked, carries no
// such record, or answers a request that names no type.
const char* cfg_answer_names_other_type(const GCIXMessage& frame, const cfg_output_message& asked, char* why,
                                        size_t size);

class cfg_reply_message : public cfg_input_message {
public:
    ~cfg_reply_message() override;
    int get_message_id() const override { return row->id; }
    bool load(GCIXMessage& message) override;
    int export_event(CfgEvent& event) override;
    const cfg_reply_row& get_row() const { return *row; }

protected:
    explicit cfg_reply_message(int32_t id) : row(cfg_find_reply_row(id)) {}

    const cfg_reply_row* row;

private:
    // One value per attribute of the row. Texts are the message's copies;
    // a record is the message's until an event takes it.
    struct slot {
        int32_t i = 0;
        char* text = nullptr;
        void* record = nullptr;
        TKVList* kv = nullptr;
    };
    slot slots[13];
    int32_t objecttype = 0;
};

template <int Id> class cfg_reply : public cfg_reply_message {
public:
    cfg_reply() : cfg_reply_message(Id) {}
    static cfg_message* create() { return new cfg_reply; }
};

// clang-format off
using msg_error = cfg_reply<2>;
using msg_disconnected = cfg_reply<4>;
using msg_objecttypeunregistered = cfg_reply<12>;
using msg_objecttyperegistered = cfg_reply<13>;
using msg_objectadded = cfg_reply<14>;
using msg_objectchanged = cfg_reply<15>;
using msg_objectdeleted = cfg_reply<16>;
using msg_objectinfo = cfg_reply<17>;
using msg_objectcount = cfg_reply<18>;
using msg_clientregistered = cfg_reply<19>;
using msg_endobjectslist = cfg_reply<20>;
using msg_dbdisconnected = cfg_reply<21>;
using msg_dbconnected = cfg_reply<22>;
using msg_accessinfo = cfg_reply<25>;
using msg_accesschanged = cfg_reply<27>;
using msg_briefinfo = cfg_reply<29>;
using msg_accountinfo = cfg_reply<31>;
using msg_accountchanged = cfg_reply<33>;
using msg_aclbriefinfo = cfg_reply<35>;
using msg_operationalmodeset = cfg_reply<37>;
using msg_operationalmode = cfg_reply<39>;
using msg_endhistorylog = cfg_reply<42>;
using msg_schemainfo = cfg_reply<44>;
using msg_objpermissions = cfg_reply<48>;
using msg_serverprotocol = cfg_reply<50>;
using msg_readconfigregistered = cfg_reply<53>;
using msg_readconfigunregistered = cfg_reply<54>;
using msg_readconfiguration = cfg_reply<55>;
using msg_filterobjectresult = cfg_reply<57>;
using msg_localeinfo = cfg_reply<59>;
using msg_readaccessregistered = cfg_reply<64>;
using msg_readaccessunregistered = cfg_reply<65>;
using msg_readaccess = cfg_reply<66>;
using msg_cfgserverappread = cfg_reply<68>;
using msg_authenticated = cfg_reply<70>;
using msg_schemafile = cfg_reply<72>;
using msg_objectadded2 = cfg_reply<74>;
using msg_objectchanged2 = cfg_reply<75>;
using msg_clientinfo = cfg_reply<76>;
using msg_localesets = cfg_reply<80>;
using msg_passwordchanged = cfg_reply<82>;
using msg_localechanged = cfg_reply<85>;
using msg_readlocaleregistered = cfg_reply<88>;
using msg_readlocaleunregistered = cfg_reply<89>;
using msg_objectsupdated = cfg_reply<91>;
using msg_schemachanged = cfg_reply<93>;
using msg_routetable = cfg_reply<97>;
using msg_routetableupdated = cfg_reply<99>;
using msg_objectchangedex = cfg_reply<100>;
using msg_objectaddedex = cfg_reply<101>;
using msg_objectdeletedex = cfg_reply<102>;
// clang-format on

// Hook: the answer to a GETOBJECTINFO, several objects (with their access
// lists and account ids, object paths and folders) in one frame, one
// ObjectInfo event each.
class msg_objectinfo2 : public cfg_input_message {
public:
    msg_objectinfo2() = default;
    ~msg_objectinfo2() override;
    int get_message_id() const override { return 73; }
    bool load(GCIXMessage& message) override;
    int export_event(CfgEvent& event) override;
    static cfg_message* create() { return new msg_objectinfo2; }

    char format[255] = {};
    int32_t objecttype = 0;
    int32_t objectcount = 0;
    cfg_result_t object, acl, accountid;
    int32_t totalcount = 0;
    char* objectpath = nullptr; // 0x08-separated tokens
    size_t objectpath_length = 0;
    char* folderdbids = nullptr;
    size_t folderdbids_length = 0;
    TKVList* parameters = nullptr;
    size_t objectpath_iterator = 0;
    size_t folderdbid_iterator = 0;
    uint32_t offset = 0;

private:
    bool packed = false; // skip-unpack: the lists hold packed[]
    CfgPackedText packed_text[3] = {};
};

// Hook: the update packages, one UpdatePackagesInfo event each.
class msg_updatepackages : public cfg_input_message {
public:
    msg_updatepackages() = default;
    ~msg_updatepackages() override;
    int get_message_id() const override { return 95; }
    bool load(GCIXMessage& message) override;
    int export_event(CfgEvent& event) override;
    static cfg_message* create() { return new msg_updatepackages; }

    int32_t objectcount = 0;
    cfg_result_t packagesinfo;

private:
    bool packed = false;
    CfgPackedText packed_text = {};
};

#endif
