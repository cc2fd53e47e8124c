// The named encoding: the worked examples with both tables, absent and empty
// values, breaks, counted lists, and what the reader refuses.
#include <gtest/gtest.h>

#include "pack_testing.h"

using namespace packtest;

namespace {

// Written with the printable separators. with_table converts it for other tables, so both
// parameter sets share this one expected text.
const std::string kExample = "rec={DBID=17,name='Sales',state=1,skillLevels=[{skillDBID=101,level=5},"
                             "{skillDBID=102,level=10}],userProperties=(a=5,sec=(k='v'))}";

struct Table {
    const char* name;
    const char* table;
};

// Runs the worked example once per separator table; the name in each Table becomes the suffix of
// the test name.
class NamedTables : public ::testing::TestWithParam<Table> {};

TEST_P(NamedTables, WorkedExampleWritesAndReadsBack) {
    const char* table = GetParam().table;
    Rec* r = example_rec();
    cfg_old_packer w;
    w.set_separators(table);
    ASSERT_TRUE(pack_rec(w, "rec", 0, r));
    // Ends the text and drops the separator after the last item, so the result closes with the
    // brace and no comma.
    w.terminate();
    EXPECT_EQ(text_of(w), with_table(kExample, table));

    std::string text = text_of(w);
    cfg_old_packer reader(nullptr, 0);
    reader.set_separators(table);
    // The reader is given a pointer into text, which therefore has to outlive the reading.
    reader.set_buffer(text.data(), text.size());
    Rec* back = nullptr;
    ASSERT_TRUE(unpack_rec(reader, back));
    EXPECT_EQ(back->DBID, 17u);
    EXPECT_STREQ(back->name, "Sales");
    EXPECT_EQ(back->state, 1);
    ASSERT_NE(back->skillLevels, nullptr);
    ASSERT_EQ(back->skillLevels->nObjectsCount, 2u);
    auto* second = static_cast<Skill*>(back->skillLevels->pNodeTail->pObject);
    EXPECT_EQ(second->skillDBID, 102u);
    EXPECT_EQ(second->level, 10);
    // The key-value lists are compared through their string form, which covers nested sections
    // too. Both strings are released with free, apart from the records.
    char* kv = TKVListToString(back->userProperties);
    char* want = TKVListToString(r->userProperties);
    EXPECT_STREQ(kv, want);
    free(kv);
    free(want);
    free_rec(back);
    free_rec(r);
}

INSTANTIATE_TEST_SUITE_P(Tables, NamedTables,
                         ::testing::Values(Table{"printable", STD_CFGTEXT_SEPARATORS},
                                           Table{"default", STD_CFGLIB_SEPARATORS}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NamedEncoding, DefaultTableBytes) {
    // With the default table only the separators change; letters, digits and
    // '=' stay.
    std::string t = with_table("a={b='c',d=[1,2],e=(f=1)}", STD_CFGLIB_SEPARATORS);
    // The literal is split after each control byte because a hexadecimal escape takes in every hex
    // digit that follows: "\x1Db" would be read as one escape, not as a separator and the letter
    // b.
    EXPECT_EQ(t, "a=\x1D"
                 "b=\x1F"
                 "c\x1F\x18"
                 "d=\x1B"
                 "1\x18"
                 "2\x1C\x18"
                 "e=\x19"
                 "f=1\x1A\x1E");
}

// Packs a single item with the printable table. Without a call to terminate the trailing comma
// stays, so the expected texts also check the item separator.
std::string pack_one(void (*write)(cfg_old_packer&)) {
    cfg_old_packer w;
    w.set_separators(STD_CFGTEXT_SEPARATORS);
    write(w);
    return std::string(w.str(), (size_t)w.str_size());
}

TEST(NamedEncoding, AbsentAndEmptyForms) {
    struct Case {
        const char* what;
        void (*write)(cfg_old_packer&);
        const char* text;
    } cases[] = {
        {"NULL string",
         [](cfg_old_packer& w) { cfg_type_processor<char>::pack(w, "name", 89, nullptr, false); },
         "name=NIL,"},
        {"empty string", [](cfg_old_packer& w) { cfg_type_processor<char>::pack(w, "name", 89, "", false); },
         "name='',"},
        {"blanks only",
         [](cfg_old_packer& w) { cfg_type_processor<char>::pack(w, "name", 89, "   ", false); }, "name='',"},
        {"escapes and trailing blanks",
         [](cfg_old_packer& w) { cfg_type_processor<char>::pack(w, "n", 1, "It's a\\b  ", false); },
         "n='It\\'s a\\\\b',"},
        {"empty kv list",
         [](cfg_old_packer& w) {
             // An existing list without pairs is written as "()" and an absent one as NIL, so a
             // reader can restore the difference.
             TKVList* l = TKVListCreate();
             cfg_type_processor<kv_list>::pack(w, "p", 161, l, false);
             TKVListFree(l);
         },
         "p=(),"},
        {"NULL kv list",
         [](cfg_old_packer& w) { cfg_type_processor<kv_list>::pack(w, "p", 161, nullptr, false); }, "p=NIL,"},
        {"kv list of Unicode pairs only",
         [](cfg_old_packer& w) {
             // Unicode pairs are left out of the text, but the list itself still counts as present
             // and gives "()".
             TKVList* l = TKVListCreate();
             TKVListAddUnicode(l, "u", L"x");
             cfg_type_processor<kv_list>::pack(w, "p", 161, l, false);
             TKVListFree(l);
         },
         "p=(),"},
        {"list without elements",
         [](cfg_old_packer& w) {
             // Ordinary lists do not keep the distinction made for key-value lists: one without
             // elements is written as NIL, just like an absent one.
             LIST* l = ListCreate();
             cfg_list_processor<unsigned long>::pack(w, "l", 86, l);
             ListDelete(l);
         },
         "l=NIL,"},
        {"unsigned above 2^31",
         [](cfg_old_packer& w) {
             // Unsigned numbers are written as signed 32-bit values: 4294967295 becomes -1 and
             // 2147483648 becomes -2147483648. NumbersRead checks the way back.
             uint32_t v = 4294967295u, u = 2147483648u;
             cfg_type_processor<unsigned long>::pack(w, "a", 1, &v, false);
             cfg_type_processor<unsigned long>::pack(w, "b", 2, &u, false);
         },
         "a=-1,b=-2147483648,"},
        {"password at 365 stays clear",
         [](cfg_old_packer& w) {
             // The last argument of pack marks the value as a password, yet at this protocol
             // number the text is still written as given.
             w.set_protocol_id(365);
             cfg_type_processor<char>::pack(w, "password", 97, "secret", true);
         },
         "password='secret',"},
        {"binary and character binary",
         [](cfg_old_packer& w) {
             // Bytes become two lower-case digits each, without name, quotes or separator in this
             // form. Thus 0x00, 0xAB, 0x7F give "00ab7f".
             unsigned char bytes[] = {0x00, 0xAB, 0x7F};
             w.pack_property(nullptr, 0, cfglib_var(bytes, 3), false);
             cfglib_var cb(CPVT_CBINARY, const_cast<char*>("0AFF"));
             // For character binary the size counts digits, not bytes. The digits are passed
             // through in lower case, "0AFF" becoming "0aff".
             cb.size = 4;
             w.pack_property(nullptr, 0, cb, false);
         },
         "00ab7f0aff"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pack_one(c.write), c.text) << c.what;
}

TEST(NamedEncoding, BreakAndCountedList) {
    cfg_old_packer w;
    w.set_separators(STD_CFGTEXT_SEPARATORS);
    int32_t a = 1, b = 2, c = 3;
    cfglib_var rec(CPVT_STRUCT, &a);
    w.pack_start("rec", 0, rec);
    cfg_type_processor<int>::pack(w, "a", 1, &a, false);
    cfg_type_processor<int>::pack(w, "b", 2, &b, false);
    // The break writes a closing brace while the record is still open, and pack_end later writes
    // another. The text therefore has one opening and two closing braces, with c standing after
    // the first closer.
    w.pack_break();
    cfg_type_processor<int>::pack(w, "c", 3, &c, false);
    w.pack_end("rec", 0, rec);
    w.terminate();
    ASSERT_EQ(text_of(w), "rec={a=1,b=2},c=3}");

    std::string text = text_of(w);
    cfg_old_packer r(nullptr, 0);
    r.set_separators(STD_CFGTEXT_SEPARATORS);
    // The length is passed as 0 here, and the whole text is still read.
    r.set_buffer(text.data(), 0);
    cfglib_var in(CPVT_STRUCT, nullptr);
    int32_t x = 0, y = 0, z = 0;
    // unpack takes a pointer variable it may fill in, so each target needs a named pointer even
    // though its storage already exists.
    int32_t *px = &x, *py = &y, *pz = &z;
    ASSERT_EQ(r.unpack_start(nullptr, 0, in), PR_SUCCESS);
    ASSERT_TRUE(cfg_type_processor<int>::unpack(r, nullptr, 1, px, false));
    ASSERT_TRUE(cfg_type_processor<int>::unpack(r, nullptr, 2, py, false));
    // The reader must ask for the break at the same place where the writer put it, between b and
    // c, to step over the extra brace.
    ASSERT_EQ(r.unpack_break(), PR_SUCCESS);
    ASSERT_TRUE(cfg_type_processor<int>::unpack(r, nullptr, 3, pz, false));
    EXPECT_EQ(r.unpack_end(nullptr, 0, in), PR_SUCCESS);
    // Combines the three values into one number, so a swapped or missing field shows up: 1, 2 and
    // 3 give 123.
    EXPECT_EQ(x * 100 + y * 10 + z, 123);

    cfg_old_packer t;
    t.set_separators(STD_CFGTEXT_SEPARATORS);
    fake_list_t two;
    cfglib_var list(CPVT_LIST, &two);
    // The count comes from the caller and is written before the opening bracket, ahead of any
    // element. It has to match the number of structures packed below.
    t.pack_start_with_count("tbl", 0, list, 2);
    for (int32_t v : {1, 2}) {
        cfglib_var s(CPVT_STRUCT, &v);
        t.pack_start(nullptr, 0, s);
        cfg_type_processor<int>::pack(t, "x", 0, &v, false);
        t.pack_end(nullptr, 0, s);
    }
    t.pack_end("tbl", 0, list);
    EXPECT_EQ(std::string(t.str(), (size_t)t.str_size()), "tbl=count=2,[{x=1},{x=2}],");
}

// Reads `text` (printable table) as one item of `kind` through the matching
// processor; returns whether it succeeded.
bool read_number(const std::string& text, uint32_t& out) {
    // The reader works on this local copy, which lives until the result has been taken.
    std::string copy = text;
    cfg_old_packer r(nullptr, 0);
    r.set_separators(STD_CFGTEXT_SEPARATORS);
    r.set_buffer(copy.data(), copy.size());
    // Points at the caller's variable, so the number is stored there directly rather than in new
    // memory.
    uint32_t* p = &out;
    bool ok = cfg_type_processor<unsigned long>::unpack(r, nullptr, 0, p, false);
    // The reader stands after the item terminator.
    return ok && r.str_size() == (int)text.size();
}

TEST(NamedEncoding, NumbersRead) {
    uint32_t v = 0;
    // Characters after the digits are skipped up to the separator, so "17x" reads as 17 and the
    // next item would still start in the right place.
    EXPECT_TRUE(read_number("DBID=17x,", v));
    EXPECT_EQ(v, 17u);
    // Reverses the signed form used by the writer: -1 becomes 4294967295 again.
    EXPECT_TRUE(read_number("DBID=-1,", v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_TRUE(read_number("DBID=-2147483648,", v));
    EXPECT_EQ(v, 2147483648u);
    EXPECT_FALSE(read_number("DBID='17',", v));
    // The text stops right after the equals sign. This must fail and not pass as the number 0.
    EXPECT_FALSE(read_number("DBID=", v));
}

TEST(NamedEncoding, ProbeReportsKeysKindsAndTheEnd) {
    // The blanks around the first key are there to be trimmed: the probe has to report it as
    // "key".
    std::string text = "p=(  key  =5,s='x',b=\"0a\",n=(),z={x=1}),";
    cfg_old_packer r(nullptr, 0);
    r.set_separators(STD_CFGTEXT_SEPARATORS);
    r.set_buffer(text.data(), text.size());
    cfglib_var list(CPVT_KVLIST, nullptr);
    ASSERT_EQ(r.unpack_start("p", 0, list), PR_SUCCESS);
    struct Want {
        const char* key;
        cfglib_var_t kind;
    } wants[] = {{"key", CPVT_INT}, {"s", CPVT_STRING}, {"b", CPVT_BINARY}, {"n", CPVT_KVLIST}};
    for (const Want& w : wants) {
        // A variable without a set type turns unpack_start into a probe. It reports the key and
        // the kind of the next item but leaves the item in place, so the matching reader can still
        // take it.
        cfglib_var probe;
        ASSERT_EQ(r.unpack_start(nullptr, 0, probe), PR_SUCCESS);
        EXPECT_STREQ(probe.value.strVal, w.key);
        EXPECT_EQ(probe.type, w.kind) << w.key;
        // Read the item the probe announced.
        if (w.kind == CPVT_INT) {
            int32_t v = 0, *pv = &v;
            ASSERT_TRUE(cfg_type_processor<int>::unpack(r, nullptr, 0, pv, false));
            EXPECT_EQ(v, 5);
        } else if (w.kind == CPVT_STRING) {
            char* s = nullptr;
            ASSERT_TRUE(cfg_type_processor<char>::unpack(r, nullptr, 0, s, false));
            EXPECT_STREQ(s, "x");
            StringDelete(s);
        } else if (w.kind == CPVT_BINARY) {
            // Binary data is read through the probe variable itself. The two digits "0a" give one
            // byte in an allocated buffer, which is released with tfree, and unpack_end then
            // completes the item.
            ASSERT_EQ(r.unpack_property(nullptr, 0, probe, false), PR_SUCCESS);
            ASSERT_EQ(probe.size, 1u);
            EXPECT_EQ(probe.value.bVal[0], 0x0A);
            tfree(probe.value.bVal);
            ASSERT_EQ(r.unpack_end(nullptr, 0, probe), PR_SUCCESS);
        } else {
            TKVList* n = nullptr;
            ASSERT_TRUE(cfg_type_processor<kv_list>::unpack(r, nullptr, 0, n, false));
            ASSERT_NE(n, nullptr); // present and empty, not absent
            EXPECT_EQ(n->list, nullptr);
            TKVListFree(n);
        }
    }
    // A structure is not a pair: the key-value reader refuses the list.
    cfglib_var probe;
    // The fifth item, z={x=1}, is announced as a structure.
    ASSERT_EQ(r.unpack_start(nullptr, 0, probe), PR_SUCCESS);
    EXPECT_EQ(probe.type, CPVT_STRUCT);
}

TEST(NamedEncoding, ProbeAtTheCloserEndsTheList) {
    std::string text = "l=[7],";
    cfg_old_packer r(nullptr, 0);
    r.set_separators(STD_CFGTEXT_SEPARATORS);
    r.set_buffer(text.data(), text.size());
    LIST* l = nullptr;
    // After the 7 the next probe meets the closing bracket. That has to count as the normal end of
    // the list and not as a failed element.
    ASSERT_TRUE(cfg_list_processor<int>::unpack(r, nullptr, 0, l));
    ASSERT_EQ(l->nObjectsCount, 1u);
    EXPECT_EQ(*static_cast<int32_t*>(l->pNodeHead->pObject), 7);
    // The elements are allocated along with the list, so the release needs the element description
    // to free both.
    cfg_list_release(l, cfg_int_element);
}

// Texts the reader must refuse rather than read as a shorter or empty value.
TEST(NamedEncoding, CutShortAndMalformedTextsFail) {
    // Most cases are a readable record with one defect, so a failure can be traced to that defect.
    // The cut texts matter most, since the fields before the cut are well formed.
    struct Case {
        const char* what;
        const char* text;
    } cases[] = {
        {"string without closing quote", "rec={DBID=1,name='Sal"},
        {"record without closer", "rec={DBID=1,name='S',state=1,skillLevels=NIL,userProperties=NIL"},
        {"list without closer", "rec={DBID=1,name='S',state=1,skillLevels=[{skillDBID=1,level=2}"},
        {"kv list without closer", "rec={DBID=1,name='S',state=1,skillLevels=NIL,userProperties=(a=1"},
        {"kv holding a structure", "rec={DBID=1,name='S',state=1,skillLevels=NIL,userProperties=(a={x=1})}"},
        {"kv holding a list", "rec={DBID=1,name='S',state=1,skillLevels=NIL,userProperties=(a=[1])}"},
        {"string where a number stands",
         "rec={DBID='1',name='S',state=1,skillLevels=NIL,userProperties=NIL}"},
        {"odd binary digits", "rec={DBID=1,name='S',state=1,skillLevels=NIL,userProperties=(b=\"abc\")}"},
        {"backslash at the end", "rec={DBID=1,name='S\\"},
        {"empty text", ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        cfg_old_packer r(nullptr, 0);
        r.set_separators(STD_CFGTEXT_SEPARATORS);
        r.set_buffer(text.data(), text.size());
        // Starts as null so that the release below has a defined pointer even if reading fails
        // before a record is created.
        Rec* rec = nullptr;
        EXPECT_FALSE(unpack_rec(r, rec)) << c.what;
        // A failed read may leave a partly filled record behind, which the caller still has to
        // free.
        free_rec(rec);
    }
}

TEST(NamedEncoding, WriterRefusesWhatWouldReadBackWrong) {
    // No table is set, so this writer uses the default separators, where byte 0x1F delimits
    // strings.
    cfg_old_packer w;
    // With the default table only the quote and the backslash are escaped:
    // the delimiter byte inside a value would end it early.
    EXPECT_FALSE(cfg_type_processor<char>::pack(w, "n", 1,
                                                "a\x1F"
                                                "b",
                                                false));
    // A key holding '=' would be read back cut at it.
    TKVList* l = TKVListCreate();
    // Written out, this pair would be "a=b=1", which reads back as key "a".
    TKVListAddInt(l, "a=b", 1);
    EXPECT_FALSE(cfg_type_processor<kv_list>::pack(w, "p", 161, l, false));
    TKVListFree(l);
}

} // namespace
