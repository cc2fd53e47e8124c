// The 53 replies and notifications as the simulator's codec writes them,
// every attribute of each present, loaded and exported by the library; the
// records of every type the simulator knows, filled in every field, read
// back field by field against the simulator's own reading of the frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stddef.h>
#include <string.h>
#include <string>
#include <vector>

#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"
#include "cfg/records/cfg_desc.h"
#include "cfg/records/cfg_server_schema.h"
#include "cfg/schema/cfg_locale.h"
#include "client_testing.h"
#include "csim/messages.h"
#include "kestova/cfgobjects.h"

namespace kc = kestova::cfg;

namespace {

// Both sides must work at one protocol: the filler and Match skip fields by it, build and decode
// use it for the frame, and load gives it to the library message. With two different values,
// fields present on one side would be reported as missing on the other.
constexpr uint32_t kProtocol = 379;
// build writes it as attribute 2 of every reply, and check_event expects it back in cfgRequestID,
// which is why the rows of kRows leave attribute 2 out.
constexpr int32_t kRequest = 77;

// ---- records: filled by the simulator's tables, compared with the library's

// Every field that travels gets a value of its own: numbers count up, texts
// carry their number, lists get two elements, key-value lists a string, an
// integer and a section.
class Filler {
public:
    // The counter is not reset between calls, so two records taken from one Filler differ in their
    // values. That is what lets a reply with two records show whether event k got record k.
    csim::Record record(const csim::TypeDesc* t) {
        csim::Record r(t);
        fill(*t, r.value());
        return r;
    }

private:
    // The items of a value run parallel to the fields of its type, so one index serves both. A
    // field that does not travel at kProtocol is left as the record's construction set it.
    void fill(const csim::TypeDesc& t, csim::Value& v) {
        v.present = true;
        for (size_t i = 0; i < t.fields.size(); i++) {
            const csim::FieldDesc& f = t.fields[i];
            csim::Value& x = v.items[i];
            if (!f.travels(kProtocol))
                continue;
            if (f.kind == csim::Kind::List) {
                x.present = true;
                // The elements have to exist before they are filled, as element() writes through a
                // reference. Each one takes its own number, so swapped elements are noticed.
                x.items.resize(2);
                for (csim::Value& e : x.items)
                    element(f.elem, f.sub, e);
            } else {
                element(f.kind, f.sub, x);
            }
        }
        // This has to come after the loop, which gives "count" a running number like any other
        // field, say 104, and gives the ACEs list its two elements. The count then becomes 2.
        if (t.acl) // the entry count says how many entries follow
            v.items[(size_t)t.field("count")].num = (int64_t)v.items[(size_t)t.field("ACEs")].items.size();
    }
    // One number is taken per call, whatever the kind, even for a struct that does not use it
    // itself. From a fresh Filler, a text gives "s1", a number after it 102, a key-value list "k3"
    // with n = 3, and a struct takes 4 so that its first field gets 5.
    void element(csim::Kind k, const csim::TypeDesc* sub, csim::Value& x) {
        int n = next++;
        switch (k) {
        case csim::Kind::Str:
            x.present = true;
            x.str = "s" + std::to_string(n);
            break;
        case csim::Kind::Kv:
            x.present = true;
            x.kv = {csim::KvPair::str("k" + std::to_string(n), "v"), csim::KvPair::num("n", n),
                    csim::KvPair::sub("sec", {csim::KvPair::str("a", "b")})};
            break;
        case csim::Kind::Struct:
            // fill() indexes the items by field, so the value needs the shape of its type first.
            // fill and element call each other here with no limit on depth, which relies on types
            // that do not contain themselves.
            x = csim::defaultStruct(*sub);
            fill(*sub, x);
            break;
        default:
            // The first value possible is 101, so a filled number is never 0 and cannot be
            // mistaken for a field that was left empty.
            x.num = 100 + n;
            break;
        }
    }
    int next = 1;
};

// Copying the bytes avoids reading through a wrongly typed or misaligned pointer. T must be no
// larger than the field at that byte offset, as sizeof(T) bytes are taken.
template <class T> T read_at(const void* base, uint32_t offset) {
    T v;
    memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
    return v;
}

// Differences between a record as the simulator read it and the library's,
// one line each with the field's path.
class Match {
public:
    // Empty means the two records agree. Differences are gathered rather than stopping at the
    // first, and the tests compare this with an empty vector so that a failure prints every line.
    std::vector<std::string> diffs;

    // The walk follows the simulator's fields and looks each one up in the library's descriptor. A
    // field that only the library has is therefore not reported.
    void record(const csim::TypeDesc& t, const csim::Value& v, const kc::RecordDesc* rd, const void* rec,
                const std::string& path) {
        if (!rd)
            return fail(path, "no library record for " + t.name);
        if (!v.present || !rec) {
            // Absent on both sides counts as equal; absent on one side gives a single line for the
            // whole record, since there are no fields to go into.
            if (v.present != (rec != nullptr))
                fail(path, v.present ? "record missing" : "record not expected");
            return;
        }
        for (size_t i = 0; i < t.fields.size(); i++) {
            const csim::FieldDesc& f = t.fields[i];
            if (!f.travels(kProtocol))
                continue;
            std::string p = path + "." + f.name;
            const kc::FieldDesc* lf = field_of(*rd, f.name);
            if (!lf)
                fail(p, std::string("no such field in ") + rd->name);
            else
                value(f, v.items[i], *lf, rec, p);
        }
    }

    // Both lists are walked in step, so the order of pairs matters. A missing pair, or one with
    // another key or type, ends the walk because the later pairs would no longer line up; a wrong
    // value is noted and the walk goes on. A null library list counts as empty.
    void kv(const csim::KvList& want, const TKVList* got, const std::string& path) {
        const TKVPair* p = got ? got->list : nullptr;
        for (const csim::KvPair& w : want) {
            std::string at = path + "[" + w.key + "]";
            if (!p)
                return fail(at, "pair missing");
            // Key and type are settled before a value is read, because the type decides which
            // member of _value holds it. A pair that is not an integer, string or list is compared
            // by key and type alone.
            if (w.key != p->key || (int)w.type != (int)p->type)
                return fail(at, std::string("pair ") + p->key + " of type " + std::to_string(p->type));
            if (w.type == csim::kvInt && w.i != p->_value._int_value)
                fail(at, std::to_string(p->_value._int_value));
            if (w.type == csim::kvString && w.bytes != p->_value._string_value)
                fail(at, p->_value._string_value);
            // The path grows with each level, so a difference inside a section of the parameters
            // reads "parameters[auth][mode]".
            if (w.type == csim::kvList)
                kv(w.list, p->_value._list_value, at);
            p = p->kv_next;
        }
        // All wanted pairs were matched, so a pair still standing here is one the simulator did
        // not send. Only the first such pair is named.
        if (p)
            fail(path, std::string("pair ") + p->key + " not expected");
    }

private:
    // Returning void lets the callers write "return fail(...)" to report and leave in one
    // statement.
    void fail(const std::string& path, const std::string& what) { diffs.push_back(path + ": " + what); }

    // The simulator's name may be either the library's field name or the name it packs under; the
    // latter may be null and is tested first. The first field that fits wins, and null means there
    // is none.
    static const kc::FieldDesc* field_of(const kc::RecordDesc& rd, const std::string& name) {
        for (uint32_t k = 0; k < rd.field_count; k++) {
            const kc::FieldDesc& f = rd.fields[k];
            if (name == f.name || (f.pack_name && name == f.pack_name))
                return &f;
        }
        return nullptr;
    }

    // Texts: an absent one and an empty one are alike.
    void text(const csim::Value& v, const char* got, const std::string& path) {
        std::string want = v.present ? v.str : "";
        if (want != (got ? got : ""))
            fail(path, std::string("\"") + (got ? got : "(null)") + "\", not \"" + want + "\"");
    }

    // Both sides are compared as 32 bits without sign, so a sent -1 equals a stored 4294967295.
    // The message shows the library's number unsigned and the simulator's as it stands.
    void scalar(const csim::Value& v, uint32_t got, const std::string& path) {
        if ((uint32_t)v.num != got)
            fail(path, std::to_string(got) + ", not " + std::to_string(v.num));
    }

    // The library's kind decides how the memory at the field's offset is read. Each case first
    // checks that the simulator has a matching kind and returns if not, so that no value is
    // compared with a member the other side never filled.
    void value(const csim::FieldDesc& f, const csim::Value& v, const kc::FieldDesc& lf, const void* rec,
               const std::string& path) {
        using FK = kc::FieldKind;
        // The address of the field itself, for data that lies inside the record (the inline
        // identifier and the access entries). The other cases load the number or pointer stored
        // there with read_at.
        const char* at = static_cast<const char*>(rec) + lf.offset;
        bool list = f.kind == csim::Kind::List;
        switch (lf.kind) {
        case FK::U32:
        case FK::I32:
        case FK::Long:
        case FK::Time:
        case FK::Enum:
        case FK::Flag:
            // The simulator's number kinds are not listed: whatever is not a text, key-value list,
            // struct or list passes as a number. For all six library kinds the first four bytes
            // are compared.
            if (f.kind == csim::Kind::Str || f.kind == csim::Kind::Kv || f.kind == csim::Kind::Struct || list)
                return fail(path, "a number in the library only");
            return scalar(v, read_at<uint32_t>(rec, lf.offset), path);
        case FK::String:
            if (f.kind != csim::Kind::Str)
                return fail(path, "a text in the library only");
            return text(v, read_at<const char*>(rec, lf.offset), path);
        case FK::KVList:
            if (f.kind != csim::Kind::Kv)
                return fail(path, "a key-value list in the library only");
            return kv(v.kv, read_at<const TKVList*>(rec, lf.offset), path);
        case FK::Struct:
        case FK::Record:
            if (f.kind != csim::Kind::Struct)
                return fail(path, "a record in the library only");
            // ref_kind and ref_id name the descriptor of the record pointed to. A null pointer
            // needs no check here, as record() weighs it against the value's presence.
            return record(*f.sub, v, kc::find_record(lf.ref_kind, lf.ref_id),
                          read_at<const void*>(rec, lf.offset), path);
        case FK::InlineID:
            if (f.kind != csim::Kind::Struct)
                return fail(path, "an identifier in the library only");
            // The identifier is part of the record, so its address is never null; a value the
            // simulator read as absent would thus be reported as a record not expected.
            return record(*f.sub, v, kc::find_record(COCT_STRUCT, 1033), at, path);
        case FK::ACEs: {
            if (!list || f.elem != csim::Kind::Struct)
                return fail(path, "access entries in the library only");
            // The entries lie side by side in the record: entry 0 at the field's offset, entry 1
            // sizeof(CfgACE) bytes further. How many to look at comes from the simulator's side
            // only; the library's own count is compared as the field "count".
            for (size_t k = 0; k < v.items.size(); k++)
                record(*f.sub, v.items[k], kc::find_record(COCT_STRUCT, 1034), at + k * sizeof(CfgACE),
                       path + "[" + std::to_string(k) + "]");
            return;
        }
        case FK::ListU32:
        case FK::ListInt:
        case FK::ListString:
        case FK::ListRecord: {
            if (!list)
                return fail(path, "a list in the library only");
            const LIST* l = read_at<const LIST*>(rec, lf.offset);
            // A null list is treated like an empty one: it matches when nothing was sent, and
            // otherwise element 0 is reported missing.
            const NODE* n = l ? l->pNodeHead : nullptr;
            // Stepping to pNodeNext is valid because the body returns as soon as n is null, so the
            // step only runs with a node in hand.
            for (size_t k = 0; k < v.items.size(); k++, n = n->pNodeNext) {
                std::string p = path + "[" + std::to_string(k) + "]";
                if (!n)
                    return fail(p, "element missing");
                // pObject is the text itself for a list of texts, the record for a list of
                // records, and for the number lists a pointer to a 32-bit number.
                if (lf.kind == FK::ListString)
                    text(v.items[k], static_cast<const char*>(n->pObject), p);
                else if (lf.kind == FK::ListRecord)
                    record(*f.sub, v.items[k], kc::find_record(lf.ref_kind, lf.ref_id), n->pObject, p);
                else
                    scalar(v.items[k], *static_cast<const uint32_t*>(n->pObject), p);
            }
            // After the loop n is the node behind the last element sent, so anything but null
            // means the library's list is longer.
            if (n)
                fail(path, "more elements than sent");
            return;
        }
        }
    }
};

// The library's descriptor of a record the simulator typed.
const kc::RecordDesc* library_desc(const csim::TypeDesc& t) {
    // Objects, deltas and briefs are found by class and object type, structs by their name. When
    // nothing fits, the null result makes Match::record report the type by name instead of
    // comparing.
    switch (t.cls) {
    case csim::Class::Object:
        return kc::find_record(COCT_OBJECT, t.objectType);
    case csim::Class::Delta:
        return kc::find_record(COCT_DELTA, t.objectType);
    case csim::Class::Brief:
        return kc::find_record(COCT_BRIEF, t.objectType);
    case csim::Class::Struct:
        return kc::find_record(t.name.c_str());
    }
    return nullptr;
}

// ---- the reply table

#define FLD(x) (int16_t) offsetof(CfgEvent, x)
// A byte offset is never negative, so -1 cannot be confused with a field, whereas 0 could be the
// offset of the first one.
constexpr int16_t NONE = -1; // read or not, it reaches no event field

// One attribute number and the offset of the CfgEvent field where its value arrives, or NONE.
struct To {
    uint32_t attr;
    int16_t field;
};
// The attributes must stand in the order of the simulator's own parameter list: the first test
// compares the two as sequences, so the right attributes in another order fail too.
struct Row {
    int id;
    int event;
    std::vector<To> attrs; // every attribute the message carries but the request id
};

// Where each attribute of each reply and notification arrives.
// clang-format off
const std::vector<Row> kRows = {
    {2, 0, {{0, FLD(cfgErrorCode)}, {45, FLD(cfgDescription)}, {36, FLD(cfgTimestamp)}}},
    {50, 48, {{0, FLD(cfgErrorCode)}, {1, FLD(cfgDescription)}, {66, FLD(cfgExtraInfo)}, {71, FLD(cfgEncoding)}}},
    // The schema version (39) stands in for the protocol text (1).
    {19, 12, {{22, FLD(cfgObjectType)}, {1, NONE}, {36, FLD(cfgTimestamp)}, {45, FLD(cfgExtraInfo)},
              {41, FLD(cfgExtraInfo2)}, {34, FLD(cfgObject)}, {35, FLD(cfgObjectCount)}, {21, FLD(cfgEventNumber)},
              {48, FLD(cfgExtraInfo3)}, {39, FLD(cfgDescription)}, {67, FLD(cfgExtraInfo4)},
              {70, FLD(cfgExtraInfo5)}, {71, FLD(cfgEncoding)}}},
    {4, 11, {{0, FLD(cfgErrorCode)}, {21, NONE}}},
    {13, 1, {{10, FLD(cfgObjectType)}}},
    {12, 2, {{10, FLD(cfgObjectType)}}},
    {14, 3, {{10, FLD(cfgObjectType)}, {9, FLD(cfgObject)}, {24, FLD(cfgExtraInfo)}, {19, FLD(cfgExtraInfo2)},
             {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)}}},
    {74, 3, {{10, FLD(cfgObjectType)}, {9, FLD(cfgObject)}, {24, FLD(cfgExtraInfo)}, {19, FLD(cfgExtraInfo2)},
             {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)}, {28, FLD(cfgExtraInfo3)},
             {52, FLD(cfgObjectCount)}, {67, FLD(cfgExtraInfo4)}}},
    {101, 3, {{10, FLD(cfgObjectType)}, {9, FLD(cfgObject)}, {24, FLD(cfgExtraInfo)}, {19, FLD(cfgExtraInfo2)},
              {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)}, {28, FLD(cfgExtraInfo3)},
              {52, FLD(cfgObjectCount)}, {67, NONE}, {68, NONE}, {69, NONE}}},
    {15, 5, {{10, FLD(cfgObjectType)}, {9, FLD(cfgObject)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)}}},
    {75, 5, {{10, FLD(cfgObjectType)}, {9, FLD(cfgObject)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)},
             {52, FLD(cfgObjectCount)}, {67, FLD(cfgExtraInfo4)}}},
    {100, 5, {{10, FLD(cfgObjectType)}, {9, FLD(cfgObject)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)},
              {52, FLD(cfgObjectCount)}, {67, NONE}, {68, NONE}, {69, NONE}}},
    {16, 4, {{10, FLD(cfgObjectType)}, {12, FLD(cfgObject)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)},
             {52, FLD(cfgObjectCount)}}},
    {102, 4, {{10, FLD(cfgObjectType)}, {12, FLD(cfgObject)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)},
              {52, FLD(cfgObjectCount)}, {68, NONE}, {69, NONE}}},
    {17, 6, {{10, FLD(cfgObjectType)}, {16, FLD(cfgObjectCount)}, {9, FLD(cfgObject)}, {24, FLD(cfgExtraInfo)},
             {19, FLD(cfgExtraInfo2)}}},
    // One event per record; the total count (50) stands in for the count (16).
    {73, 6, {{40, NONE}, {10, FLD(cfgObjectType)}, {16, NONE}, {9, FLD(cfgObject)}, {24, FLD(cfgExtraInfo)},
             {19, FLD(cfgExtraInfo2)}, {50, FLD(cfgObjectCount)}, {51, FLD(cfgDescription)},
             {63, FLD(cfgExtraInfo3)}, {67, FLD(cfgExtraInfo4)}}},
    {18, 7, {{16, FLD(cfgObjectCount)}}},
    {20, 8, {{10, FLD(cfgObjectType)}}},
    {21, 9, {{21, FLD(cfgEventNumber)}}},
    {22, 10, {{21, FLD(cfgEventNumber)}}},
    {25, 14, {{24, FLD(cfgObject)}}},
    {27, 15, {{24, FLD(cfgObject)}, {20, FLD(cfgObjectCount)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)}}},
    {29, 16, {{10, FLD(cfgObjectType)}, {16, FLD(cfgObjectCount)}, {9, FLD(cfgObject)}}},
    {31, 17, {{19, FLD(cfgObject)}}},
    {33, 18, {{18, FLD(cfgExtraInfo)}, {19, FLD(cfgObject)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)}}},
    {35, 19, {{10, FLD(cfgObjectType)}, {16, FLD(cfgObjectCount)}, {9, FLD(cfgObject)}}},
    {37, 21, {{23, FLD(cfgObjectCount)}, {21, FLD(cfgEventNumber)}, {26, FLD(cfgTimestamp)}}},
    {39, 22, {{23, FLD(cfgObjectCount)}}},
    {42, 20, {}},
    {44, 29, {{1, NONE}, {27, FLD(cfgObject)}}},
    {48, 24, {{29, FLD(cfgObjectCount)}}},
    {53, 26, {}},
    {54, 27, {}},
    {55, 28, {{26, FLD(cfgTimestamp)}}},
    {57, 30, {{32, FLD(cfgObjectCount)}}},
    {59, 31, {{31, FLD(cfgObjectType)}, {27, FLD(cfgObject)}}},
    {64, 33, {}},
    {65, 34, {}},
    {66, 35, {{17, FLD(cfgObject)}, {26, FLD(cfgTimestamp)}}},
    {68, 36, {{34, FLD(cfgObject)}, {35, FLD(cfgObjectCount)}}},
    {70, 37, {{45, FLD(cfgDescription)}}},
    {72, 47, {{37, FLD(cfgDescription)}, {60, FLD(cfgObjectCount)}, {38, FLD(cfgExtraInfo)}}},
    {76, 46, {{42, FLD(cfgDescription)}, {21, FLD(cfgEventNumber)}}},
    {80, 45, {{44, FLD(cfgDescription)}}},
    {82, 38, {{21, FLD(cfgEventNumber)}}},
    {85, 39, {{53, FLD(cfgErrorCode)}, {31, FLD(cfgObjectType)}, {54, FLD(cfgObjectCount)}, {55, FLD(cfgObject)},
              {56, FLD(cfgDescription)}, {57, FLD(cfgExtraInfo3)}, {21, FLD(cfgEventNumber)},
              {26, FLD(cfgTimestamp)}}},
    {88, 40, {}},
    {89, 41, {}},
    {91, 42, {{59, FLD(cfgDescription)}}},
    {93, 43, {}},
    // One event per record, each with the count of the frame.
    {95, 44, {{16, FLD(cfgObjectCount)}, {61, FLD(cfgObject)}}},
    {97, 49, {{16, FLD(cfgObjectCount)}, {64, FLD(cfgDescription)}}},
    {99, 50, {}},
};
// clang-format on

const int16_t kPointerFields[] = {FLD(cfgObject),          FLD(cfgExtraInfo),  FLD(cfgExtraInfo2),
                                  FLD(cfgDescription),     FLD(cfgExtraInfo4), FLD(cfgExtraInfo5),
                                  FLD(cfgDeltaObjectsList)};
// These are read as 32-bit numbers. Together with kPointerFields they are the fields checked for
// being left alone when no attribute of the row fills them, so an event field in neither list
// escapes that check.
const int16_t kScalarFields[] = {FLD(cfgObjectType), FLD(cfgObjectCount), FLD(cfgErrorCode),
                                 FLD(cfgTimestamp),  FLD(cfgEventNumber), FLD(cfgExtraInfo3),
                                 FLD(cfgEncoding)};

// An integer attribute may arrive as the number itself or as a pointer to one; check_event asks
// this to know how to read the field.
bool is_pointer(int16_t field) {
    for (int16_t f : kPointerFields)
        if (f == field)
            return true;
    return false;
}

// ---- what the frames carry

const csim::ServerVersion kVersion{8, 5, 102, 7, "8.5.102.07", 3};
// Three different texts, so a host name, address and port that changed places are noticed in
// check_event.
const csim::ServerHost kHost{"cfg-host", "10.1.2.3", "2020"};
// One enumerator, number 5, with two pairs. Only the second has a flag of 1, so reading that flag
// back shows that it arrived and is not a default.
const csim::Locale kLocale{1049, {{5, "DNType", {{1, "Extension", 0}, {2, "ACD Queue", 1}}}}};
// One pair each of string, integer and section, which takes Match::kv through all three of its
// value comparisons. The same list goes into every key-value text attribute.
const csim::KvList kParameters = {csim::KvPair::str("site", "north"), csim::KvPair::num("limit", 12),
                                  csim::KvPair::sub("auth", {csim::KvPair::str("mode", "ldap")})};

// The replies that carry several records carry this many.
size_t records_in(int id) {
    // The condition groups as (73 or 95) ? 2 : 1. The 2 must agree with the entries of kPaths and
    // kFolders and with the items in the texts of attributes 51 and 63.
    return id == 73 || id == 95 ? 2 : 1;
}

// build sends these numbers and check_event expects them, so both go by one rule: attribute 21 is
// 1021, for instance. Attribute 16 is the exception in replies 73 and 95, where it must state the
// true number of records, 2.
int32_t int_of(int id, uint32_t attr) {
    if ((id == 73 || id == 95) && attr == 16)
        return (int32_t)records_in(id);
    // The total for reply 73, larger than its two records, so that the count can fall from event
    // to event: 40 in the first, 39 in the second.
    if (attr == 50)
        return 40;
    return (int32_t)(1000 + attr);
}

// As with int_of, the text sent and the text expected come from one place; only attributes 51 and
// 63 are split by event and checked against kPaths and kFolders.
std::string text_of(uint32_t attr) {
    switch (attr) {
    case 1:
        return csim::protocolText(kProtocol);
    case 40: // the default format set
        return "";
    case 51: // object paths
        return std::string("\\Persons\\a\x08\x08\\Persons\\b");
    case 63: // folder DBIDs
        // The literal is in two pieces because a hex escape takes every hex digit that follows:
        // "\x08104" in one piece would be read as a single escape instead of the separator and
        // "104".
        return "103\x08"
               "104";
    case 59:
    case 66: // long texts: taken whole
        // The number stands at the end, after 400 letters, so a text cut short loses it and the
        // comparison fails. For attribute 59 the whole is 402 characters.
        return std::string(400, 'L') + std::to_string(attr);
    default:
        return "t" + std::to_string(attr);
    }
}
// Entry k of each array is what event k must hold, in the order in which text_of lists them for
// attributes 51 and 63.
const char* const kPaths[] = {"\\Persons\\a", "\\Persons\\b"};
const uint32_t kFolders[] = {103, 104};

// One reply with every attribute of its table row, its records of the given
// object type (0 for none).
csim::Message build(const Row& row, int type, const csim::Cipher& cipher) {
    csim::Reply r((uint32_t)row.id, kProtocol, &cipher);
    r.i(2, kRequest);
    Filler fill;
    // The simulator's table decides what is written and in which order, so every parameter is
    // present. Attribute 2 is passed over because it was already written above.
    for (uint16_t attr : csim::messageInfo((uint32_t)row.id)->params) {
        if (attr == 2)
            continue;
        switch (csim::attrInfo(attr)->kind) {
        case csim::AttrKind::Int:
            // Attribute 10 has to name the same object type the records below are built for, so it
            // takes the argument and not the number from int_of.
            r.i(attr, attr == 10 ? type : int_of(row.id, attr));
            break;
        case csim::AttrKind::Text:
            r.text(attr, text_of(attr));
            break;
        case csim::AttrKind::KvText:
            r.kv(attr, kParameters);
            break;
        case csim::AttrKind::KvBin:
            // This marks the test as failed but does not stop it; the loop goes on and the message
            // is still returned.
            ADD_FAILURE() << "a packed list in a reply";
            break;
        case csim::AttrKind::Record: {
            std::vector<csim::Record> rs;
            // All records come from the one filler of this message, so the second has other values
            // than the first.
            for (size_t k = 0; k < records_in(row.id); k++)
                rs.push_back(fill.record(csim::recordType((uint32_t)row.id, attr, type)));
            r.records(attr, rs);
            break;
        }
        case csim::AttrKind::Schema:
            // Reply 59 carries the locale, the others of this kind the version and host.
            // check_event makes the same split, and the two must change together.
            if (row.id == 59)
                r.locale(&kLocale);
            else
                r.schema(&kVersion, &kHost);
            break;
        }
    }
    // EXPECT and not ASSERT, because ASSERT leaves with a plain return and so works only in
    // functions that return void.
    EXPECT_TRUE(r.ok()) << r.error();
    return r.message();
}

// The object types a row is sent with: every type the simulator has a record
// of the row's kind for, when it carries records of the message's type.
std::vector<int> types_for(const Row& row) {
    const auto& params = csim::messageInfo((uint32_t)row.id)->params;
    bool typed = std::find(params.begin(), params.end(), 10) != params.end();
    bool records = std::find(params.begin(), params.end(), 9) != params.end();
    // Without attribute 10 there is no object type to vary, so the row is sent once; 0 stands for
    // no type.
    if (!typed)
        return {0};
    // The type is then only a number in the frame with no record depending on it, so a single type
    // is enough.
    if (!records)
        return {CFGPerson};
    std::vector<int> out;
    // Numbers for which the simulator has no record of attribute 9 are left out. A type above 44
    // would not be tried until this bound is raised.
    for (int t = 1; t <= 44; t++)
        if (csim::recordType((uint32_t)row.id, 9, t))
            out.push_back(t);
    return out;
}

// Null stands for both failures, an id the manager makes no message for and a frame that does not
// load. The frame goes away on return and the caller's body soon after, so the message must not
// depend on either when its events are exported.
std::unique_ptr<cfg_input_message> load(const std::string& body) {
    GCIXMessage frame(body.data(), (unsigned)body.size());
    std::unique_ptr<cfg_input_message> m(
        cfg_lib_manager::instance()->get_message_manager().create_message(frame.get_id()));
    if (!m)
        return m;
    // Set before load, so that the frame is read under the protocol it was written for.
    m->set_protocol_id(kProtocol);
    if (!m->load(frame))
        m.reset();
    return m;
}

// Checks event k of a reply against what its frame carried.
void check_event(const Row& row, const csim::Decoded& sent, size_t k, CfgEvent& e) {
    EXPECT_EQ(e.cfgEventType, row.event);
    EXPECT_EQ(e.cfgRequestID, kRequest);
    std::vector<int16_t> filled;
    for (const To& to : row.attrs) {
        if (to.field == NONE)
            continue;
        SCOPED_TRACE("attribute " + std::to_string(to.attr));
        filled.push_back(to.field);
        void* p = read_at<void*>(&e, (uint32_t)to.field);
        switch (csim::attrInfo(to.attr)->kind) {
        case csim::AttrKind::Int: {
            int32_t want = int_of(row.id, to.attr);
            // build replaced int_of's value for attribute 10 by the object type, so the expected
            // number is taken from the decoded frame. For attribute 50 of reply 73 the total falls
            // by k: 40, then 39.
            if (to.attr == 10)
                want = sent.getInt(10).value_or(0);
            else if (row.id == 73 && to.attr == 50)
                want -= (int32_t)k; // the count left
            if (!is_pointer(to.field)) {
                EXPECT_EQ(read_at<int32_t>(&e, (uint32_t)to.field), want);
                break;
            }
            ASSERT_TRUE(p); // a one-word record
            EXPECT_EQ(*static_cast<int32_t*>(p), want);
            break;
        }
        case csim::AttrKind::Text:
            // One text in the frame becomes one number per event: of "103" and "104" around the
            // separator, event 0 gets 103 and event 1 gets 104.
            if (to.attr == 63) {
                EXPECT_EQ(read_at<uint32_t>(&e, (uint32_t)to.field), kFolders[k]);
                break;
            }
            ASSERT_TRUE(p);
            EXPECT_EQ(std::string(static_cast<char*>(p)), to.attr == 51 ? kPaths[k] : text_of(to.attr));
            break;
        case csim::AttrKind::KvText: {
            Match m;
            m.kv(*sent.kvOf(to.attr), static_cast<TKVList*>(p), "parameters");
            EXPECT_EQ(m.diffs, std::vector<std::string>{});
            break;
        }
        case csim::AttrKind::Record: {
            const std::vector<csim::Record>* rs = sent.recordsOf(to.attr);
            ASSERT_TRUE(rs);
            // This guards the index below: event k is compared with record k, so the decoded frame
            // must hold more than k records.
            ASSERT_GT(rs->size(), k);
            const csim::Record& want = (*rs)[k];
            Match m;
            m.record(*want.type(), want.value(), library_desc(*want.type()), p, want.type()->name);
            EXPECT_EQ(m.diffs, std::vector<std::string>{});
            break;
        }
        case csim::AttrKind::Schema: {
            auto* s = static_cast<cfg_server_schema*>(p);
            ASSERT_TRUE(s);
            if (row.id == 59) {
                EXPECT_EQ(s->server_protocol, 100u);
                ASSERT_TRUE(s->locale);
                EXPECT_EQ(s->locale->enumerator_count(), 1);
                EXPECT_STREQ(s->locale->get_pair_name(5, 1), "Extension");
                EXPECT_STREQ(s->locale->get_pair_name(5, 2), "ACD Queue");
                EXPECT_EQ(s->locale->get_pair_flag(5, 2), 1u);
                break;
            }
            ASSERT_TRUE(s->server_version);
            ASSERT_TRUE(s->server_host);
            EXPECT_EQ(s->server_version->majorVersion, kVersion.major);
            EXPECT_EQ(s->server_version->minorVersion, kVersion.minor);
            EXPECT_EQ(s->server_version->buildNumber, kVersion.build);
            EXPECT_EQ(s->server_version->buildIndex, kVersion.index);
            EXPECT_STREQ(s->server_version->szVersion, kVersion.text.c_str());
            EXPECT_EQ(s->server_version->structureVersion, kVersion.structure);
            EXPECT_STREQ(s->server_host->hostName, kHost.name.c_str());
            EXPECT_STREQ(s->server_host->hostAddress, kHost.address.c_str());
            EXPECT_STREQ(s->server_host->hostPort, kHost.port.c_str());
            break;
        }
        case csim::AttrKind::KvBin:
            break;
        }
    }
    // Nothing else is filled.
    for (int16_t f : kPointerFields) {
        // This also tests the NONE entries. In reply 44, attribute 1 is marked NONE and no other
        // attribute goes to cfgDescription, so that pointer has to be null. No row fills
        // cfgDeltaObjectsList, so it must be null in every event.
        if (std::find(filled.begin(), filled.end(), f) == filled.end()) {
            EXPECT_EQ(read_at<void*>(&e, (uint32_t)f), nullptr) << "field at " << f;
        }
    }
    // The same for the numbers, where 0 means untouched. It holds only if the event was empty
    // before the export, which the test sees to by calling destroy() after each one.
    for (int16_t f : kScalarFields) {
        if (std::find(filled.begin(), filled.end(), f) == filled.end()) {
            EXPECT_EQ(read_at<int32_t>(&e, (uint32_t)f), 0) << "field at " << f;
        }
    }
}

} // namespace

TEST(RepliesFromTheSimulator, TheTableCoversEveryReplyTheSimulatorKnows) {
    std::vector<int> ids;
    for (const Row& row : kRows) {
        ids.push_back(row.id);
        const csim::MessageInfo* info = csim::messageInfo((uint32_t)row.id);
        // info is dereferenced in the next lines, so an unknown id has to end the test here.
        ASSERT_TRUE(info) << row.id;
        EXPECT_FALSE(info->request) << row.id;
        EXPECT_EQ(info->event, row.event) << row.id;
        std::vector<uint32_t> theirs, ours;
        for (uint16_t a : info->params)
            if (a != 2)
                theirs.push_back(a);
        for (const To& to : row.attrs)
            ours.push_back(to.attr);
        EXPECT_EQ(ours, theirs) << "attributes of " << row.id;
    }
    std::vector<int> theirs(csim::replyIds().begin(), csim::replyIds().end());
    std::sort(ids.begin(), ids.end());
    std::sort(theirs.begin(), theirs.end());
    // Sorting both sides makes the order of kRows irrelevant, yet a reply missing from the table,
    // an extra one or one listed twice still breaks the equality.
    EXPECT_EQ(ids, theirs);
    // The fixed number catches a reply dropped from the table and the simulator alike, which the
    // comparison above would let pass.
    EXPECT_EQ(ids.size(), 53u);
}

TEST(RepliesFromTheSimulator, EveryReplyLoadsAndExportsWhatItCarried) {
    // Both sides take the password key from QORM_CFG_KEY.
    ASSERT_TRUE(clienttest::key_installed);
    // The key is already in the environment by now, because the header sets it while initialising
    // its variables, before the tests run.
    csim::Cipher cipher = csim::Cipher::fromEnvironment();
    ASSERT_TRUE(cipher.ok()) << cipher.error();
    for (const Row& row : kRows) {
        for (int type : types_for(row)) {
            SCOPED_TRACE("reply " + std::to_string(row.id) + ", object type " + std::to_string(type));
            csim::Message msg = build(row, type, cipher);
            // Decoding needs the protocol and cipher the message was built with. The result, and
            // not the records handed to build, is what check_event compares the library's events
            // with.
            csim::Decoded sent = csim::decode(msg, {kProtocol, &cipher});
            ASSERT_TRUE(sent.ok);
            EXPECT_EQ(sent.issues, std::vector<std::string>{});
            // Record passwords travel enciphered in the positional encoding.
            for (const csim::PasswordSeen& pw : sent.passwords)
                EXPECT_EQ(pw.enciphered,
                          csim::recordEncoding((uint32_t)row.id, kProtocol) == csim::Enc::Positional)
                    << pw.where;
            std::unique_ptr<cfg_input_message> m = load(csim::encodeMessage(msg));
            ASSERT_TRUE(m);
            cfg_event holder(13, -1);
            size_t n = records_in(row.id);
            // One export per record the frame carries. For two records the results must be
            // CFG_EXPORT_MORE and then CFG_EXPORT_LAST; for a single record, CFG_EXPORT_LAST at
            // once.
            for (size_t k = 0; k < n; k++) {
                SCOPED_TRACE("event " + std::to_string(k));
                int r = m->export_event(holder.event);
                EXPECT_EQ(r, k + 1 < n ? CFG_EXPORT_MORE : CFG_EXPORT_LAST);
                check_event(row, sent, k, holder.event);
                // A copy holds the same records.
                CfgEvent* copy = ConfCopyEvent(&holder.event);
                // Only for these events is the comparison made, as cfgObject is then a full record
                // of the object type sent, which is what ConfCompareObject is told to expect.
                // Elsewhere it may be a brief, a delta or a single number.
                if (row.event == CFGObjectAdded || row.event == CFGObjectInfo) {
                    ASSERT_TRUE(copy->cfgObject);
                    EXPECT_EQ(ConfCompareObject(type, copy->cfgObject, holder.event.cfgObject), 0);
                }
                ConfFreeEvent(copy);
                // The same holder takes the next event, so it is emptied here; values left from
                // event 0 would otherwise upset the check for unfilled fields in event 1.
                holder.destroy();
            }
        }
    }
}
