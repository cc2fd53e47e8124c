// The configuration server's messages: one table of every message (id, name,
// attributes in order) and of every attribute (id, name, kind), a decoder
// that reads a frame and checks it against the table, and a builder that
// writes any reply or notification in table order. Both work offline: a
// client's tests build reply frames and read request frames with them.
#pragma once

#include "csim/records.h"

#include <optional>
#include <string>
#include <vector>

namespace csim {

enum class AttrKind : uint8_t {
    Int,    // 'i'
    Text,   // 's' or 'S'
    KvBin,  // a packed key-value list ('b' or 'B')
    KvText, // a key-value list as positional text
    Record, // packed configuration records (attribute 9, CfgID, CfgACL, update packages)
    Schema, // the "CfgLibSchema" record
};

struct AttrInfo {
    uint16_t id;
    const char* name; // the schema name without its prefix: "USERPASS", "OBJECTTYPE"
    AttrKind kind;
};
const AttrInfo* attrInfo(uint32_t id);

struct MessageInfo {
    uint16_t id;
    const char* name;     // "CLIENTREGISTER", "OBJECTINFO2"
    bool request;         // sent by the client
    int16_t event;        // the event type a reply becomes; the completing event of a request
    std::vector<uint16_t> params; // attributes in the order they are written
};
const MessageInfo* messageInfo(uint32_t id);
// The 45 request ids and the 53 reply and notification ids.
const std::vector<uint16_t>& requestIds();
const std::vector<uint16_t>& replyIds();

// The encoding of the records of a message: the add, change and add-to-folder
// requests follow the protocol (named up to 359), every other message has its own.
Enc recordEncoding(uint32_t msgId, uint32_t protocol);
// The record type attribute a of message m carries (object type from attribute 10).
const TypeDesc* recordType(uint32_t msgId, uint32_t attr, int objectType);

// Error descriptions by code (0 to 42), as the server writes them.
std::string errorText(uint32_t code);
// "CfgProtocol 5.1.3.79" for 379; and back (0 for an unreadable text).
std::string protocolText(uint32_t protocol);
uint32_t protocolNumber(std::string_view text);

struct Secret {
    uint32_t attr = 0;      // 4 user password, 46 new password
    std::string plain;      // deciphered when it travelled enciphered; never logged
    bool enciphered = false;
};

struct Decoded {
    Message msg;
    const MessageInfo* info = nullptr;
    int32_t requestId = 0; // attribute 2, 0 when absent
    struct Records {
        uint32_t attr;
        std::vector<Record> records;
    };
    std::vector<Records> records;
    struct Kv {
        uint32_t attr;
        KvList list;
    };
    std::vector<Kv> kvs;
    std::vector<Secret> secrets;
    std::vector<PasswordSeen> passwords; // every password of the message, records included
    std::vector<std::string> issues;     // what the frame does differently from the tables
    bool ok = true;                      // the frame and its records could be read

    const std::vector<Record>* recordsOf(uint32_t attr) const;
    const KvList* kvOf(uint32_t attr) const;
    const Secret* secret(uint32_t attr) const;
    std::optional<int32_t> getInt(uint32_t a) const { return msg.getInt(a); }
    std::optional<std::string> getText(uint32_t a) const { return msg.getText(a); }
};

struct DecodeOptions {
    uint32_t protocol = 379;
    const Cipher* cipher = nullptr;
    std::size_t recordCount = 0; // records expected in attribute 9 (0: from attribute 16, else one)
};

// Reads a packed message (the body of a frame) and checks it against the tables.
Decoded decode(std::string_view body, const DecodeOptions& o);
Decoded decode(const Message& m, const DecodeOptions& o);
// One readable line of a decoded message: id, name, attributes in order;
// passwords only as "clear" or "enciphered".
std::string describe(const Decoded& d);

// Builds a reply or notification; attributes come out in the table's order
// whatever order they were given in (unknown ones after them, as given).
class Reply {
public:
    explicit Reply(uint32_t msgId, uint32_t protocol = 379, const Cipher* cipher = nullptr);
    Reply& i(uint32_t attr, int32_t v);
    Reply& text(uint32_t attr, std::string_view v);
    Reply& kv(uint32_t attr, const KvList& l); // packed or as text, by the attribute's kind
    Reply& records(uint32_t attr, const std::vector<Record>& rs); // in the message's encoding
    Reply& record(uint32_t attr, const Record& r) { return records(attr, {r}); }
    Reply& schema(const ServerVersion* v, const ServerHost* h);     // attribute 27
    Reply& locale(const Locale* l);                                 // attribute 27
    Message message() const;
    std::string frame() const { return csim::frame(message()); }
    const std::string& error() const { return err_; } // a record that could not be packed
    bool ok() const { return err_.empty(); }

private:
    Message m_;
    uint32_t protocol_;
    const Cipher* cipher_;
    std::string err_;
};

// The message with its attributes in the table's order (unknown ones last).
Message inTableOrder(const Message& m);

// Common answers, built with Reply.
Message errorReply(int32_t requestId, uint32_t code, std::string_view description = {});
Message endObjectsList(int32_t requestId, int objectType);

struct ObjectInfoExtras {
    std::string format;                 // attribute 40, written when not empty
    int32_t totalCount = 0;             // attribute 50, written when above 0
    std::vector<std::string> paths;     // attribute 51, joined by 0x08
    std::vector<uint32_t> folders;      // attribute 63, decimal texts joined by 0x08
    const KvList* parameters = nullptr; // attribute 67
    int32_t objectCount = -1;           // attribute 16; -1: the number of records
};
// One object-information frame (73, positional) of several records.
Message objectInfo2(int32_t requestId, int objectType, const std::vector<Record>& rs, const ObjectInfoExtras& x = {},
                    uint32_t protocol = 379, const Cipher* cipher = nullptr);
// A whole answer to an object request: frames of at most perFrame records
// (73, or 17 per record below minProtocol2), then the end-of-list message.
std::vector<Message> objectInfoAnswer(int32_t requestId, int objectType, const std::vector<Record>& rs,
                                      std::size_t perFrame, uint32_t protocol = 379, const Cipher* cipher = nullptr,
                                      uint32_t minProtocol2 = 360);

// The JSON twin of a reply: message id, request id, object type and its
// records as JSON (see recordsJson).
std::string jsonTwin(const Decoded& d);

} // namespace csim
