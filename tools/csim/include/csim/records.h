// Configuration records as the simulator holds them: one value tree per
// record, typed by a field table per record type (the objects Switch, DN,
// Person, Application, Host, IVRPort and IVR, their deltas, the structures
// they embed, CfgID, CfgACL, the person brief and the update-package record),
// and the two text encodings they travel in, walked by one engine each way.
#pragma once

#include "csim/wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace csim {

enum class Kind : uint8_t { Int, ULong, Long, Str, Kv, List, Struct };
enum class Enc : uint8_t { Named, Positional };
enum class Class : uint8_t { Object, Delta, Brief, Struct };

// Field flags.
enum : uint8_t {
    fPassword = 1, // enciphered above protocol 364 in the positional encoding
    fBreak = 2,    // the named encoding closes the base section before this field
    fDbidForm = 4, // a list of CfgConnInfo that travels as its DBIDs up to protocol 353
    fInline = 8,   // an embedded CfgID: always present
};

struct TypeDesc;

struct FieldDesc {
    std::string name;
    uint16_t attr = 0;
    Kind kind = Kind::Int;
    Kind elem = Kind::Int;           // element kind of a list
    const TypeDesc* sub = nullptr;   // structure type of a structure field or list element
    uint16_t gate = 0;               // travels only when the protocol is above this (0: always)
    uint8_t flags = 0;
    bool travels(uint32_t protocol) const { return gate == 0 || protocol > gate; }
};

struct TypeDesc {
    std::string name;      // "CfgDN", "CfgDeltaDN", "CfgPersonBrief", "CfgID", ...
    std::string wireName;  // the name a top-level record carries in the named encoding ("" for none)
    Class cls = Class::Struct;
    int objectType = 0;    // 1 to 44 for objects, deltas and briefs
    int structId = 0;      // 1033 CfgID, 1035 CfgACL, 1042 CfgUpdatePackageRecord, ...
    bool acl = false;      // CfgACL: its items are named, its entries counted
    std::vector<FieldDesc> fields;
    int field(std::string_view n) const; // index, or -1
};

// The record type of a class and object type (or structure id), or null.
const TypeDesc* findType(Class c, int typeOrStruct);
// "DN", "CfgDN", "CfgDeltaDN", "DeltaDN", "CfgID", "CfgACL", "PersonBrief", ...; or null.
const TypeDesc* findTypeByName(std::string_view name);
// Object type names by number ("Switch" for 1, "IVRPort" for 32); "" outside 1 to 44.
std::string objectTypeName(int type);
int objectTypeByName(std::string_view name); // 0 when unknown

// A value of any kind; a structure's items are its fields in table order,
// a list's items its elements.
struct Value {
    bool present = false;    // strings, key-value lists, lists and structures
    bool enciphered = false; // a password that travelled enciphered (set by the readers)
    int64_t num = 0;         // Int and Long: signed 32-bit; ULong: 0 to 4294967295
    std::string str;
    KvList kv;
    std::vector<Value> items;
    bool operator==(const Value& o) const {
        return present == o.present && num == o.num && str == o.str && kv == o.kv && items == o.items;
    }
};

// A value of the default for a field: numbers 0, key-value lists present and
// empty, strings, lists and structures absent (an inline CfgID present).
// With zero the key-value lists are absent too: the parts of a delta record,
// where a present empty list would mean "delete the whole list".
Value defaultValue(const FieldDesc& f, bool zero = false);
Value defaultStruct(const TypeDesc& t, bool zero = false);

class Record {
public:
    Record() = default;
    explicit Record(const TypeDesc* t);
    static Record object(int type) { return Record(findType(Class::Object, type)); }
    static Record delta(int type) { return Record(findType(Class::Delta, type)); }
    static Record named(std::string_view typeName) { return Record(findTypeByName(typeName)); }

    const TypeDesc* type() const { return type_; }
    bool valid() const { return type_ != nullptr; }
    Value& value() { return v_; }
    const Value& value() const { return v_; }

    // Sets a field by path: "name", "serverInfo.port", "appServerDBIDs[0].connProtocol"
    // ([n] an index, [+] a new element, [$] the last one), "options.sec.key" (a
    // key-value path: sections, then the key). Text forms: numbers in decimal;
    // "~" makes a string, list, structure or key-value list absent (and deletes
    // a pair); "{}" makes a structure or section present; in a key-value list
    // "#N" is an integer pair; a list of numbers or texts may be given whole as
    // "1,2,3". Returns false with a reason for a bad path or text.
    bool set(std::string_view path, std::string_view text, std::string* err = nullptr);
    // The text form of a field ("~" for an absent one), or nullopt for a bad path.
    std::optional<std::string> get(std::string_view path) const;
    int64_t num(std::string_view path) const; // 0 when absent or not a number
    std::string str(std::string_view path) const;
    // The record's DBID: its DBID field, a delta's new-values DBID, a brief's ID.DBID.
    uint32_t dbid() const;
    // One readable line: fields that are not at their default, passwords only
    // as "clear" or "enciphered".
    std::string describe() const;
    bool operator==(const Record& o) const { return type_ == o.type_ && v_ == o.v_; }

private:
    const TypeDesc* type_ = nullptr;
    Value v_;
};

// ---------------------------------------------------------------- text encodings

// The three separator tables: the named default, the positional default, printable.
extern const char kNamedSeps[10];
extern const char kPositionalSeps[10];
extern const char kPrintableSeps[10];

struct PasswordSeen {
    std::string where;     // "password", "options.sec.password", ...
    bool enciphered = false;
    bool empty = false;
};

struct CodecOptions {
    uint32_t protocol = 379;       // gates fields, turns the password cipher on above 364
    const Cipher* cipher = nullptr; // needed for passwords above 364 in the positional encoding
    const char* seps = nullptr;    // null: the encoding's default table
    std::vector<PasswordSeen>* passwords = nullptr; // readers note every password here
};

// Appends one top-level record as the library's packers write it: named
// texts open with the type's wire name and lose their last item terminator,
// positional texts end with it.
bool encodeRecord(const Record& r, Enc e, const CodecOptions& o, std::string& out, std::string& err);
std::string encodeRecord(const Record& r, Enc e, const CodecOptions& o = {});
// Reads one record of the given type from text at pos (moved behind it). The
// reader is strict: names, type bytes, separators and closers must be the
// ones the writers put.
bool decodeRecord(std::string_view text, std::size_t& pos, const TypeDesc* t, Enc e, const CodecOptions& o,
                  Record& out, std::string& err);
// count records one after another (0: as many as the text holds), then the end of the text.
bool decodeRecords(std::string_view text, const TypeDesc* t, Enc e, const CodecOptions& o, std::size_t count,
                   std::vector<Record>& out, std::string& err);

// A key-value list as the text of one positional item without a name (the
// form of the parameter attributes), and back.
std::string encodeKvText(const KvList& l, const CodecOptions& o = {});
bool decodeKvText(std::string_view text, const CodecOptions& o, KvList& out, std::string& err);

// Any encoded text with its separators shown as the printable table
// (other control bytes as \xNN).
std::string printable(std::string_view text, Enc e);

// ---------------------------------------------------------------- server description

struct ServerVersion {
    int32_t major = 8, minor = 1, build = 0, index = 0;
    std::string text = "8.1.000.00";
    int32_t structure = 0;
};
struct ServerHost {
    std::string name = "localhost", address = "127.0.0.1", port;
};
struct EnumPair {
    uint32_t id = 0;
    std::string name;
    uint32_t style = 0;
};
struct Enumerator {
    uint32_t id = 0;
    std::string name;
    std::vector<EnumPair> pairs;
};
struct Locale {
    uint32_t id = 0;
    std::vector<Enumerator> enums;
};

// The "CfgLibSchema" record of a schema answer for a client of this protocol,
// in the named encoding (the only one its answers use); null parts are absent.
std::string encodeServerSchema(const ServerVersion* v, const ServerHost* h, uint32_t protocol);
// The locale description: protocol 99 up to client protocol 362, 100 above;
// a null locale writes every table absent.
std::string encodeLocaleSchema(const Locale* l, uint32_t protocol);

// ---------------------------------------------------------------- JSON twins

// The records as one JSON array of objects (field name to value), the form a
// benchmark parses beside the packed records. Passwords are left out.
std::string recordsJson(const std::vector<Record>& rs);

} // namespace csim
