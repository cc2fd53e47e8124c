// The positional encoding: the worked example with both tables, absent and
// empty values, probes, the password rule, reading and the format set.
#include <gtest/gtest.h>

#include "cipher_key.h"
#include "pack_testing.h"

using namespace packtest;

namespace {

// The text of example_rec. S0 opens an item, the next separator gives its kind (S2 number, S3
// string, S4 list, S5 kv list, S7 structure) and S1 closes it. Record fields have no name, while
// kv pairs put their key between S0 and the kind, as in "S0 a S2 5 S1". The four S1 at the end
// close the pair k, the section sec, userProperties and the record.
const std::string kExample =
    "S0 S7 S0 S2 17 S1 S0 S3 Sales S1 S0 S2 1 S1 S0 S4 S0 S7 S0 S2 101 S1 S0 S2 5 S1 S1 S0 S7 S0 S2 102 S1 "
    "S0 S2 10 S1 S1 S1 S0 S5 S0 a S2 5 S1 S0 sec S5 S0 k S3 v S1 S1 S1 S1";

struct Table {
    const char* name;
    const char* table;
};

class PositionalTables : public ::testing::TestWithParam<Table> {};

// Writes the example record, compares it byte for byte with the expected text, then reads that
// text into a second record. The same steps run for each separator table, so the table must change
// nothing but the separator bytes.
TEST_P(PositionalTables, WorkedExampleWritesAndReadsBack) {
    const char* table = GetParam().table;
    Rec* r = example_rec();
    cfg_new_packer w;
    w.set_separators(table);
    ASSERT_TRUE(pack_rec(w, nullptr, 1, r));
    w.terminate();
    std::string want = tokens(kExample, table);
    ASSERT_EQ(w.str_size(), (int)want.size());
    // str_size() leaves out the terminating zero, as the check above shows. Taking one character
    // more than that proves that terminate() really wrote the zero.
    EXPECT_EQ(std::string(w.str(), want.size() + 1), want + '\0');

    std::string text = text_of(w);
    cfg_new_packer reader(nullptr, 0);
    reader.set_separators(table);
    reader.set_buffer(text.data(), text.size());
    Rec* back = nullptr;
    ASSERT_TRUE(unpack_rec(reader, back));
    EXPECT_EQ(back->DBID, 17u);
    EXPECT_STREQ(back->name, "Sales");
    ASSERT_EQ(back->skillLevels->nObjectsCount, 2u);
    // Comparing the text forms covers the nested section as well as the plain pair. These strings
    // are released with free, unlike the record's own memory, which goes through tfree and its
    // relatives.
    char* kv = TKVListToString(back->userProperties);
    char* orig = TKVListToString(r->userProperties);
    EXPECT_STREQ(kv, orig);
    free(kv);
    free(orig);
    free_rec(back);
    free_rec(r);
}

// The name becomes the suffix of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, PositionalTables,
                         ::testing::Values(Table{"printable", STD_CFGTEXT_SEPARATORS},
                                           Table{"default", STD_CFGLIBEX_SEPARATORS}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the bytes of S0 to S7. They are not consecutive: 0x1A is skipped between S2 (0x19) and S3
// (0x1B). The ninth position, S8, is not checked here.
TEST(PositionalEncoding, DefaultTableBytes) {
    EXPECT_EQ(tokens("S0 S1 S2 S3 S4 S5 S6 S7", STD_CFGLIBEX_SEPARATORS), "\x17\x18\x19\x1B\x1C\x1D\x1E\x1F");
}

// Takes a plain function pointer, so the lambdas in the cases cannot capture anything. The result
// is cut by str_size(), which is why no terminate() is needed. The return values of the pack calls
// are dropped; the tests using this judge the text alone.
std::string written(void (*write)(cfg_new_packer&)) {
    cfg_new_packer w;
    w.set_separators(STD_CFGTEXT_SEPARATORS);
    write(w);
    return std::string(w.str(), (size_t)w.str_size());
}

// In the printable table S0 is the double quote, S1 the comma, S2 '(', S3 ')', S4 '[', S5 ']' and
// S6 '{'. An absent string is therefore S0 S1, while an empty one keeps its kind as S0 S3 S1.
// Trailing blanks are cut, so a string of blanks becomes the empty form.
TEST(PositionalEncoding, AbsentAndEmptyForms) {
    struct Case {
        const char* what;
        void (*write)(cfg_new_packer&);
        const char* text;
    } cases[] = {
        {"NULL string",
         [](cfg_new_packer& w) { cfg_type_processor<char>::pack(w, "name", 89, nullptr, false); }, "\","},
        {"empty string", [](cfg_new_packer& w) { cfg_type_processor<char>::pack(w, "name", 89, "", false); },
         "\"),"},
        {"blanks only",
         [](cfg_new_packer& w) { cfg_type_processor<char>::pack(w, "name", 89, "   ", false); }, "\"),"},
        {"trailing blank cut, no escapes",
         [](cfg_new_packer& w) { cfg_type_processor<char>::pack(w, "name", 89, "It\\s ", false); },
         "\")It\\s,"},
        {"NULL and empty lists",
         [](cfg_new_packer& w) {
             // An empty list is written exactly like a NULL one, S0 S1, so the two items come out
             // as the same two characters twice. A reader cannot tell them apart afterwards.
             LIST* l = ListCreate();
             cfg_list_processor<unsigned long>::pack(w, "l", 86, l);
             cfg_list_processor<unsigned long>::pack(w, "l", 86, nullptr);
             ListDelete(l);
         },
         "\",\","},
        {"kv list of Unicode pairs only",
         [](cfg_new_packer& w) {
             // The Unicode pair is left out, but the list around it stays as an empty kv list, not
             // as an absent one. The name "p" appears in the text because the id is 0; the cases
             // above with a nonzero id write no name.
             TKVList* l = TKVListCreate();
             TKVListAddUnicode(l, "u", L"x");
             cfg_type_processor<kv_list>::pack(w, "p", 0, l, false);
             TKVListFree(l);
         },
         "\"p],"},
        {"unsigned list holding 4294967295",
         [](cfg_new_packer& w) {
             // Unsigned values are written as signed 32-bit numbers, so 4294967295 becomes -1. The
             // two commas at the end close the number and then the list.
             LIST* l = ListCreate();
             uint32_t* v = static_cast<uint32_t*>(tmalloc(4));
             *v = 4294967295u;
             ListAddTail(l, v);
             cfg_list_processor<unsigned long>::pack(w, "l", 86, l);
             cfg_list_release(l, cfg_ulong_element);
         },
         "\"[\"(-1,,"},
        {"binary pair",
         [](cfg_new_packer& w) {
             // Each byte becomes two lowercase hex digits: 01 and fe give "01fe". A value of
             // length 0 keeps its kind separator and has no digits, so the pair is still present.
             TKVList* l = TKVListCreate();
             TKVListAddBinary(l, "b", "\x01\xfe", 2);
             TKVListAddBinary(l, "e", "", 0);
             cfg_type_processor<kv_list>::pack(w, nullptr, 1, l, false);
             TKVListFree(l);
         },
         "\"]\"b{01fe,\"e{,,"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(written(c.write), c.text) << c.what;
}

TEST(PositionalEncoding, AbsentValuesReadBack) {
    // name NULL, then empty, then an absent and an empty list.
    std::string text = tokens("S0 S1 S0 S3 S1 S0 S1 S0 S1", STD_CFGLIBEX_SEPARATORS);
    cfg_new_packer r(nullptr, 0);
    r.set_buffer(text.data(), text.size());
    // The old value has to come from StringCreate, because unpack releases it when it replaces the
    // pointer.
    char* a = StringCreate("old");
    char* b = nullptr;
    ASSERT_TRUE(cfg_type_processor<char>::unpack(r, nullptr, 89, a, false));
    EXPECT_EQ(a, nullptr); // absent, and the old text released
    ASSERT_TRUE(cfg_type_processor<char>::unpack(r, nullptr, 89, b, false));
    EXPECT_STREQ(b, "");
    StringDelete(b);
    // The target starts as an existing empty list to show that an absent item turns it into NULL.
    // The second read starts from that NULL and leaves it so.
    LIST* l = ListCreate();
    ASSERT_TRUE(cfg_list_processor<unsigned long>::unpack(r, nullptr, 86, l));
    EXPECT_EQ(l, nullptr);
    ASSERT_TRUE(cfg_list_processor<unsigned long>::unpack(r, nullptr, 86, l));
    EXPECT_EQ(l, nullptr);
}

// A probe is unpack_start with a default cfglib_var, one that asks for no particular kind. It
// reports the kind and key of the next item but consumes nothing, so a caller can look first and
// then read the item with the matching processor.
TEST(PositionalEncoding, ProbeReportsAndDoesNotMove) {
    std::string text = tokens("S0 S5 S0 key S3 v S1 S1", STD_CFGLIBEX_SEPARATORS);
    cfg_new_packer r(nullptr, 0);
    r.set_buffer(text.data(), text.size());
    cfglib_var list(CPVT_KVLIST, nullptr);
    ASSERT_EQ(r.unpack_start(nullptr, 0, list), PR_SUCCESS);
    // For a reader, str_size() gives the position in the text, which makes it the measure of
    // whether a call consumed anything.
    int at = r.str_size();
    cfglib_var probe;
    ASSERT_EQ(r.unpack_start(nullptr, 0, probe), PR_SUCCESS);
    EXPECT_EQ(probe.type, CPVT_STRING);
    // strVal holds the key of the pair here, not its value; the value "v" comes from the real read
    // below.
    EXPECT_STREQ(probe.value.strVal, "key");
    EXPECT_EQ(r.str_size(), at);
    char* v = nullptr;
    ASSERT_TRUE(cfg_type_processor<char>::unpack(r, nullptr, 0, v, false));
    EXPECT_STREQ(v, "v");
    StringDelete(v);
    cfglib_var end;
    at = r.str_size();
    // At the closing S1 a probe succeeds with CPVT_UNKNOWN, which is how a loop over the pairs
    // learns that the list has ended. The S1 is left in place for unpack_end to consume.
    ASSERT_EQ(r.unpack_start(nullptr, 0, end), PR_SUCCESS);
    EXPECT_EQ(end.type, CPVT_UNKNOWN);
    EXPECT_EQ(r.str_size(), at);
    EXPECT_EQ(r.unpack_end(nullptr, 0, list), PR_SUCCESS);
}

// The number is stored modulo 2^32, so both "-1" and "4294967295" read as 4294967295, and
// "-2147483648" reads as 2147483648. A string item is accepted when its whole text is a number:
// "42" reads, "42a" does not. An absent item is a failure for a number, while for a string it
// reads as NULL.
TEST(PositionalEncoding, NumbersReadFromAnyItemKind) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"S0 S2 -1 S1", true, 4294967295u},
        {"S0 S2 -2147483648 S1", true, 2147483648u},
        {"S0 S3 42 S1", true, 42u},
        {"S0 S3 42a S1", false, 0},
        {"S0 S2 17", false, 0},
        {"S0 S1", false, 0},
        {"S0 S9 1 S1", false, 0},
        {"S2 1 S1", false, 0},
        {"S0 S2 4294967295 S1", true, 4294967295u},
    };
    for (const Case& c : cases) {
        // S9 is no separator position, so tokens() leaves it as letters: that case gives an item
        // with the text "S91" and no kind separator before its S1.
        std::string text = tokens(c.text, STD_CFGTEXT_SEPARATORS);
        cfg_new_packer r(nullptr, 0);
        r.set_separators(STD_CFGTEXT_SEPARATORS);
        r.set_buffer(text.data(), text.size());
        uint32_t v = 0, *pv = &v;
        EXPECT_EQ(cfg_type_processor<unsigned long>::unpack(r, nullptr, 34, pv, false), c.ok) << c.text;
        // The value is compared after a successful read alone; what a failed read leaves in `v` is
        // not fixed by this test.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(PositionalEncoding, CutShortAndMalformedRecordsFail) {
    const char* table = STD_CFGTEXT_SEPARATORS;
    // The cases from the fourth to the seventh supply DBID, an absent name, state and an absent
    // list in valid form, so that reading reaches the fifth field and the fault lies inside
    // userProperties.
    const char* cases[] = {
        "S0 S7 S0 S2 17 S1 S0 S3 Sales",                                      // string cut short
        "S0 S7 S0 S2 17 S1 S0 S3 Sales S1 S0 S2 1 S1 S0 S1 S0 S1",            // record without its S1
        "S0 S7 S0 S2 17 S1 S0 S3 Sales S1 S0 S2 1 S1 S0 S4 S0 S7 S0 S2 1 S1", // list cut short
        "S0 S7 S0 S2 1 S1 S0 S1 S0 S2 1 S1 S0 S1 S0 S5 S0 a S7 S1 S1 S1",     // structure inside a kv list
        "S0 S7 S0 S2 1 S1 S0 S1 S0 S2 1 S1 S0 S1 S0 S5 S0 a S4 S1 S1 S1",     // list inside a kv list
        "S0 S7 S0 S2 1 S1 S0 S1 S0 S2 1 S1 S0 S1 S0 S5 S0 a S3 S1 S1",        // kv list cut short
        "S0 S7 S0 S2 1 S1 S0 S1 S0 S2 1 S1 S0 S1 S0 S5 S0 b S6 abc S1 S1 S1", // odd binary digits
        "",
    };
    for (const char* c : cases) {
        std::string text = tokens(c, table);
        cfg_new_packer r(nullptr, 0);
        r.set_separators(table);
        r.set_buffer(text.data(), text.size());
        Rec* rec = nullptr;
        EXPECT_FALSE(unpack_rec(r, rec)) << c;
        // unpack_rec can leave a partly filled record behind when it fails, so it is freed here
        // although the read did not succeed. `rec` may also still be NULL, which free_rec accepts.
        free_rec(rec);
    }
}

// This encoding has no escapes, so an S1 inside a value or a key would end the item early for the
// reader. The writer must report failure instead of producing such text. The check depends on the
// table in use, hence the loop over both.
TEST(PositionalEncoding, WriterRefusesSeparatorsInValuesAndKeys) {
    for (const char* table : {STD_CFGTEXT_SEPARATORS, STD_CFGLIBEX_SEPARATORS}) {
        cfg_new_packer w;
        w.set_separators(table);
        std::string value = std::string("a") + table[1] + "b";
        EXPECT_FALSE(cfg_type_processor<char>::pack(w, nullptr, 89, value.c_str(), false));
        TKVList* l = TKVListCreate();
        TKVListAddInt(l, value.c_str(), 1);
        EXPECT_FALSE(cfg_type_processor<kv_list>::pack(w, nullptr, 161, l, false));
        TKVListFree(l);
    }
}

// The writer's one-call item is the start, property and end sequence every
// other packer runs: the same bytes and the same result for each kind.
TEST(PositionalEncoding, OneCallItemWritesWhatTheThreeCallsWrite) {
    char spaced[] = "a b ";
    // The literal is split because "\x18b" would be taken as one longer hex escape. Byte 0x18 is
    // S1 of the default table, which these packers use as no other table is set, so this text must
    // be refused both as a value and as a name.
    char separated[] = "a\x18" "b";
    char plain[] = "text";
    LIST* empty = ListCreate();
    struct Case {
        const char* what;
        const char* name;
        uint32_t id;
        cfglib_var value;
        bool encrypt;
    } cases[] = {
        {"int", nullptr, 7, cfglib_var::of_int(-5), false},
        {"long", "n", 0, cfglib_var::of_long(0), false},
        {"unsigned", nullptr, 3, cfglib_var::of_ulong(4294967295u), false},
        {"absent string", "s", 0, cfglib_var(CPVT_STRING, nullptr), false},
        {"string", nullptr, 9, cfglib_var(plain), false},
        {"trailing blank", "k", 0, cfglib_var(spaced), false},
        {"enciphered", "password", 0, cfglib_var(plain), true},
        {"separator in value", nullptr, 9, cfglib_var(separated), false},
        {"separator in name", separated, 0, cfglib_var::of_int(1), false},
        {"absent structure", nullptr, 4, cfglib_var(CPVT_STRUCT, nullptr), false},
        {"empty list", nullptr, 5, cfglib_var(empty), false},
    };
    for (const Case& c : cases) {
        cfg_new_packer one, three;
        one.set_protocol_id(400);
        three.set_protocol_id(400);
        pack_result_t r1 = one.pack_item(c.name, c.id, c.value, c.encrypt);
        // The qualified call skips the override in cfg_new_packer and runs the base version on the
        // same kind of object. Any difference between the two results therefore comes from the
        // one-call path.
        pack_result_t r3 = three.cfg_pack_interface::pack_item(c.name, c.id, c.value, c.encrypt);
        EXPECT_EQ(r1, r3) << c.what;
        // The texts are compared for the refused cases too, so whatever was written before a
        // failure must also be the same.
        EXPECT_EQ(std::string(one.str(), (size_t)one.str_size()), std::string(three.str(), (size_t)three.str_size()))
            << c.what;
    }
    // The case table holds this pointer, so the list can be deleted only after the loop.
    ListDelete(empty);
}

// The reader's one-call items give what the start, property and end
// sequence gives: the result, the value and the position after it.
TEST(PositionalEncoding, OneCallItemReadsWhatTheThreeCallsRead) {
    // Some texts go on after the first item, such as "S0 S2 -5 S1 S0". They show that a read stops
    // right behind the item's S1 and does not touch what follows. Others are cut short, carry a
    // key or hold another kind than the one asked for.
    struct Case {
        const char* text;
        cfglib_var_t kind;
        bool decrypt;
    } cases[] = {
        {"S0 S2 17 S1", CPVT_ULONG, false},
        {"S0 S2 -5 S1 S0", CPVT_INT, false},
        {"S0 S2 17", CPVT_INT, false},
        {"S0 S2 17 S3", CPVT_LONG, false},
        {"S0 S2", CPVT_INT, false},
        {"S0 n S2 5 S1", CPVT_INT, false},
        {"S0 S3 42 S1", CPVT_INT, false},
        {"S0 S1", CPVT_INT, false},
        {"S0 S3 Sales S1 S0", CPVT_STRING, false},
        {"S0 S3 S1", CPVT_STRING, false},
        {"S0 S1 S0 S2 1 S1", CPVT_STRING, false},
        {"S0 S3 Sales", CPVT_STRING, false},
        {"S0 S3 Sa S2 les S1", CPVT_STRING, false},
        {"S0 k S3 v S1", CPVT_STRING, false},
        {"S0 S2 7 S1", CPVT_STRING, false},
        {"S0", CPVT_STRING, false},
        {"S0 S3 Sales S1", CPVT_STRING, true},
        {"", CPVT_STRING, false},
    };
    for (const Case& c : cases) {
        // Each reader gets its own copy of the text, so neither can affect what the other one
        // sees.
        std::string a = tokens(c.text, STD_CFGTEXT_SEPARATORS), b = a;
        cfg_new_packer one(nullptr, 0), three(nullptr, 0);
        for (cfg_new_packer* r : {&one, &three}) {
            r->set_separators(STD_CFGTEXT_SEPARATORS);
            r->set_protocol_id(300); // no cipher: the text reads as it is
        }
        one.set_buffer(a.data(), a.size());
        three.set_buffer(b.data(), b.size());
        // The kind is set before the call because it tells the reader what is wanted; the kind
        // found afterwards is compared below.
        cfglib_var v1(c.kind, nullptr), v3(c.kind, nullptr);
        pack_result_t r1, r3;
        if (c.kind == CPVT_STRING) {
            r1 = one.unpack_text_item(nullptr, 9, v1, c.decrypt);
            r3 = three.cfg_pack_interface::unpack_text_item(nullptr, 9, v3, c.decrypt);
        } else {
            r1 = one.unpack_number_item(nullptr, 9, v1);
            r3 = three.cfg_pack_interface::unpack_number_item(nullptr, 9, v3);
        }
        EXPECT_EQ(r1, r3) << c.text;
        // Position and kind must agree after a failure as well, so a caller that goes on after a
        // bad item stands at the same place with either path.
        EXPECT_EQ(one.str_size(), three.str_size()) << c.text;
        EXPECT_EQ(v1.type, v3.type) << c.text;
        // The expectations above do not stop the test, so both results are checked again before
        // the values are used.
        if (r1 != PR_SUCCESS || r3 != PR_SUCCESS)
            continue;
        if (c.kind == CPVT_STRING) {
            // One side being NULL and the other empty would be a real difference, and a string
            // comparison must not be reached with just one NULL.
            ASSERT_EQ(v1.value.strVal == nullptr, v3.value.strVal == nullptr) << c.text;
            if (v1.value.strVal) {
                EXPECT_STREQ(v1.value.strVal, v3.value.strVal) << c.text;
            }
            StringDelete(v1.value.strVal);
            StringDelete(v3.value.strVal);
        } else {
            EXPECT_EQ(v1.value.ulVal, v3.value.ulVal) << c.text;
        }
    }
}

// The cipher text is upper-case hex, two digits for each byte, in blocks of 16 bytes with padding
// always added. One or 15 characters fit one block (32 digits), 16 characters already need a
// second (64), and so do 31. The key must be exactly "password" in lower case, the protocol at
// least 365, and an empty value stays in clear.
TEST(PositionalEncoding, PasswordPairsEncipheredAbove364Only) {
    struct Case {
        uint32_t protocol;
        const char* key;
        const char* value;
        size_t digits; // 0: written in clear
    } cases[] = {
        {365, "password", "a", 32},
        {365, "password", "fifteen chars!!", 32},
        {365, "password", "sixteen chars!!!", 64},
        {365, "password", "thirty-one characters long text", 64},
        {364, "password", "secret", 0},
        {365, "Password", "secret", 0},
        {365, "password", "", 0},
    };
    for (const Case& c : cases) {
        TKVList* l = TKVListCreate();
        TKVListAddString(l, c.key, c.value);
        cfg_new_packer w;
        w.set_separators(STD_CFGTEXT_SEPARATORS);
        w.set_protocol_id(c.protocol);
        ASSERT_TRUE(cfg_type_processor<kv_list>::pack(w, nullptr, 161, l, false)) << c.value;
        w.terminate();
        std::string text = w.str();
        // The expected start is the list's S0 S5, then the pair's S0, its key and S3. It is the
        // same whether the value is enciphered or not.
        std::string head = std::string("\"]\"") + c.key + ")";
        ASSERT_EQ(text.substr(0, head.size()), head);
        // The two characters taken off the end are the S1 of the pair and the S1 of the list,
        // leaving the bare value.
        std::string value = text.substr(head.size(), text.size() - head.size() - 2);
        if (c.digits) {
            EXPECT_EQ(value.size(), c.digits) << c.value;
            EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        } else {
            EXPECT_EQ(value, c.value);
        }
        // Read back at the same protocol: the clear text again.
        cfg_new_packer r(nullptr, 0);
        r.set_separators(STD_CFGTEXT_SEPARATORS);
        r.set_protocol_id(c.protocol);
        r.set_buffer(text.data(), text.size());
        TKVList* back = nullptr;
        ASSERT_TRUE(cfg_type_processor<kv_list>::unpack(r, nullptr, 161, back, false));
        EXPECT_STREQ(TKVListGetStringValue(back, c.key, nullptr), c.value);
        TKVListFree(back);
        TKVListFree(l);
    }
}

// The longest text accepted with the encrypt flag is 127 characters: 128 fails, and the same text
// one shorter passes. The second attempt uses a new packer, so the earlier failure cannot
// influence it.
TEST(PositionalEncoding, PasswordFieldOf128CharactersFails) {
    std::string pw(128, 'x');
    cfg_new_packer w;
    EXPECT_FALSE(cfg_type_processor<char>::pack(w, nullptr, 97, pw.c_str(), true));
    pw.pop_back();
    cfg_new_packer ok;
    EXPECT_TRUE(cfg_type_processor<char>::pack(ok, nullptr, 97, pw.c_str(), true));
}

TEST(PositionalEncoding, FormatSet) {
    cfg_new_packer p;
    p.set_separators(STD_CFGTEXT_SEPARATORS);
    // Each number is an item without a kind, S0 number S1. The repeated 3 is dropped and the order
    // of first appearance is kept, so 3, 1, 3, 20 is written back as 3, 1, 20.
    EXPECT_EQ(p.unpack_format("\"3,\"1,\"3,\"20,"), PR_SUCCESS);
    cfg_pack_stream out(16);
    EXPECT_EQ(p.pack_format(out), PR_SUCCESS);
    EXPECT_STREQ(out.str(), "\"3,\"1,\"20,");
    // A malformed text fails and keeps the numbers read before the fault.
    EXPECT_EQ(p.unpack_format("\"5,\"6"), PR_FAILURE);
    // Just the 5 is left: the 6 has no closing S1, and the three numbers from the earlier text are
    // gone, since reading replaces the set and does not add to it.
    EXPECT_EQ(p.get_format().count(), 1);
    EXPECT_EQ(p.unpack_format(nullptr), PR_SUCCESS);
    EXPECT_EQ(p.get_format().count(), 0);
    p.add_format_value(9);
    p.add_format_value(9);
    EXPECT_EQ(p.get_format().count(), 1);
}

} // namespace

namespace {

// One bad pair refuses the whole list, even when a valid pair follows it as in the first case. The
// target then stays NULL, so the caller never receives a partly read list.
TEST(PositionalEncoding, KvPairsWithoutKeyOrWithoutValueRefused) {
    struct Case {
        const char* text;
        bool ok;
        const char* pairs; // the list's text form when it read
    } cases[] = {
        {"S0 S5 S0 S3 v S1 S0 a S2 1 S1 S1", false, nullptr}, // a pair without a key
        {"S0 S5 S0 a S2 1 S1 S1", true, "(\"a\"=1)"},
        {"S0 S5 S0 a S1 S1", false, nullptr},      // a pair without a value
        {"S0 S5 S0 a S2 1 S1", false, nullptr},    // the list's end is missing
        {"S0 S5 S0 a S9 1 S1 S1", false, nullptr}, // no such kind
        {"S0 S1", true, nullptr},                  // absent: the target stays NULL
    };
    for (const Case& c : cases) {
        std::string text = tokens(c.text, STD_CFGTEXT_SEPARATORS);
        cfg_new_packer r(nullptr, 0);
        r.set_separators(STD_CFGTEXT_SEPARATORS);
        r.set_buffer(text.data(), text.size());
        TKVList* l = nullptr;
        EXPECT_EQ(cfg_type_processor<kv_list>::unpack(r, nullptr, 161, l, false), c.ok) << c.text;
        // `pairs` is NULL for failed reads and for the absent list alike. In both situations the
        // target must still be NULL, although the result differs.
        if (c.pairs) {
            char* s = TKVListToString(l);
            EXPECT_STREQ(s, c.pairs) << c.text;
            free(s);
        } else {
            EXPECT_EQ(l, nullptr) << c.text;
        }
        TKVListFree(l);
    }
}

// A target that already holds entries keeps them: reading a list with 9 into one with 1 gives two
// elements, with 9 at the tail. Callers that want just the new content must pass NULL or an empty
// target.
TEST(PositionalEncoding, ListsAndKvListsAppendToWhatTheTargetHolds) {
    std::string text = tokens("S0 S4 S0 S2 9 S1 S1 S0 S5 S0 b S2 2 S1 S1", STD_CFGTEXT_SEPARATORS);
    cfg_new_packer r(nullptr, 0);
    r.set_separators(STD_CFGTEXT_SEPARATORS);
    r.set_buffer(text.data(), text.size());
    LIST* l = ListCreate();
    auto* w = static_cast<uint32_t*>(tmalloc(4));
    *w = 1;
    ListAddTail(l, w);
    ASSERT_TRUE(cfg_list_processor<unsigned long>::unpack(r, nullptr, 86, l));
    ASSERT_EQ(l->nObjectsCount, 2u);
    EXPECT_EQ(*static_cast<uint32_t*>(l->pNodeTail->pObject), 9u);
    cfg_list_release(l, cfg_ulong_element);
    TKVList* kv = TKVListCreate();
    TKVListAddInt(kv, "a", 1);
    ASSERT_TRUE(cfg_type_processor<kv_list>::unpack(r, nullptr, 161, kv, false));
    char* s = TKVListToString(kv);
    EXPECT_STREQ(s, "(\"a\"=1,\"b\"=2)");
    free(s);
    // A list whose closer is wrong changes nothing in the target.
    std::string bad = tokens("S0 S5 S0 c S2 3 S1 S0 d S5 S0 e S2 4 S1 S4", STD_CFGTEXT_SEPARATORS);
    cfg_new_packer r2(nullptr, 0);
    r2.set_separators(STD_CFGTEXT_SEPARATORS);
    r2.set_buffer(bad.data(), bad.size());
    EXPECT_FALSE(cfg_type_processor<kv_list>::unpack(r2, nullptr, 161, kv, false));
    s = TKVListToString(kv);
    EXPECT_STREQ(s, "(\"a\"=1,\"b\"=2)");
    free(s);
    TKVListFree(kv);
}

} // namespace
