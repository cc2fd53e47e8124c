// The exported string functions and the record dispatch under them: random
// records of every object and delta type there and back in both encodings
// and both separator choices, the type-name constructor, the dispatch rows,
// and the 353 form of the application's servers read back.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../cfg_pack/cipher_key.h"
#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_old_packer.h"
#include "cfg/pack/cfg_record_pack.h"
#include "cfg/records/cfg_engine.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgpack.h"
#include "kestova/gsafe.h"

using namespace kestova::cfg;

namespace {

// Views the field at its byte offset as a W. The caller has to pick W to fit the field's kind,
// since nothing here checks it and a wider type would write over the next field.
template <class W> W& at(void* r, const FieldDesc& f) {
    return *reinterpret_cast<W*>(static_cast<char*>(r) + f.offset);
}

// A record with random values in every field; lists hold one to three
// elements or are NULL (an empty list comes back NULL), key-value lists
// likewise; nested records stop at a depth of two.
struct Filler {
    // All random choices draw from this one generator, so a record depends on the seed and on how
    // many draws came before it. Adding a draw anywhere changes every later record of the run.
    std::mt19937 rng;
    explicit Filler(uint32_t seed) : rng(seed) {}

    uint32_t u32() { return (uint32_t)rng(); }
    bool coin() { return rng() & 1; }
    // Gives one to eight letters or digits. The text is never empty, so a string field is either
    // null or has content, and it holds no separator character. Taking 1 from sizeof leaves out
    // the closing null of the array.
    std::string text() {
        static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string s;
        size_t n = 1 + rng() % 8;
        for (size_t i = 0; i < n; i++)
            s += chars[rng() % (sizeof chars - 1)];
        return s;
    }
    // Half the time the result is null, otherwise a list of one to three elements made by calling
    // make once for each. An empty list is never produced, as it would not compare equal after the
    // trip.
    LIST* list_of(auto make) {
        if (coin())
            return nullptr;
        LIST* l = ListCreate();
        for (uint32_t n = 1 + rng() % 3; n; n--)
            ListAddTail(l, make());
        return l;
    }

    // Fills a zeroed record by walking its field table, so a new field of a known kind is covered
    // without a change here. The caller owns the result and releases it with record_free.
    void* record(const RecordDesc& rec, int depth) {
        void* r = tcalloc(1, (int)rec.size);
        for (uint32_t i = 0; i < rec.field_count; i++) {
            const FieldDesc& f = rec.fields[i];
            switch (f.kind) {
            case FieldKind::U32:
                at<uint32_t>(r, f) = u32();
                break;
            case FieldKind::I32:
            case FieldKind::Enum:
            case FieldKind::Flag:
            case FieldKind::Time:
            case FieldKind::Long:
                // These kinds get any 32-bit pattern, negative numbers included. Even flags and
                // enumerations hold values outside their usual set, which must come back
                // unchanged.
                at<int32_t>(r, f) = (int32_t)u32();
                break;
            case FieldKind::String:
                at<char*>(r, f) = coin() ? StringCreate(text().c_str()) : nullptr;
                break;
            case FieldKind::KVList:
                // When the coin fails, the field keeps the null that tcalloc left.
                if (coin()) {
                    TKVList* l = TKVListCreate();
                    TKVListAddString(l, text().c_str(), text().c_str());
                    TKVListAddInt(l, text().c_str(), (int)u32());
                    at<TKVList*>(r, f) = l;
                }
                break;
            case FieldKind::ListU32:
            case FieldKind::ListInt:
                at<LIST*>(r, f) = list_of([&] {
                    // Each number gets its own four-byte block, because list elements are pointers
                    // that are released along with the record.
                    auto* w = static_cast<uint32_t*>(tmalloc(4));
                    *w = u32();
                    return (void*)w;
                });
                break;
            case FieldKind::ListString:
                at<LIST*>(r, f) = list_of([&] { return (void*)StringCreate(text().c_str()); });
                break;
            case FieldKind::ListRecord:
                // The outer record has depth 0, its children 1 and theirs 2. A record at depth 2
                // still gets its plain fields, but its nested lists and records stay null, which
                // ends the recursion even where types refer to each other.
                if (depth < 2) {
                    const RecordDesc* sub = find_record(f.ref_kind, f.ref_id);
                    at<LIST*>(r, f) = list_of([&] { return record(*sub, depth + 1); });
                }
                break;
            case FieldKind::Struct:
            case FieldKind::Record:
                // The depth is tested before the coin, so at depth 2 no random number is spent
                // here.
                if (depth < 2 && coin())
                    at<void*>(r, f) = record(*find_record(f.ref_kind, f.ref_id), depth + 1);
                break;
            case FieldKind::InlineID:
                // The id lies in the record itself, so it is assigned by value and needs no
                // allocation. Its type falls in 0 to 43.
                at<CfgID>(r, f) = CfgID{u32(), u32(), (int32_t)(u32() % 44)};
                break;
            // Left as the zeros from tcalloc, so this kind is not exercised with content.
            case FieldKind::ACEs:
                break;
            }
        }
        return r;
    }
};

struct Form {
    const char* name;
    bool positional;
    CfgPackCodeType code;
};

class StringRoundTrip : public ::testing::TestWithParam<Form> {
protected:
    // The pack code type is set outside the fixture and outlives a test. TearDown puts back
    // CFGPackCode2 whatever the parameter was, so that later tests do not inherit the printable
    // separators.
    void SetUp() override { ConfSetPackCodeType(GetParam().code); }
    void TearDown() override { ConfSetPackCodeType(CFGPackCode2); }

    // Picks the writer that matches the form; unpack below must make the same choice, or the text
    // would be read in the wrong encoding. The caller releases the returned text with free.
    char* pack(void* r, int type, int is_delta) {
        return GetParam().positional ? PackCfgObjectToStringNew(r, type, is_delta)
                                     : PackCfgObjectToStringEx(r, type, is_delta);
    }
    void* unpack(const char* s, int* type, int* is_delta) {
        return GetParam().positional ? UnpackCfgObjectFromStringNew(s, type, is_delta)
                                     : UnpackCfgObjectFromString(s, type, is_delta);
    }
};

TEST_P(StringRoundTrip, RandomRecordsOfEveryObjectAndDeltaTypeComeBackEqual) {
    // The positional flag adds 0 or 1 and the code type is doubled, so no two forms share a seed.
    // The seeds are fixed, which lets a failing record be produced again.
    Filler fill(0x5eed + (GetParam().positional ? 1 : 0) + GetParam().code * 2);
    for (__cfgobj_class_t cls : {COCT_OBJECT, COCT_DELTA}) {
        for (int type = 1; type <= 44; type++) {
            const RecordDesc* rec = find_record(cls, type);
            ASSERT_NE(rec, nullptr);
            // Several rounds are needed because a coin decides whether strings, lists and nested
            // records are present; one round would often see a field only as null.
            for (int round = 0; round < 4; round++) {
                void* r = fill.record(*rec, 0);
                int is_delta = cls == COCT_DELTA ? 5 : 0; // any non-zero value asks for a delta
                char* s = pack(r, type, is_delta);
                // Nothing below works on a null text, so a failed pack ends the test here and
                // names the record.
                ASSERT_NE(s, nullptr) << rec->name;
                // The named text says what it holds; the positional one leaves it to the caller.
                int out_type = GetParam().positional ? type : -1;
                int out_delta = GetParam().positional ? is_delta : -1;
                void* back = unpack(s, &out_type, &out_delta);
                ASSERT_NE(back, nullptr) << rec->name << " " << s;
                EXPECT_EQ(out_type, type);
                // The flag comes back as exactly 1 although 5 was passed in. For the positional
                // form this shows that the reader rewrites the caller's value.
                EXPECT_EQ(out_delta, cls == COCT_DELTA ? 1 : 0);
                EXPECT_EQ(record_compare(*rec, r, back, false, false), 0) << rec->name << " round " << round;
                // The text and the records come from different allocators: free for the text,
                // record_free for both records.
                free(s);
                record_free(*rec, back);
                record_free(*rec, r);
            }
        }
    }
}

TEST_P(StringRoundTrip, SeparatorsFollowThePackCodeType) {
    const RecordDesc* rec = find_record(COCT_OBJECT, 4);
    auto* place = static_cast<CfgPlace*>(tcalloc(1, (int)rec->size));
    place->name = StringCreate("p1");
    char* s = pack(place, 4, 0);
    ASSERT_NE(s, nullptr);
    bool control = false, printable = false;
    // The loop stops before the closing null. That matters for strchr, which would find a null
    // character at the end of its own set and report a separator that is not there.
    for (const char* c = s; *c; c++) {
        control = control || (*c >= 0x16 && *c <= 0x1F);
        printable = printable || strchr("\",()[]{}'", *c);
    }
    // Both directions are checked: the chosen kind of separator must occur and the other must not.
    // This works because the name "p1" contains neither kind.
    EXPECT_EQ(control, GetParam().code == CFGPackCode2) << s;
    EXPECT_EQ(printable, GetParam().code == CFGPackCode1) << s;
    // Only the named form begins with the type name; a positional text has none, so there is
    // nothing to check for it.
    if (!GetParam().positional) {
        EXPECT_EQ(std::string(s).rfind("CfgPlace=", 0), 0u) << s;
    }
    free(s);
    record_free(*rec, place);
}

// The lambda turns each form's name into the suffix of its test name. GoogleTest needs these to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Forms, StringRoundTrip,
                         ::testing::Values(Form{"NamedControl", false, CFGPackCode2},
                                           Form{"NamedPrintable", false, CFGPackCode1},
                                           Form{"PositionalControl", true, CFGPackCode2},
                                           Form{"PositionalPrintable", true, CFGPackCode1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StringInterface, EmptyListsComeBackNullAndPasswordsAreEncipheredInThePositionalText) {
    const RecordDesc* rec = find_record(COCT_OBJECT, 3);
    auto* person = static_cast<CfgPerson*>(tcalloc(1, (int)rec->size));
    person->password = StringCreate("SecretWord");
    // An empty list, as opposed to a null one, is what this test sends; it comes back as null, so
    // the two cannot be told apart after packing.
    person->appRanks = ListCreate();
    char* s = PackCfgObjectToStringNew(person, 3, 0);
    ASSERT_NE(s, nullptr);
    // The clear word must not occur anywhere in the text. The comparison further down then shows
    // that the reader gets it back, so it was enciphered and not dropped.
    EXPECT_EQ(strstr(s, "SecretWord"), nullptr);
    int type = 3, is_delta = 0;
    auto* back = static_cast<CfgPerson*>(UnpackCfgObjectFromStringNew(s, &type, &is_delta));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->password, "SecretWord");
    EXPECT_EQ(back->appRanks, nullptr);
    free(s);
    record_free(*rec, back);
    record_free(*rec, person);
}

TEST(StringInterface, RefusedInputs) {
    const RecordDesc* rec = find_record(COCT_OBJECT, 1);
    void* sw = tcalloc(1, (int)rec->size);
    // 77 is a marker: after the refused reads both variables must still hold it, which shows that
    // a failed read leaves the caller's outputs alone.
    int type = 77, is_delta = 77;
    // This function returns null even for a valid record and type, unlike the Ex and New
    // functions.
    EXPECT_EQ(PackCfgObjectToString(sw, 1, 0), nullptr);
    EXPECT_EQ(PackCfgObjectToStringEx(nullptr, 1, 0), nullptr);
    // Valid type numbers start at 1, so 0 and -1 are refused before the record matters.
    EXPECT_EQ(PackCfgObjectToStringEx(sw, 0, 0), nullptr);
    EXPECT_EQ(PackCfgObjectToStringNew(sw, -1, 0), nullptr);
    // A type without a record is refused rather than packed as an empty text.
    EXPECT_EQ(PackCfgObjectToStringEx(sw, 45, 0), nullptr);
    EXPECT_EQ(UnpackCfgObjectFromString(nullptr, &type, &is_delta), nullptr);
    EXPECT_EQ(UnpackCfgObjectFromString("CfgNothing=\x1d\x1e", &type, &is_delta), nullptr);
    // Null output pointers must be refused, not written through.
    EXPECT_EQ(UnpackCfgObjectFromStringNew("\x17", nullptr, nullptr), nullptr);
    EXPECT_EQ(type, 77);
    EXPECT_EQ(is_delta, 77);
    // A type the dispatch does not know reads nothing, succeeds, and says so.
    type = 45;
    is_delta = 0;
    // This null is not an error. The outputs keep 45 and 0, where a known type would have given a
    // record.
    EXPECT_EQ(UnpackCfgObjectFromStringNew("", &type, &is_delta), nullptr);
    EXPECT_EQ(type, 45);
    EXPECT_EQ(is_delta, 0);
    // A value that is not one of the enumerators is answered with 1.
    EXPECT_EQ(ConfSetPackCodeType((CfgPackCodeType)7), 1);
    record_free(*rec, sw);
    // A password the cipher cannot take fails the pack instead of travelling
    // empty or in the clear; the named text never enciphers.
    const RecordDesc* person = find_record(COCT_OBJECT, 3);
    auto* p = static_cast<CfgPerson*>(tcalloc(1, (int)person->size));
    p->password = StringCreate(std::string(200, 'k').c_str());
    EXPECT_EQ(PackCfgObjectToStringNew(p, 3, 0), nullptr);
    // The same record packs in the named form, which shows that the password alone caused the
    // refusal above and the record is otherwise sound.
    char* named = PackCfgObjectToStringEx(p, 3, 0);
    EXPECT_NE(named, nullptr);
    free(named);
    record_free(*person, p);
}

// Written at 353 the servers are DBIDs; read at 353 each becomes a
// connection holding only its DBID.
TEST(StringInterface, ApplicationServersReadBackAt353AsBareConnections) {
    const RecordDesc* rec = find_record(COCT_OBJECT, 9);
    auto* app = static_cast<CfgApplication*>(tcalloc(1, (int)rec->size));
    app->appServerDBIDs = ListCreate();
    // The largest 32-bit value is included to show that the DBID stays unsigned on the way out and
    // back.
    for (uint32_t dbid : {11u, 4294967295u}) {
        auto* c = static_cast<CfgConnInfo*>(tcalloc(1, sizeof(CfgConnInfo)));
        c->appServerDBID = dbid;
        // The protocol name and the timeout are set so that their absence after the read means
        // something: the 353 form does not carry them.
        c->connProtocol = StringCreate("tcp");
        c->timoutLocal = 5;
        ListAddTail(app->appServerDBIDs, c);
    }
    // Format 0 is the named encoding and 2 the positional one. Writer, separators and the format
    // given to the read have to agree, so all three follow from this number.
    for (int format : {0, 2}) {
        std::unique_ptr<cfg_std_packer> w;
        if (format)
            w = std::make_unique<cfg_new_packer>();
        else
            w = std::make_unique<cfg_old_packer>();
        w->set_separators(format ? STD_CFGLIBEX_SEPARATORS : STD_CFGLIB_SEPARATORS);
        w->set_protocol_id(353);
        // The writer is driven through the processor because the string pack functions used above
        // take no protocol, and this text has to be written at 353. After proc.pack the text can
        // be taken with str() directly.
        cfgobj_processor proc(COCT_OBJECT, 9, app);
        ASSERT_TRUE(proc.pack(*w));
        int type = 9, is_delta = 0;
        auto* back =
            static_cast<CfgApplication*>(UnpackCfgObjectFromString2(w->str(), &type, &is_delta, 353, format));
        ASSERT_NE(back, nullptr) << format;
        ASSERT_NE(back->appServerDBIDs, nullptr);
        // With exactly two elements the head and the tail are the first and second connection. The
        // count has to be asserted before either node is followed.
        ASSERT_EQ(back->appServerDBIDs->nObjectsCount, 2);
        auto* first = static_cast<CfgConnInfo*>(back->appServerDBIDs->pNodeHead->pObject);
        auto* second = static_cast<CfgConnInfo*>(back->appServerDBIDs->pNodeTail->pObject);
        EXPECT_EQ(first->appServerDBID, 11u);
        EXPECT_EQ(second->appServerDBID, 4294967295u);
        EXPECT_EQ(first->connProtocol, nullptr);
        EXPECT_EQ(first->timoutLocal, 0);
        record_free(*rec, back);
    }
    record_free(*rec, app);
}

TEST(RecordDispatch, TypeNameConstructor) {
    // Expected class and type for a name. The match is exact and case-sensitive: "cfgswitch" fails
    // where "CfgSwitch" gives type 1. A "CfgDelta" name gives the same number as its object, as
    // with 44. Names without an object or delta type, the empty name and null give COCT_UNKNOWN
    // and 0.
    struct Case {
        const char* name;
        __cfgobj_class_t cls;
        int32_t type;
    } cases[] = {
        {"CfgDeltaIVRPort", COCT_DELTA, 32},
        {"CfgBrenloReseller", COCT_OBJECT, 39},
        {"CfgSwitch", COCT_OBJECT, 1},
        {"CfgPersonLastLogin", COCT_OBJECT, 44},
        {"CfgDeltaPersonLastLogin", COCT_DELTA, 44},
        {"cfgswitch", COCT_UNKNOWN, 0},
        {"CfgPersonBrief", COCT_UNKNOWN, 0},
        {"CfgLibSchema", COCT_UNKNOWN, 0},
        {"CfgACL", COCT_UNKNOWN, 0},
        {"CfgDeltaGroup", COCT_UNKNOWN, 0},
        {"", COCT_UNKNOWN, 0},
        {nullptr, COCT_UNKNOWN, 0},
    };
    for (const Case& c : cases) {
        cfgobj_processor p(c.name);
        // The message uses "NULL" for a null name, since a null char pointer must not be streamed.
        EXPECT_EQ(p.object_class, c.cls) << (c.name ? c.name : "NULL");
        EXPECT_EQ(p.object_type, c.type) << (c.name ? c.name : "NULL");
        EXPECT_EQ(p.object_data, nullptr);
    }
}

TEST(RecordDispatch, RowsAndRefusals) {
    const RecordDesc* brief = find_record(COCT_BRIEF, 3);
    void* pb = tcalloc(1, (int)brief->size);
    {
        cfg_old_packer w;
        cfgobj_processor p(COCT_BRIEF, 3, pb);
        ASSERT_TRUE(p.pack(w));
        // A brief record is written under the object's name, CfgPerson, so the name in the text
        // does not tell the two classes apart.
        EXPECT_EQ(std::string(w.str()).rfind("CfgPerson=", 0), 0u);
    }
    // No row: nothing written and the pack refused; incomplete processors too.
    struct Pair {
        __cfgobj_class_t cls;
        int32_t type;
    } none[] = {{COCT_BRIEF, 1},   {COCT_OBJECT, 45}, {COCT_STRUCT, 1042}, {COCT_STRUCT, 1011},
                {COCT_UNKNOWN, 3}, {COCT_OBJECT, 0},  {COCT_OBJECT, -1}};
    // The processor is given a real record, so each refusal comes from the class and type pair and
    // not from missing data. A new packer in each pass makes the size of 0 show that this pack
    // wrote nothing.
    for (const Pair& q : none) {
        cfg_old_packer w;
        cfgobj_processor p(q.cls, q.type, pb);
        EXPECT_FALSE(p.pack(w)) << q.cls << " " << q.type;
        EXPECT_EQ(w.str_size(), 0);
    }
    cfg_old_packer w;
    // The opposite case: the pair has a row, but there is no record to pack.
    cfgobj_processor nodata(COCT_OBJECT, 1, nullptr);
    EXPECT_FALSE(nodata.pack(w));
    // Unpacking a pair without a row reads nothing and keeps the record.
    std::string text = "CfgPerson=";
    cfg_old_packer r(text.data(), text.size());
    // A known class with a type that has no row succeeds on unpack, although the same pair was
    // refused for packing above. With COCT_UNKNOWN, below, unpack fails too.
    cfgobj_processor lenient(COCT_STRUCT, 1011, pb);
    EXPECT_TRUE(lenient.unpack(r));
    EXPECT_EQ(lenient.object_data, pb);
    cfgobj_processor unknown(COCT_UNKNOWN, 1, nullptr);
    EXPECT_FALSE(unknown.unpack(r));
    record_free(*brief, pb);
}

TEST(RecordDispatch, UnpackIntoAHeldRecordFillsItInPlace) {
    const RecordDesc* rec = find_record(COCT_OBJECT, 4);
    auto* place = static_cast<CfgPlace*>(tcalloc(1, (int)rec->size));
    // Only name and DBID are set; userProperties stays null, so the text carries it as absent.
    place->name = StringCreate("new");
    place->DBID = 12;
    cfg_old_packer w;
    cfgobj_processor out(COCT_OBJECT, 4, place);
    ASSERT_TRUE(out.pack(w));
    std::string text = w.str();
    auto* held = static_cast<CfgPlace*>(tcalloc(1, (int)rec->size));
    // The held record starts with an old name and an empty property list. The read has to replace
    // the first and clear the second, which shows that old contents are not merged with the new.
    held->name = StringCreate("old");
    held->userProperties = TKVListCreate();
    cfg_old_packer r(text.data(), text.size());
    cfgobj_processor in(COCT_OBJECT, 4, held);
    ASSERT_TRUE(in.unpack(r));
    // The pointer must not change, so the caller's own pointer stays valid. It also means there is
    // one record to release: freeing both held and in.object_data would free it twice.
    EXPECT_EQ(in.object_data, held);
    EXPECT_STREQ(held->name, "new");
    EXPECT_EQ(held->DBID, 12u);
    EXPECT_EQ(held->userProperties, nullptr);
    record_free(*rec, held);
    record_free(*rec, place);
}

} // namespace
