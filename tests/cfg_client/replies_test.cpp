// The 53 replies and notifications: frames written by hand from the wire
// tables, loaded and exported; the multi-record replies, the text limits,
// mistyped attributes and failed loads.
#include <gtest/gtest.h>

#include <memory>
#include <stddef.h>
#include <string.h>
#include <string>
#include <vector>

#include "cfg/client/cfg_lib_manager.h"
#include "cfg/client/cfg_replies.h"
#include "cfg/records/cfg_server_schema.h"
#include "client_testing.h"
#include "kestova/cfgobjects.h"
#include "kestova/conn_api.h"
#include "kestova/gsafe.h"

using namespace clienttest;

namespace {

constexpr uint32_t kProtocol = 379;

// Records of the samples, the same for every row.
struct Records {
    // The person gets a name and the number 31, and the id record the number 55, so that a record
    // which arrives empty does not pass for the one sent. The name allocated with the person is
    // released before it is replaced.
    Records() {
        person = ConfAllocObjectEx(CFGPerson);
        StringDelete(static_cast<CfgPerson*>(person)->lastName);
        static_cast<CfgPerson*>(person)->lastName = StringCreate("Ode");
        static_cast<CfgPerson*>(person)->DBID = 31;
        delta = ConfAllocObject(CFGPerson, 1);
        brief = ConfAllocBrief(CFGPerson);
        id = static_cast<CfgID*>(ConfAllocStruct(1033, 1));
        id->DBID = 55;
        id->type = CFGPerson;
        acl = ConfAllocStruct(1035, 1);
    }
    // Each record goes back through the function that matches its allocation, and the delta is
    // released with the same 1 it was allocated with. The frames carry packed text, so no message
    // owns these records.
    ~Records() {
        ConfFreeObject(CFGPerson, person, 0);
        ConfFreeObject(CFGPerson, delta, 1);
        ConfFreeBrief(CFGPerson, brief);
        ConfFreeStruct(1033, id);
        ConfFreeStruct(1035, acl);
    }
    // Packs the schema description with the positional packer for 'P' and with the named one
    // otherwise. The cast gives both branches of the choice the common base type, so that p refers
    // to one of the two packers. The text is taken with its explicit length; a failed pack returns
    // a marker text instead.
    std::string schema(char enc) {
        cfg_old_packer named(1024);
        cfg_new_packer positional(1024);
        cfg_std_packer& p = enc == 'P' ? static_cast<cfg_std_packer&>(positional) : named;
        p.set_protocol_id(kProtocol);
        if (!cfglib_schema::pack(p, kProtocol, nullptr, -1))
            return "<unpackable>";
        return std::string(p.str(), (size_t)p.str_size());
    }
    void* person;
    void* delta;
    void* brief;
    CfgID* id;
    void* acl;
};

// What an attribute carries, and what the event field must then hold:
// i integer, w one-word record, t text, l long text, o object, d delta,
// b brief, I CfgID, A CfgACL, S server description, k key-value list.
struct Attr {
    uint32_t id;
    char kind;
    int16_t field; // offsetof CfgEvent, or -1: read, not exported
};

// A field is named by its byte offset in CfgEvent, which lets one table row drive both the filling
// of a frame and the check of the event. NONE is -1, and the checks skip an attribute whose field
// is below zero.
#define FLD(x) (int16_t) offsetof(CfgEvent, x)
#define NONE (int16_t) - 1

// One reply: the frame to build and the event to expect from it. encoding is 'N' for named or 'P'
// for positional packed records, and 0 only in rows that carry no such record. For example, rows
// 14 and 74 both lead to event 3, the first with 'N' records, the second with 'P'.
struct Row {
    int id;
    int event;
    char encoding;
    std::vector<Attr> attrs;
};

// Transcribed from the reply table of the wire protocol.
// clang-format off
const std::vector<Row> kRows = {
    {2, 0, 0, {{0, 'i', FLD(cfgErrorCode)}, {45, 't', FLD(cfgDescription)}, {36, 'i', FLD(cfgTimestamp)}}},
    {50, 48, 0,
     {{0, 'i', FLD(cfgErrorCode)}, {1, 't', FLD(cfgDescription)}, {66, 'l', FLD(cfgExtraInfo)},
      {71, 'i', FLD(cfgEncoding)}}},
    {19, 12, 'P',
     {{22, 'i', FLD(cfgObjectType)}, {1, 't', FLD(cfgDescription)}, {36, 'i', FLD(cfgTimestamp)},
      {45, 't', FLD(cfgExtraInfo)}, {41, 't', FLD(cfgExtraInfo2)}, {34, 'w', FLD(cfgObject)},
      {35, 'i', FLD(cfgObjectCount)}, {21, 'i', FLD(cfgEventNumber)}, {48, 'i', FLD(cfgExtraInfo3)},
      {67, 'k', FLD(cfgExtraInfo4)}, {70, 't', FLD(cfgExtraInfo5)}, {71, 'i', FLD(cfgEncoding)}}},
    {4, 11, 0, {{0, 'i', FLD(cfgErrorCode)}, {21, 'i', NONE}}},
    {13, 1, 0, {{10, 'i', FLD(cfgObjectType)}}},
    {12, 2, 0, {{10, 'i', FLD(cfgObjectType)}}},
    {14, 3, 'N',
     {{10, 'i', FLD(cfgObjectType)}, {9, 'o', FLD(cfgObject)}, {24, 'A', FLD(cfgExtraInfo)},
      {19, 'I', FLD(cfgExtraInfo2)}, {21, 'i', FLD(cfgEventNumber)}, {26, 'i', FLD(cfgTimestamp)}}},
    {74, 3, 'P',
     {{10, 'i', FLD(cfgObjectType)}, {9, 'o', FLD(cfgObject)}, {24, 'A', FLD(cfgExtraInfo)},
      {19, 'I', FLD(cfgExtraInfo2)}, {21, 'i', FLD(cfgEventNumber)}, {26, 'i', FLD(cfgTimestamp)},
      {28, 'i', FLD(cfgExtraInfo3)}, {52, 'i', FLD(cfgObjectCount)}, {67, 'k', FLD(cfgExtraInfo4)}}},
    {101, 3, 'P',
     {{10, 'i', FLD(cfgObjectType)}, {9, 'o', FLD(cfgObject)}, {24, 'A', FLD(cfgExtraInfo)},
      {19, 'I', FLD(cfgExtraInfo2)}, {21, 'i', FLD(cfgEventNumber)}, {26, 'i', FLD(cfgTimestamp)},
      {28, 'i', FLD(cfgExtraInfo3)}, {52, 'i', FLD(cfgObjectCount)}, {67, 'k', NONE}, {69, 'i', NONE}}},
    {15, 5, 'N',
     {{10, 'i', FLD(cfgObjectType)}, {9, 'd', FLD(cfgObject)}, {21, 'i', FLD(cfgEventNumber)},
      {26, 'i', FLD(cfgTimestamp)}}},
    {75, 5, 'P',
     {{10, 'i', FLD(cfgObjectType)}, {9, 'd', FLD(cfgObject)}, {21, 'i', FLD(cfgEventNumber)},
      {26, 'i', FLD(cfgTimestamp)}, {52, 'i', FLD(cfgObjectCount)}, {67, 'k', FLD(cfgExtraInfo4)}}},
    {100, 5, 'P',
     {{10, 'i', FLD(cfgObjectType)}, {9, 'd', FLD(cfgObject)}, {21, 'i', FLD(cfgEventNumber)},
      {26, 'i', FLD(cfgTimestamp)}, {52, 'i', FLD(cfgObjectCount)}, {67, 'k', NONE}, {69, 'i', NONE}}},
    {16, 4, 0,
     {{10, 'i', FLD(cfgObjectType)}, {12, 'w', FLD(cfgObject)}, {21, 'i', FLD(cfgEventNumber)},
      {26, 'i', FLD(cfgTimestamp)}, {52, 'i', FLD(cfgObjectCount)}}},
    {102, 4, 0,
     {{10, 'i', FLD(cfgObjectType)}, {12, 'w', FLD(cfgObject)}, {21, 'i', FLD(cfgEventNumber)},
      {26, 'i', FLD(cfgTimestamp)}, {52, 'i', FLD(cfgObjectCount)}, {69, 'i', NONE}}},
    {17, 6, 'N',
     {{10, 'i', FLD(cfgObjectType)}, {16, 'i', FLD(cfgObjectCount)}, {9, 'o', FLD(cfgObject)},
      {24, 'A', FLD(cfgExtraInfo)}, {19, 'I', FLD(cfgExtraInfo2)}}},
    {18, 7, 0, {{16, 'i', FLD(cfgObjectCount)}}},
    {20, 8, 0, {{10, 'i', FLD(cfgObjectType)}}},
    {21, 9, 0, {{21, 'i', FLD(cfgEventNumber)}}},
    {22, 10, 0, {{21, 'i', FLD(cfgEventNumber)}}},
    {25, 14, 'N', {{24, 'A', FLD(cfgObject)}}},
    {27, 15, 'N',
     {{24, 'A', FLD(cfgObject)}, {20, 'i', FLD(cfgObjectCount)}, {21, 'i', FLD(cfgEventNumber)},
      {26, 'i', FLD(cfgTimestamp)}}},
    {29, 16, 'N', {{10, 'i', FLD(cfgObjectType)}, {16, 'i', FLD(cfgObjectCount)}, {9, 'b', FLD(cfgObject)}}},
    {31, 17, 'N', {{19, 'I', FLD(cfgObject)}}},
    {33, 18, 'N',
     {{18, 'I', FLD(cfgExtraInfo)}, {19, 'I', FLD(cfgObject)}, {21, 'i', FLD(cfgEventNumber)},
      {26, 'i', FLD(cfgTimestamp)}}},
    {35, 19, 'N', {{10, 'i', FLD(cfgObjectType)}, {16, 'i', FLD(cfgObjectCount)}, {9, 'b', FLD(cfgObject)}}},
    {37, 21, 0, {{23, 'i', FLD(cfgObjectCount)}, {21, 'i', FLD(cfgEventNumber)}, {26, 'i', FLD(cfgTimestamp)}}},
    {39, 22, 0, {{23, 'i', FLD(cfgObjectCount)}}},
    {42, 20, 0, {}},
    {44, 29, 'N', {{27, 'S', FLD(cfgObject)}, {1, 't', NONE}}},
    {48, 24, 0, {{29, 'i', FLD(cfgObjectCount)}}},
    {53, 26, 0, {}},
    {54, 27, 0, {}},
    {55, 28, 0, {{26, 'i', FLD(cfgTimestamp)}}},
    {57, 30, 0, {{32, 'i', FLD(cfgObjectCount)}}},
    {59, 31, 'N', {{31, 'i', FLD(cfgObjectType)}, {27, 'S', FLD(cfgObject)}}},
    {64, 33, 0, {}},
    {65, 34, 0, {}},
    {66, 35, 'N', {{17, 'I', FLD(cfgObject)}, {26, 'i', FLD(cfgTimestamp)}}},
    {68, 36, 0, {{34, 'w', FLD(cfgObject)}, {35, 'i', FLD(cfgObjectCount)}}},
    {70, 37, 0, {{45, 't', FLD(cfgDescription)}}},
    {72, 47, 0, {{37, 't', FLD(cfgDescription)}, {60, 'i', FLD(cfgObjectCount)}, {38, 't', FLD(cfgExtraInfo)}}},
    {76, 46, 0, {{42, 't', FLD(cfgDescription)}, {21, 'i', FLD(cfgEventNumber)}}},
    {80, 45, 0, {{44, 't', FLD(cfgDescription)}}},
    {82, 38, 0, {{21, 'i', FLD(cfgEventNumber)}}},
    {85, 39, 0,
     {{53, 'i', FLD(cfgErrorCode)}, {31, 'i', FLD(cfgObjectType)}, {54, 'i', FLD(cfgObjectCount)},
      {55, 'w', FLD(cfgObject)}, {56, 't', FLD(cfgDescription)}, {57, 'i', FLD(cfgExtraInfo3)},
      {21, 'i', FLD(cfgEventNumber)}, {26, 'i', FLD(cfgTimestamp)}}},
    {88, 40, 0, {}},
    {89, 41, 0, {}},
    {91, 42, 0, {{59, 'l', FLD(cfgDescription)}}},
    {93, 43, 0, {}},
    {97, 49, 0, {{16, 'i', FLD(cfgObjectCount)}, {64, 't', FLD(cfgDescription)}}},
    {99, 50, 0, {}},
};
// clang-format on

int32_t value_of(uint32_t attr) {
    // Derived from the attribute id, so that a swap of two fields shows: 21 gives 1021 and 26
    // gives 1026. The added 1000 keeps attribute 0 from giving a zero, which the count of filled
    // fields would miss. Attribute 10 is the object type and has to name the type of the packed
    // records.
    return attr == 10 ? CFGPerson : (int32_t)(1000 + attr);
}
std::string text_of(uint32_t attr) {
    return "t" + std::to_string(attr);
}
// Long texts are longer than a short text may be.
std::string long_text_of(uint32_t attr) {
    return std::string(300, 'L') + std::to_string(attr);
}
const std::string kKvText = tokens("S0 S5 S0 key S3 v S1 S1");

// Builds the frame a row describes: attribute 2 with request id 77, then the row's attributes in
// table order. Kinds 'i' and 'w' travel alike as integers and differ only in the event, where 'w'
// is reached through a pointer. Record kinds are packed in the row's encoding; the key-value list
// has the same text in each row.
Frame frame_of(const Row& row, Records& r) {
    Frame f((uint32_t)row.id);
    f.i(2, 77);
    for (const Attr& a : row.attrs) {
        switch (a.kind) {
        case 'i':
        case 'w':
            f.i(a.id, value_of(a.id));
            break;
        case 't':
            f.s(a.id, text_of(a.id));
            break;
        case 'l':
            f.s(a.id, long_text_of(a.id));
            break;
        case 'o':
            f.s(a.id, packed(COCT_OBJECT, CFGPerson, r.person, row.encoding, kProtocol));
            break;
        case 'd':
            f.s(a.id, packed(COCT_DELTA, CFGPerson, r.delta, row.encoding, kProtocol));
            break;
        case 'b':
            f.s(a.id, packed(COCT_BRIEF, CFGPerson, r.brief, row.encoding, kProtocol));
            break;
        case 'I':
            f.s(a.id, packed(COCT_STRUCT, 1033, r.id, row.encoding, kProtocol));
            break;
        case 'A':
            f.s(a.id, packed(COCT_STRUCT, 1035, r.acl, row.encoding, kProtocol));
            break;
        case 'S':
            f.s(a.id, r.schema(row.encoding));
            break;
        case 'k':
            f.s(a.id, kKvText);
            break;
        }
    }
    return f;
}

// Reads a pointer field by its offset. memcpy avoids reading a member through a pointer of the
// wrong type, because the fields behind the offsets are declared with different pointer types.
void* pointer_at(CfgEvent& e, int16_t off) {
    void* p;
    memcpy(&p, reinterpret_cast<char*>(&e) + off, sizeof p);
    return p;
}
// Reads four bytes, so the offset has to be that of a 32-bit field. Unsigned fields come back as
// signed, which leaves the small sample values unchanged.
int32_t scalar_at(CfgEvent& e, int16_t off) {
    int32_t v;
    memcpy(&v, reinterpret_cast<char*>(&e) + off, sizeof v);
    return v;
}

struct Loaded {
    std::unique_ptr<cfg_input_message> message;
    std::unique_ptr<GCIXMessage> frame;
    std::string bytes;
    bool ok = false;
};

// Runs a frame through the registry and the message's load. An id without a class leaves message
// null and ok false; otherwise ok is the result of load. Protocol and flags are set before load,
// because load is where they decide how, and whether, records are unpacked.
Loaded load(const std::string& bytes, uint32_t flags = 0, uint32_t protocol = kProtocol) {
    Loaded l;
    l.bytes = bytes;
    l.frame = std::make_unique<GCIXMessage>(l.bytes.data(), (unsigned)l.bytes.size());
    l.message.reset(cfg_lib_manager::instance()->get_message_manager().create_message(l.frame->get_id()));
    if (!l.message)
        return l;
    l.message->set_protocol_id(protocol);
    if (flags)
        l.message->set_flag(flags);
    l.ok = l.message->load(*l.frame);
    return l;
}

} // namespace

TEST(Replies, EveryIdLoadsAndExportsItsFields) {
    Records r;
    ASSERT_EQ(kRows.size() + 2, 53u); // the two multi-record replies have tests of their own
    for (const Row& row : kRows) {
        SCOPED_TRACE("reply " + std::to_string(row.id));
        Loaded l = load(frame_of(row, r).str());
        ASSERT_TRUE(l.message);
        ASSERT_TRUE(l.ok);
        EXPECT_EQ(l.message->get_message_id(), row.id);
        cfg_event holder(13, -1);
        EXPECT_EQ(l.message->export_event(holder.event), 0);
        CfgEvent& e = holder.event;
        EXPECT_EQ(e.cfgEventType, row.event);
        EXPECT_EQ(e.cfgRequestID, 77);
        size_t filled = 0;
        for (const Attr& a : row.attrs) {
            // An attribute without a field has to load but is not counted. Reply 4 sends 0 and 21,
            // exports only the first, and so must end with one filled field; if 21 leaked into the
            // event, the sweep below would count two.
            if (a.field < 0)
                continue;
            filled++;
            SCOPED_TRACE("attribute " + std::to_string(a.id));
            void* p = pointer_at(e, a.field);
            switch (a.kind) {
            case 'i':
                EXPECT_EQ(scalar_at(e, a.field), value_of(a.id));
                break;
            case 'w':
                ASSERT_TRUE(p);
                EXPECT_EQ(*static_cast<int32_t*>(p), value_of(a.id));
                break;
            case 't':
                EXPECT_STREQ(static_cast<char*>(p), text_of(a.id).c_str());
                break;
            case 'l':
                EXPECT_STREQ(static_cast<char*>(p), long_text_of(a.id).c_str());
                break;
            case 'o':
                ASSERT_TRUE(p);
                EXPECT_EQ(ConfCompareObject(CFGPerson, p, r.person), 0);
                break;
            case 'I':
                ASSERT_TRUE(p);
                EXPECT_EQ(static_cast<CfgID*>(p)->DBID, 55u);
                break;
            case 'k':
                ASSERT_TRUE(p);
                EXPECT_STREQ(TKVListGetStringValue(static_cast<TKVList*>(p), "key", nullptr), "v");
                break;
            // For deltas, briefs, access lists and server descriptions only the presence of a
            // record is checked.
            default:
                EXPECT_TRUE(p);
                break;
            }
        }
        // Nothing else is filled: the other fields stay zero.
        CfgEvent blank;
        memset(&blank, 0, sizeof blank);
        size_t nonzero = 0;
        // The request id and the event type are not in the list, since each reply sets them and
        // they are checked above.
        const int16_t all[] = {FLD(cfgObjectType),       FLD(cfgObject),      FLD(cfgObjectCount),
                               FLD(cfgErrorCode),        FLD(cfgExtraInfo),   FLD(cfgExtraInfo2),
                               FLD(cfgTimestamp),        FLD(cfgEventNumber), FLD(cfgDescription),
                               FLD(cfgExtraInfo3),       FLD(cfgExtraInfo4),  FLD(cfgExtraInfo5),
                               FLD(cfgDeltaObjectsList), FLD(cfgEncoding)};
        for (int16_t off : all) {
            // Pointers are tested at their full width; looking at four bytes of one could show
            // zero for a valid address.
            bool is_pointer = off == FLD(cfgObject) || off == FLD(cfgExtraInfo) ||
                              off == FLD(cfgExtraInfo2) || off == FLD(cfgDescription) ||
                              off == FLD(cfgExtraInfo4) || off == FLD(cfgExtraInfo5) ||
                              off == FLD(cfgDeltaObjectsList);
            nonzero += is_pointer ? pointer_at(e, off) != nullptr : scalar_at(e, off) != 0;
        }
        EXPECT_EQ(nonzero, filled);
    }
}

// A frame with an id and nothing else has to load for each row: an attribute may be absent. What
// fails is a combination, such as a record without its object type, which a later test shows.
TEST(Replies, AbsentAttributesLeaveTheirFieldsEmpty) {
    for (const Row& row : kRows) {
        SCOPED_TRACE("reply " + std::to_string(row.id));
        Loaded l = load(Frame((uint32_t)row.id).str());
        ASSERT_TRUE(l.ok);
        cfg_event holder(13, -1);
        l.message->export_event(holder.event);
        EXPECT_EQ(holder.event.cfgRequestID, 0); // a notification carries none
        EXPECT_EQ(holder.event.cfgEventType, row.event);
        EXPECT_EQ(holder.event.cfgDescription, nullptr);
    }
}

TEST(Replies, ShortTextsOf255BytesAreDroppedLongTextsTakenWhole) {
    cfg_lib_manager::instance()->get_connection_manager().set_error_message("before");
    // The limit drops a text whole instead of cutting it: 254 bytes are kept, 255 and 300 give
    // NULL, and the load succeeds in each case. The length that is taken comes first, so the
    // later, dropped texts would be seen if they replaced the last error text.
    for (size_t n : {254u, 255u, 300u}) {
        Loaded l = load(Frame(2).s(45, std::string(n, 'x')).str());
        ASSERT_TRUE(l.ok);
        cfg_event e(13, -1);
        l.message->export_event(e.event);
        if (n < 255) {
            ASSERT_TRUE(e.event.cfgDescription);
            EXPECT_EQ(strlen(e.event.cfgDescription), n);
        } else {
            EXPECT_EQ(e.event.cfgDescription, nullptr);
        }
    }
    // The last taken one is the last error text; dropped ones leave it.
    EXPECT_STREQ(cfg_lib_manager::instance()->get_connection_manager().get_error_message(),
                 std::string(254, 'x').c_str());
    // 70000 is above 65535, so a length held in 16 bits could not carry this text.
    Loaded l = load(Frame(91).s(59, std::string(70000, 'y')).str());
    cfg_event e(13, -1);
    l.message->export_event(e.event);
    ASSERT_TRUE(e.event.cfgDescription);
    EXPECT_EQ(strlen(e.event.cfgDescription), 70000u);
}

TEST(Replies, SchemaVersionStandsInForTheProtocolText) {
    for (const char* version : {"", "8.5"}) {
        // Attribute 39 is added only when there is a version to send, so the first pass tests a
        // missing one, where the protocol text of attribute 1 stays. With 8.5 present, the version
        // takes over the description.
        Frame f(19);
        f.s(1, "CfgProtocol 5.1.3.79");
        if (*version)
            f.s(39, version);
        Loaded l = load(f.str());
        cfg_event e(13, -1);
        l.message->export_event(e.event);
        EXPECT_STREQ(e.event.cfgDescription, *version ? version : "CfgProtocol 5.1.3.79");
    }
}

TEST(Replies, MistypedAttributesCountAsAbsent) {
    Records r;
    // A record attribute sent as an integer: no integer becomes a length.
    Loaded l = load(Frame(14).i(10, CFGPerson).i(9, 1 << 30).s(21, "7").str());
    // A wrong type is not an error: the load goes on, and the text "7" is not turned into the
    // number 7.
    ASSERT_TRUE(l.ok);
    cfg_event e(13, -1);
    l.message->export_event(e.event);
    EXPECT_EQ(e.event.cfgObject, nullptr);
    EXPECT_EQ(e.event.cfgEventNumber, 0u);
    // The same for the many-record reply: its records and its paths arrive as integers. The count
    // of 1 is not held against the missing records, and the load succeeds.
    Loaded info = load(Frame(73).i(10, CFGPerson).i(16, 1).i(9, 5000).i(51, 999999).str());
    ASSERT_TRUE(info.ok);
    cfg_event e2(13, -1);
    info.message->export_event(e2.event);
    EXPECT_EQ(e2.event.cfgObject, nullptr);
    EXPECT_EQ(e2.event.cfgDescription, nullptr);
}

TEST(Replies, FailedLoadsReleaseWhatTheyHadRead) {
    Records r;
    std::string good = packed(COCT_OBJECT, CFGPerson, r.person, 'N', kProtocol);
    // The object reads, the access list after it does not.
    Loaded l = load(Frame(14).i(10, CFGPerson).s(9, good).s(24, "garbage(").str());
    EXPECT_FALSE(l.ok); // the object read is released with the message (ASan checks)
    // A record without its object type cannot be read.
    EXPECT_FALSE(load(Frame(14).s(9, good).str()).ok);
    // A type the client has no record for reads nothing and succeeds.
    Loaded unknown = load(Frame(14).i(10, 50).s(9, good).str());
    // Object type 50 is not a failure: an event still comes, with no object in it.
    ASSERT_TRUE(unknown.ok);
    cfg_event e(13, -1);
    unknown.message->export_event(e.event);
    EXPECT_EQ(e.event.cfgObject, nullptr);
}

namespace {

// Packs the same person n times back to back, with nothing between the records. The reader has to
// find the borders itself and learns the number from attribute 16.
std::string three_people(Records& r, int n = 3) {
    std::string text;
    for (int k = 0; k < n; k++)
        text += packed(COCT_OBJECT, CFGPerson, r.person, 'P', kProtocol);
    return text;
}

struct Exported {
    std::vector<int> results;
    std::vector<uint32_t> counts;
    std::vector<std::string> paths;
    std::vector<uint32_t> folders;
    std::vector<bool> objects;
    std::vector<bool> acls;
    std::vector<bool> params;
};

// Exports until the result is no longer CFG_EXPORT_MORE, and notes the fields of each event. The
// holder is reused, so destroy has to come before the next export, or the new pointers would
// overwrite records still owned. The guard of 100 ends the loop if a message never reports its
// last event.
Exported export_all(cfg_input_message& m) {
    Exported x;
    cfg_event holder(13, -1);
    for (int guard = 0; guard < 100; guard++) {
        int r = m.export_event(holder.event);
        CfgEvent& e = holder.event;
        EXPECT_EQ(e.cfgEventType, CFGObjectInfo);
        x.results.push_back(r);
        x.counts.push_back(e.cfgObjectCount);
        x.paths.push_back(e.cfgDescription ? e.cfgDescription : "-");
        x.folders.push_back(e.cfgExtraInfo3);
        x.objects.push_back(e.cfgObject != nullptr);
        x.acls.push_back(e.cfgExtraInfo != nullptr);
        x.params.push_back(e.cfgExtraInfo4 != nullptr);
        holder.destroy();
        if (r != CFG_EXPORT_MORE)
            break;
    }
    return x;
}

} // namespace

// Three objects give three events with the results 2, 2 and 0, where 2 announces another one. Each
// event is released before the next is exported, so each needs an object, an access list and a
// key-value list of its own.
TEST(Replies, ObjectInfo2ExportsOneEventPerObject) {
    Records r;
    std::string acls;
    for (int k = 0; k < 3; k++)
        acls += packed(COCT_STRUCT, 1035, r.acl, 'P', kProtocol);
    // The count falls by one per event. It starts at attribute 50 when that is sent, otherwise at
    // attribute 16, the number of records: 10, 9, 8 against 3, 2, 1. A total of 2 runs 2, 1, 0,
    // yet all three events come. A totalcount of 0 here means that the attribute is left out.
    struct Case {
        int32_t totalcount;
        std::vector<uint32_t> counts;
    } cases[] = {{0, {3, 2, 1}}, {10, {10, 9, 8}}, {2, {2, 1, 0}}};
    for (const Case& c : cases) {
        Frame f(73);
        f.i(2, 5).s(40, "").i(10, CFGPerson).i(16, 3).s(9, three_people(r)).s(24, acls);
        if (c.totalcount)
            f.i(50, c.totalcount);
        // Backspace separates the entries. A doubled one does not make an empty path, so the three
        // paths are /a, /b and /c. With two folder numbers for three objects, the last event gets
        // 0.
        f.s(51, std::string("/a\b\b/b\b/c")).s(63, std::string("12\b34")).s(67, kKvText);
        Loaded l = load(f.str());
        ASSERT_TRUE(l.ok);
        Exported x = export_all(*l.message);
        EXPECT_EQ(x.results, (std::vector<int>{2, 2, 0}));
        EXPECT_EQ(x.counts, c.counts);
        EXPECT_EQ(x.paths, (std::vector<std::string>{"/a", "/b", "/c"}));
        EXPECT_EQ(x.folders, (std::vector<uint32_t>{12, 34, 0}));
        EXPECT_EQ(x.objects, (std::vector<bool>{true, true, true}));
        EXPECT_EQ(x.acls, (std::vector<bool>{true, true, true}));
        EXPECT_EQ(x.params, (std::vector<bool>{true, true, true}));
    }
}

TEST(Replies, ObjectInfo2CountsAndTexts) {
    Records r;
    // No objects: one event without a record.
    Loaded none = load(Frame(73).i(10, CFGPerson).str());
    ASSERT_TRUE(none.ok);
    Exported x = export_all(*none.message);
    EXPECT_EQ(x.results, (std::vector<int>{0}));
    EXPECT_EQ(x.objects, (std::vector<bool>{false}));
    // Fewer records than the count fails, whatever the count.
    for (int32_t count : {4, 1000, 0x7FFFFFFF})
        EXPECT_FALSE(load(Frame(73).i(10, CFGPerson).i(16, count).s(9, three_people(r)).str()).ok) << count;
    EXPECT_FALSE(load(Frame(73).i(10, CFGPerson).i(16, 2).s(9, three_people(r, 1)).str()).ok);
    // A type without a record reads nothing: one event, no record.
    Loaded unknown = load(Frame(73).i(10, 50).i(16, 3).s(9, three_people(r)).str());
    ASSERT_TRUE(unknown.ok);
    x = export_all(*unknown.message);
    EXPECT_EQ(x.results, (std::vector<int>{0}));
    EXPECT_EQ(x.objects, (std::vector<bool>{false}));
    // A cut record text fails and releases the records read before it.
    std::string cut = three_people(r);
    // Taking three bytes off the end damages only the last record, so two good ones come before
    // the point where the load fails.
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(load(Frame(73).i(10, CFGPerson).i(16, 3).s(9, cut).str()).ok);
    // An event left unexported keeps its record with the message, which
    // releases it (ASan checks).
    Loaded partial = load(Frame(73).i(10, CFGPerson).i(16, 3).s(9, three_people(r)).str());
    cfg_event one(13, -1);
    // The 2 says that more events follow. They are not fetched: the first record now belongs to
    // the holder, the other two to the message.
    EXPECT_EQ(partial.message->export_event(one.event), 2);
}

TEST(Replies, SkipUnpackHandsOutThePackedTexts) {
    Records r;
    std::string objects = three_people(r);
    Loaded l = load(Frame(73).i(10, CFGPerson).i(16, 3).s(9, objects).str(), CFG_MSG_SKIPUNPACK);
    ASSERT_TRUE(l.ok);
    cfg_event e(13, -1);
    // One event for all three records: without unpacking, the message hands out the whole text at
    // once and returns 0. CFG_EVENT_PACKED in cfgEncoding tells a reader that cfgObject is a
    // CfgPackedText and not a person, so it has to be looked at first.
    EXPECT_EQ(l.message->export_event(e.event), 0);
    EXPECT_EQ(e.event.cfgEncoding, (int32_t)CFG_EVENT_PACKED);
    auto* text = static_cast<CfgPackedText*>(e.event.cfgObject);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text->text, text->length), objects);
    // The record fields are borrowed: a copy leaves them out, the release
    // leaves them alone.
    CfgEvent* copy = ConfCopyEvent(&e.event);
    EXPECT_EQ(copy->cfgObject, nullptr);
    ConfFreeEvent(copy);
    e.destroy();
    // The text abc does not hold the two packages that the count announces, yet the load succeeds,
    // because with this flag the text is not read as records.
    Loaded packages = load(Frame(95).i(16, 2).s(61, "abc").str(), CFG_MSG_SKIPUNPACK);
    ASSERT_TRUE(packages.ok);
    cfg_event p(13, -1);
    EXPECT_EQ(packages.message->export_event(p.event), 0);
    EXPECT_EQ(static_cast<CfgPackedText*>(p.event.cfgObject)->length, 3u);
}

TEST(Replies, UpdatePackagesOnePerRecord) {
    std::string one = tokens("S0 S7 S0 S3 8.1 S1 S0 S2 3 S1 S0 S3 2020-01-02 S1 S1");
    Loaded l = load(Frame(95).i(2, 4).i(16, 2).s(61, one + one).str());
    ASSERT_TRUE(l.ok);
    cfg_event e(13, -1);
    for (int k = 0; k < 2; k++) {
        int r = l.message->export_event(e.event);
        EXPECT_EQ(r, k == 0 ? 2 : 0);
        EXPECT_EQ(e.event.cfgEventType, CFGUpdatePackagesInfo);
        // Unlike reply 73, the count does not fall: both events say 2. The end shows only in the
        // result, 2 for the first event and 0 for the last.
        EXPECT_EQ(e.event.cfgObjectCount, 2u);
        auto* pkg = static_cast<CfgUpdatePackageRecord*>(e.event.cfgObject);
        ASSERT_TRUE(pkg);
        EXPECT_STREQ(pkg->packageVersion, "8.1");
        EXPECT_EQ((int)pkg->packageStatus, 3);
        EXPECT_STREQ(pkg->packageDateTime, "2020-01-02");
        e.destroy();
    }
    EXPECT_FALSE(load(Frame(95).i(16, 3).s(61, one + one).str()).ok);
}

TEST(Replies, TheFrameArrivesAsAConnectionRequest) {
    // The session's road: the received request holds the frame, and the
    // reader releases it.
    std::string bytes = Frame(18).i(2, 9).i(16, 41).str();
    conn_queue q{};
    conn_add_data_to_queue(&q, bytes.data(), (int)bytes.size(), 5, 1);
    GCIXMessage frame(conn_get_request_from_queue(&q));
    std::unique_ptr<cfg_input_message> m(
        cfg_lib_manager::instance()->get_message_manager().create_message(frame.get_id()));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->load(frame));
    // The holder brings server 4 and the frame has none; the export has to leave that field as it
    // was.
    cfg_event e(13, 4);
    EXPECT_EQ(m->export_event(e.event), 0);
    EXPECT_EQ(e.event.cfgServer, 4);
    EXPECT_EQ(e.event.cfgRequestID, 9);
    EXPECT_EQ(e.event.cfgObjectCount, 41u);
}
