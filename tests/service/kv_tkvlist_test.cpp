// TKVList: pairs, lookups, cursor, copies and the big-endian packed form.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <map>
#include <string>
#include <vector>

#include "kestova/kvlist.h"
#include "kv_testing.h"

using kvtest::bytes;
using kvtest::hex;

namespace {

// Owns a list for the length of a test, so an ASSERT that returns early still frees it. The
// pointer may be null, because some tests hand it the result of a refused unpack, so TKVListFree
// has to accept null. A list passed to TKVListInsertList belongs to its parent from then on, so
// such lists stay plain pointers here; a guard would free them a second time.
struct ListPtr {
    TKVList* l;
    explicit ListPtr(TKVList* list = TKVListCreate()) : l(list) {}
    ~ListPtr() { TKVListFree(l); }
    operator TKVList*() const { return l; }
};

// The length has to come from n and not from the packed bytes, whose two-byte total cannot express
// more than 65,535. The block is malloc'd by TKVListPack and belongs to the caller.
std::string packed_hex(TKVList* l) {
    int n = 0;
    unsigned char* p = TKVListPack(l, &n);
    std::string s = hex(p, (size_t)n);
    free(p);
    return s;
}

// Builds the list that kExample spells out. The order of the calls matters, because pairs are
// packed in the order they were added. The caller owns the result, while the nested list passes to
// l on insertion.
TKVList* example() {
    TKVList* l = TKVListCreate();
    TKVListAddInt(l, "a", 1);
    TKVListAddString(l, "b", "xy");
    TKVList* nested = TKVListCreate();
    TKVListAddInt(nested, "a", 1);
    TKVListInsertList(l, "l", nested);
    TKVListAddUnicode(l, "u", L"hi");
    return l;
}

// The header holds the total, 00 34 = 52, and the pair count, 4. A pair is a type byte, a two-byte
// key length, the key, a two-byte value length and the value, so the Int a takes 1 + 2 + 1 + 2 + 4
// = 10 bytes. The pairs end at offsets 14, 22, 42 and 52, and the cut tests below depend on those
// numbers. Strings go without a NUL, and Unicode text takes two bytes a character.
const char* kExample = "00 34 00 04 01 00 01 61 00 04 00 00 00 01 00 00 01 62 00 02 78 79 03 00 01 6C 00 0E "
                       "00 0E 00 01 01 00 01 61 00 04 00 00 00 01 04 00 01 75 00 04 00 68 00 69";

TEST(KvTKVList, WorkedExamplePacksByteForByteAndReadsBack) {
    ListPtr l(example());
    EXPECT_EQ(TKVListPackedSize(l), 52);
    EXPECT_EQ(packed_hex(l), kExample);
    auto b = bytes(kExample);
    ListPtr back(TKVListUnpack(b.data(), (int)b.size()));
    ASSERT_NE(back.l, nullptr);
    EXPECT_EQ(TKVListGetIntValue(back, "a", nullptr), 1);
    EXPECT_STREQ(TKVListGetStringValue(back, "b", nullptr), "xy");
    // The nested list still belongs to back, so it gets no guard of its own.
    TKVList* nested = TKVListGetListValue(back, "l", nullptr);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(TKVListGetIntValue(nested, "a", nullptr), 1);
    EXPECT_EQ(std::wstring(TKVListGetUnicodeValue(back, "u", nullptr)), L"hi");
    // The length of a Unicode value counts packed bytes, not characters: "hi" gives 4.
    EXPECT_EQ(TKVListBinaryLength(TKVListGetPair(back, "u", nullptr)), 4);
    EXPECT_EQ(packed_hex(back), kExample);
    // unpack_kv_list is given no length and has to take it from the total in the first two bytes,
    // so it suits only lists whose size fits there.
    ListPtr viaTotal(unpack_kv_list(b.data()));
    ASSERT_NE(viaTotal.l, nullptr);
    EXPECT_EQ(packed_hex(viaTotal), kExample);
}

TEST(KvTKVList, EmptyListAndOnePairOfEachTypeRoundTrip) {
    ListPtr e;
    EXPECT_EQ(packed_hex(e), "00 04 00 00");
    ListPtr l;
    // The leading zero byte would end the value at once if it were handled as C text, so the
    // memcmp below shows that Binary goes by its length.
    unsigned char bin[3] = {0, 0xFF, 7};
    TKVListAddString(l, "s", "");
    TKVListAddInt(l, "i", -7);
    TKVListAddBinary(l, "b", bin, 3);
    TKVListAddBinary(l, "z", bin, 0);
    // TKVListAddList copies, unlike TKVListInsertList: e stays with its own guard and is freed
    // separately.
    TKVListAddList(l, "n", e);
    TKVListAddUnicode(l, "w", L"");
    int n;
    unsigned char* p = TKVListPack(l, &n);
    ListPtr back(TKVListUnpack(p, n));
    // Freeing the packed bytes before reading back makes the checks below depend on the list
    // holding its own copies.
    free(p);
    ASSERT_NE(back.l, nullptr);
    EXPECT_STREQ(TKVListGetStringValue(back, "s", nullptr), "");
    EXPECT_EQ(TKVListGetIntValue(back, "i", nullptr), -7);
    EXPECT_EQ(memcmp(TKVListGetBinaryValue(back, "b", nullptr), bin, 3), 0);
    EXPECT_EQ(TKVListBinaryLength(TKVListGetPair(back, "z", nullptr)), 0);
    // The result code tells an empty nested list that was found from a key that is not there.
    TKVResult r;
    EXPECT_NE(TKVListGetListValue(back, "n", &r), nullptr);
    EXPECT_EQ(r, KVResultSuccessful);
    EXPECT_EQ(TKVListType(TKVListGetPair(back, "w", nullptr)), KVTypeUnicode);
}

// A value of up to 65,535 bytes has a two-byte length. One byte more sets 0x80 in the type byte
// and widens the length to four bytes. The overhead of a pair therefore grows from 5 to 7 bytes:
// with the header and the one-byte key, the sizes are 65,545 and 65,548.
TEST(KvTKVList, ValueLengthBoundaryAt65536) {
    struct Case {
        int len;
        int type_byte;
        int size;
    } cases[] = {{65535, 0x00, 4 + 5 + 1 + 65535}, {65536, 0x80, 4 + 7 + 1 + 65536}};
    for (const Case& c : cases) {
        ListPtr l;
        std::string v((size_t)c.len, 'v');
        TKVListAddString(l, "k", v.c_str());
        EXPECT_EQ(TKVListPackedSize(l), c.size);
        int n;
        unsigned char* p = TKVListPack(l, &n);
        ASSERT_EQ(n, c.size);
        // A total that does not fit in two bytes is written as 0, so a reader must be told the
        // length by other means.
        EXPECT_EQ(p[0] << 8 | p[1], 0) << "the list is over 65,535 bytes";
        EXPECT_EQ(p[4], c.type_byte);
        // The value length starts at offset 8, after the 4-byte header, the type byte, the
        // two-byte key length and the one-byte key. 65,536 reads 00 01 00 00 there, and 65,535
        // reads FF FF.
        if (c.type_byte)
            EXPECT_EQ(hex(p + 8, 4), "00 01 00 00");
        else
            EXPECT_EQ(hex(p + 8, 2), "FF FF");
        // The calls that pass no length refuse such a list in both directions, since its size
        // cannot be told from the bytes. TKVListPack and TKVListUnpack carry the length separately
        // and still work.
        EXPECT_EQ(pack_kv_list(l), nullptr);
        EXPECT_EQ(unpack_kv_list(p), nullptr);
        ListPtr back(TKVListUnpack(p, n));
        ASSERT_NE(back.l, nullptr);
        EXPECT_EQ(strlen(TKVListGetStringValue(back, "k", nullptr)), (size_t)c.len);
        free(p);
    }
}

// The packing buffer grows as it fills: lists whose packed size falls short
// of, on and far past its first size give the same bytes as packing into a
// buffer made to measure, and read back whole.
TEST(KvTKVList, PackGrowsItsBufferPairByPair) {
    // With these keys and values, 60, 61 and 62 pairs pack to 804, 816 and 831 bytes. Strings and
    // Ints alternate so that the steps differ in size: key-60 adds 12 bytes and key-61 adds 15.
    for (int pairs : {0, 1, 60, 61, 62, 500, 5000}) {
        ListPtr l;
        for (int k = 0; k < pairs; k++) {
            std::string key = "key-" + std::to_string(k);
            if (k % 2)
                TKVListAddInt(l, key.c_str(), k);
            else
                TKVListAddString(l, key.c_str(), "v");
        }
        int size = TKVListPackedSize(l);
        // Starting from -1 makes sure that the count compared below was written by the call, also
        // for the empty list.
        int n = -1;
        unsigned char* p = TKVListPack(l, &n);
        ASSERT_EQ(n, size) << pairs;
        std::vector<unsigned char> exact((size_t)size);
        // Packing into a vector of exactly the computed size checks TKVListPackedSize as well,
        // because one byte too few would be refused with 0.
        ASSERT_EQ(pack_kv_list_to_buf(l, exact.data(), size), size) << pairs;
        EXPECT_EQ(memcmp(p, exact.data(), (size_t)size), 0) << pairs;
        ListPtr back(TKVListUnpack(p, n));
        free(p);
        ASSERT_NE(back.l, nullptr);
        int count = 0;
        TKVListInitScanLoop(back);
        while (TKVListNextPair(back))
            count++;
        EXPECT_EQ(count, pairs);
        if (pairs > 0) {
            // The tail is read straight from the record, to show that unpacking keeps it on the
            // last pair. With 61 pairs the last is key-60, a String, and with 62 it is key-61, an
            // Int.
            EXPECT_EQ(std::string(back.l->tail->key), "key-" + std::to_string(pairs - 1));
            EXPECT_EQ(back.l->tail->type, (pairs - 1) % 2 ? KVTypeInt : KVTypeString);
        }
    }
}

TEST(KvTKVList, NestedListOver65535BytesTakesTheLongLength) {
    ListPtr l;
    TKVList* n = TKVListCreate();
    std::string big(70000, 'b');
    TKVListAddString(n, "s", big.c_str());
    TKVListAddInt(l, "first", 1);
    // Ownership of n moves to l here, so n must be filled before and not freed afterwards.
    TKVListInsertList(l, "n", n);
    TKVListAddUnicode(l, "u", L"z");
    int size = TKVListPackedSize(l);
    int len;
    unsigned char* p = TKVListPack(l, &len);
    ASSERT_EQ(len, size);
    // The Int pair is 1 + 2 + 5 + 2 + 4 = 14 bytes, as "first" has five letters. In the pair after
    // it, 0x83 is the List type 3 with the long-length bit, and the four length bytes start at
    // index 4, past the type, key length and one-letter key.
    const unsigned char* pair = p + 4 + 14; // after the header and the Int pair
    EXPECT_EQ(pair[0], 0x83);
    // The nested list counts its own header and pair overhead: 4 + 7 + 1 + 70000 = 70,012.
    EXPECT_EQ((pair[4] << 24 | pair[5] << 16 | pair[6] << 8 | pair[7]), 4 + 7 + 1 + 70000);
    // pack_list takes no buffer size, so the block must hold at least TKVListPackedSize bytes
    // before the call.
    unsigned char* again = static_cast<unsigned char*>(malloc((size_t)size));
    EXPECT_EQ(pack_list(l, again), size);
    EXPECT_EQ(memcmp(p, again, (size_t)size), 0) << "both writers give the same bytes";
    ListPtr back(TKVListUnpack(p, len));
    ASSERT_NE(back.l, nullptr);
    EXPECT_EQ(strlen(TKVListGetStringValue(TKVListGetListValue(back, "n", nullptr), "s", nullptr)), 70000u);
    EXPECT_EQ(std::wstring(TKVListGetUnicodeValue(back, "u", nullptr)), L"z");
    free(p);
    free(again);
}

TEST(KvTKVList, EndsBetweenPairsReadWellCutsInsideAPairAreRefused) {
    kvtest::PrintCapture quiet;
    auto good = bytes(kExample);
    // Cut between pairs, the bytes read well up to there; cut inside a pair they do not.
    const std::map<size_t, int> between = {{4, 0}, {14, 1}, {22, 2}, {42, 3}};
    for (size_t cut = 0; cut < good.size(); cut++) {
        // The total in the header still says 52 at each cut, so the reader has to go by the length
        // it is passed and let the total differ.
        ListPtr got(TKVListUnpack(good.data(), (int)cut));
        auto it = between.find(cut);
        if (it == between.end()) {
            EXPECT_EQ(got.l, nullptr) << "cut at " << cut;
            continue;
        }
        ASSERT_NE(got.l, nullptr) << "cut at " << cut;
        int n = 0;
        for (TKVPair* p = got.l->list; p; p = p->kv_next)
            n++;
        EXPECT_EQ(n, it->second) << "cut at " << cut;
    }
    struct Case {
        const char* name;
        const char* hex;
    } cases[] = {
        {"value past the end", "00 0C 00 01 00 00 01 61 00 09 78 79"},
        {"4-byte length past the end", "00 0C 00 01 80 00 01 61 7F FF FF FF 78 79"},
        {"key past the end", "00 08 00 01 00 00 09 61"},
        {"Int of 2 bytes", "00 0B 00 01 01 00 01 61 00 02 00 01"},
        {"odd Unicode bytes", "00 0B 00 01 04 00 01 61 00 01 00"},
    };
    for (const Case& c : cases) {
        auto b = bytes(c.hex);
        EXPECT_EQ(TKVListUnpack(b.data(), (int)b.size()), nullptr) << c.name;
    }
    EXPECT_NE(quiet.text().find("malformed"), std::string::npos);
    // The count promises 2 pairs, but the bytes end cleanly after one. TKVListUnpack takes the
    // count as no more than a hint and keeps what it read.
    auto short_count = bytes("00 0C 00 02 00 00 01 61 00 01 78");
    ListPtr one(TKVListUnpack(short_count.data(), (int)short_count.size()));
    ASSERT_NE(one.l, nullptr) << "fewer pairs than the count";
    EXPECT_STREQ(TKVListGetStringValue(one, "a", nullptr), "x");
    EXPECT_EQ(one.l->list, one.l->tail);
    auto header_only = bytes("00 04 00 03");
    ListPtr none(TKVListUnpack(header_only.data(), 4));
    ASSERT_NE(none.l, nullptr) << "a header alone";
    EXPECT_EQ(none.l->list, nullptr);
    // Type 9 is unknown, but its length fields can still be followed, so the reader steps over
    // that pair and goes on to b.
    auto unknown = bytes("00 0C 00 02 09 00 01 61 00 00 00 00 01 62 00 01 78");
    ListPtr skipped(TKVListUnpack(unknown.data(), (int)unknown.size()));
    ASSERT_NE(skipped.l, nullptr);
    EXPECT_STREQ(TKVListGetStringValue(skipped, "b", nullptr), "x");
}

// The same bytes through every reader of the packed form: TKVList, the
// XKVList TKVList form (which wants exactly its count) and the printer walk.
TEST(KvTKVList, EveryReaderOfThePackedFormAgrees) {
    // The expected columns differ on purpose. Bytes that end between pairs satisfy TKVListUnpack
    // and the printer, but not the XKVList reader, which wants all 4 counted pairs. An unknown
    // type is skipped by the first two and refused by the third.
    struct Case {
        const char* name;
        std::vector<unsigned char> b;
        int tkv_pairs; // -1: refused
        int xkv_pairs;
        int print_rc;
        int print_lines;
    };
    auto good = bytes(kExample);
    std::vector<unsigned char> at22(good.begin(), good.begin() + 22);
    // Offset 25 lies three bytes into the nested pair that starts at 22. The printer writes while
    // it walks, so the lines of a and b are already out when it reports the malformed pair,
    // whereas TKVListUnpack returns nothing.
    std::vector<unsigned char> at25(good.begin(), good.begin() + 25);
    const Case cases[] = {
        {"whole", good, 4, 4, 0, 3},
        {"ends between pairs", at22, 2, -1, 0, 2},
        {"cut inside a pair", at25, -1, -1, KVLIST_FILTER_MALFORMED, 2},
        {"Int of 2 bytes", bytes("00 0B 00 01 01 00 01 61 00 02 00 01"), -1, -1, KVLIST_FILTER_MALFORMED, 0},
        {"odd Unicode", bytes("00 0B 00 01 04 00 01 61 00 01 00"), -1, -1, KVLIST_FILTER_MALFORMED, 0},
        {"unknown type", bytes("00 11 00 02 09 00 01 61 00 00 00 00 01 62 00 01 78"), 1, -1, 0, 1},
    };
    kvtest::PrintCapture quiet;
    for (const Case& c : cases) {
        ListPtr t(TKVListUnpack(c.b.data(), (int)c.b.size()));
        int tn = -1;
        if (t.l) {
            tn = 0;
            for (TKVPair* p = t.l->list; p; p = p->kv_next)
                tn++;
        }
        EXPECT_EQ(tn, c.tkv_pairs) << c.name;
        // XKVListFromBuffer does not parse yet. The pair count forces the read, and -1 is how
        // malformed bytes show up.
        XKVList* x = XKVListFromBuffer(c.b.data(), (int)c.b.size(), XKVL_FMT_TKVLIST);
        EXPECT_EQ(XKVListGetNumOfPairs(x), c.xkv_pairs) << c.name;
        XKVListFree(x);
        std::string out;
        EXPECT_EQ(TKVListPrint2Packed(&out, kvtest::append_proc, c.b.data(), (int)c.b.size()), c.print_rc)
            << c.name;
        int lines = 0;
        for (char ch : out)
            lines += ch == '\n';
        EXPECT_EQ(lines, c.print_lines) << c.name << ": " << out;
    }
}

// `levels` lists, each the only pair "n" of the one before, packed by hand:
// no packer writes nesting deeper than the readers take.
std::vector<unsigned char> nested_packed(int levels) {
    std::vector<unsigned char> b = {0x00, 0x04, 0x00, 0x00};
    for (int i = 1; i < levels; i++) {
        size_t n = b.size();
        size_t total = 4 + 1 + 2 + 1 + 2 + n;
        std::vector<unsigned char> outer = {
            (unsigned char)(total >> 8), (unsigned char)total, 0x00, 0x01, 0x03, 0x00, 0x01, 'n',
            (unsigned char)(n >> 8),     (unsigned char)n};
        outer.insert(outer.end(), b.begin(), b.end());
        b = outer;
    }
    return b;
}

// The outer lists must survive: TKVListUnpack still returns a list, and the levels beyond the
// bound are dropped from it. The compact XKVList reader, by contrast, refuses the whole input.
TEST(KvTKVList, NestingDeeperThanTheBoundIsLeftOut) {
    std::vector<unsigned char> p = nested_packed(41);
    kvtest::PrintCapture quiet;
    ListPtr back(TKVListUnpack(p.data(), (int)p.size()));
    ASSERT_NE(back.l, nullptr);
    int depth = 0;
    // Each step asks for the nested n, and the loop ends at the first list without one, so depth
    // counts the lists below the outermost.
    for (TKVList* l = back; (l = TKVListGetListValue(l, "n", nullptr)) != nullptr;)
        depth++;
    EXPECT_LE(depth, 32);
}

TEST(KvTKVList, RepeatedKeysLookupsAndDelete) {
    ListPtr l;
    EXPECT_EQ(TKVListAddInt(l, "a", 1), KVResultSuccessful);
    EXPECT_EQ(TKVListAddInt(l, "a", 2), KVResultSuccessful);
    EXPECT_EQ(TKVListAddString(l, "k", "v"), KVResultSuccessful);
    // Repeated keys are kept, and a plain lookup gives the first pair added.
    EXPECT_EQ(TKVListIntValue(TKVListGetPair(l, "a", nullptr)), 1);
    ListPtr mixed;
    TKVListAddInt(mixed, "x", 5);
    TKVListAddString(mixed, "x", "later");
    // A typed lookup passes over pairs of other types, so the Int x in front does not hide the
    // String x.
    EXPECT_STREQ(TKVListGetStringValue(mixed, "x", nullptr), "later");
    TKVListAddString(mixed, "Log_Filter", "on");
    // The IC lookup ignores case and also takes an underscore and a hyphen as equal;
    // TKVListGetPair needs the exact key.
    EXPECT_NE(TKVListGetPairIC(mixed, "log-filter", nullptr), nullptr);
    EXPECT_EQ(TKVListGetPair(mixed, "log-filter", nullptr), nullptr);
    TKVResult r;
    EXPECT_EQ(TKVListGetPair(nullptr, "a", &r), nullptr);
    EXPECT_EQ(r, KVResultError);
    // 0 is also a valid Int value, so r is what tells a key that was not found.
    EXPECT_EQ(TKVListGetIntValue(l, "none", &r), 0);
    EXPECT_EQ(r, KVResultNotFound);
    // One delete removes both pairs with key a, which is why the second finds none. Head and tail
    // must then both name the one pair left.
    EXPECT_EQ(TKVListDeletePair(l, "a"), KVResultSuccessful);
    EXPECT_EQ(TKVListDeletePair(l, "a"), KVResultNotFound);
    EXPECT_EQ(TKVListGetPair(l, "k", nullptr), l.l->list);
    EXPECT_EQ(l.l->list, l.l->tail);
}

TEST(KvTKVList, AddRefusals) {
    ListPtr l;
    int x = 0;
    EXPECT_EQ(TKVListAddString(l, "", "v"), KVResultError);
    EXPECT_EQ(TKVListAddString(l, "k", nullptr), KVResultError);
    EXPECT_EQ(TKVListAddString(nullptr, "k", "v"), KVResultError);
    EXPECT_EQ(TKVListAddBinary(l, "k", &x, -1), KVResultError);
    EXPECT_EQ(TKVListAddList(l, "k", nullptr), KVResultError);
    EXPECT_EQ(add_kv_pair_to_kv_list(l, "k", (TKVType)5, "v", 1), -1);
    EXPECT_EQ(add_kv_pair_to_kv_list(l, "k", KVTypeList, nullptr, 0), -1);
    // Key lengths are packed in two bytes, so a key of 65,536 characters has no packed form and is
    // refused when it is added.
    std::string longKey(65536, 'k');
    EXPECT_EQ(TKVListAddInt(l, longKey.c_str(), 1), KVResultError);
    {
        kvtest::PrintCapture cap;
        // 0x1F600 does not fit the two bytes a character has in the packed form.
        const wchar_t wide[] = {L'h', (wchar_t)0x1F600, 0};
        EXPECT_EQ(TKVListAddUnicode(l, "w", wide), KVResultError);
    }
    // None of the refused calls may leave a pair behind, not even a partly built one.
    EXPECT_EQ(l.l->list, nullptr);
    EXPECT_EQ(TKVListAddString(l, "k", ""), KVResultSuccessful);
    EXPECT_EQ(TKVListBinaryLength(l.l->list), 0);
    // For an Int, this call takes the value itself in the pointer argument and pays no heed to the
    // length.
    EXPECT_EQ(add_kv_pair_to_kv_list(l, "i", KVTypeInt, (const void*)(intptr_t)-9, 0), 0);
    EXPECT_EQ(TKVListGetIntValue(l, "i", nullptr), -9);
}

TEST(KvTKVList, RemovingThePairUnderTheCursorMovesTheScanOn) {
    ListPtr l;
    for (const char* k : {"a", "b", "c", "d"})
        TKVListAddInt(l, k, 1);
    TKVListInitScanLoop(l);
    EXPECT_STREQ(TKVListKey(TKVListNextPair(l)), "a");
    // The cursor now rests on b: deleting, extracting or unlinking it must not strand the scan.
    TKVListDeletePair(l, "b");
    EXPECT_STREQ(TKVListKey(TKVListNextPair(l)), "c");
    // TKVListExtract hands the pair to the caller, who frees it. The cursor rested on d, the last
    // pair, so the scan has nothing left, and the tail must move back to c.
    TKVPair* d = TKVListExtract(l, "d");
    ASSERT_NE(d, nullptr);
    TKVListFreePair(d);
    EXPECT_EQ(TKVListNextPair(l), nullptr);
    EXPECT_EQ(TKVListExtract(l, "d"), nullptr);
    EXPECT_EQ(l.l->tail, TKVListGetPair(l, "c", nullptr));
}

TEST(KvTKVList, CopiesMergesAndUpdates) {
    ListPtr a(example());
    ListPtr copy(TKVListDup(a));
    EXPECT_EQ(packed_hex(copy), kExample);
    // A copy of a list copies its nested lists too; sharing them would free them twice.
    EXPECT_NE(TKVListGetListValue(copy, "l", nullptr), TKVListGetListValue(a, "l", nullptr));
    ListPtr base;
    TKVListAddInt(base, "a", 1);
    TKVListAddInt(base, "a", 2);
    TKVListAddInt(base, "keep", 3);
    ListPtr delta;
    TKVListAddString(delta, "a", "new");
    // An update removes the pairs that have the key, whatever their type, before the new one
    // counts: both Ints a give way to one String. A merge only appends.
    update_kv_list(base, delta);
    EXPECT_EQ(TKVListGetPair(base, "a", nullptr)->type, KVTypeString);
    EXPECT_EQ(TKVListGetIntValue(base, "keep", nullptr), 3);
    // Source and target may be the same list. Neither call may then lose the pairs it is reading
    // or run on over the ones it adds.
    update_kv_list(base, base);
    merge_kv_list(base, base);
    EXPECT_STREQ(TKVListGetStringValue(base, "a", nullptr), "new");
    merge_kv_list(base, delta);
    TKVListDeletePair(base, "a");
    EXPECT_EQ(TKVListGetPair(base, "a", nullptr), nullptr);

    unsigned char* p1 = pack_kv_list(a);
    unsigned char* p2 = pack_kv_list(delta);
    unsigned char* merged = kv_merge_packed_data(p1, p2);
    ListPtr m(unpack_kv_list(merged));
    EXPECT_STREQ(TKVListGetStringValue(m, "a", nullptr), "new") << "the String a comes after the Int a";
    EXPECT_EQ(TKVListGetIntValue(m, "a", nullptr), 1);
    unsigned char* updated = kv_update_packed_data(p1, p2);
    ListPtr u(unpack_kv_list(updated));
    EXPECT_EQ(TKVListGetPair(u, "a", nullptr)->type, KVTypeString);
    // The total of 2 is below the 4-byte header, so these bytes are no list. As the second
    // argument they leave a plain copy of the first; as the first they give null.
    unsigned char bad[4] = {0, 2, 0, 0};
    unsigned char* same = kv_merge_packed_data(p1, bad);
    EXPECT_EQ(memcmp(same, p1, 52), 0);
    EXPECT_EQ(kv_merge_packed_data(bad, p1), nullptr);
    unsigned char* dup = kv_dup_packed_data(p1);
    EXPECT_EQ(memcmp(dup, p1, 52), 0);
    unsigned char buf[60];
    // 51 is one byte short of the 52 needed and gives 0. A larger buffer is fine, and the return
    // value is the number of bytes written.
    EXPECT_EQ(pack_kv_list_to_buf(a, buf, 51), 0);
    EXPECT_EQ(pack_kv_list_to_buf(a, buf, 60), 52);
    for (unsigned char* p : {p1, p2, merged, updated, same, dup})
        free(p);
}

} // namespace

// A caller may write into the key a pair hands out: what is packed, copied or
// found afterwards is the key as it now reads, however long it was made.
TEST(KvTKVList, KeysWrittenInPlaceAreTheKeysPackedAndCopied) {
    // Both ways a pair can come about are tried, since a length remembered when the key was stored
    // would be out of date after the writes below.
    for (bool unpacked : {false, true}) {
        ListPtr made;
        TKVListAddInt(made, "abcdefghijklmnopqrst", 1); // longer than a word
        TKVListAddString(made, "abcdef", "v");           // shorter than a word
        TKVListAddInt(made, "key", 3);
        ListPtr read(nullptr);
        TKVList* l = made;
        if (unpacked) {
            int n = 0;
            unsigned char* p = TKVListPack(made, &n);
            read.l = TKVListUnpack(p, n);
            free(p);
            ASSERT_NE(read.l, nullptr);
            l = read;
        }
        // The three pointers are taken before any write, because lookups compare the current text
        // and the old names stop matching once it changes.
        char* k1 = TKVListKey(TKVListGetPair(l, "abcdefghijklmnopqrst", nullptr));
        char* k2 = TKVListKey(TKVListGetPair(l, "abcdef", nullptr));
        char* k3 = TKVListKey(TKVListGetPair(l, "key", nullptr));
        k1[9] = 0;   // shortened in the first word
        k1[0] = 'A'; // and changed
        k2[5] = 0;   // shortened in its last byte
        k3[1] = 'E'; // same length, other text
        ListPtr expect;
        TKVListAddInt(expect, "Abcdefghi", 1);
        TKVListAddString(expect, "abcde", "v");
        TKVListAddInt(expect, "kEy", 3);
        EXPECT_EQ(TKVListPackedSize(l), TKVListPackedSize(expect)) << unpacked;
        EXPECT_EQ(packed_hex(l), packed_hex(expect)) << unpacked;
        ListPtr copy(TKVListDup(l));
        EXPECT_EQ(packed_hex(copy), packed_hex(expect)) << unpacked;
        EXPECT_NE(TKVListGetPair(l, "abcde", nullptr), nullptr);
    }
}

// Pairs read from packed bytes keep the ownership of pairs added one by one:
// extracted or unlinked, they outlive their list and are freed on their own,
// nested ones included, whatever the size of their values.
TEST(KvTKVList, PairsReadFromBytesOutliveTheirList) {
    ListPtr src;
    std::string big(70000, 'B'); // too large to share a block with others
    for (int i = 0; i < 300; i++)
        TKVListAddString(src, ("key-" + std::to_string(i)).c_str(), ("value " + std::to_string(i)).c_str());
    TKVListAddBinary(src, "big", big.data(), (int)big.size());
    TKVListAddString(src, "bigtext", big.c_str());
    TKVList* nested = TKVListCreate();
    TKVListAddInt(nested, "inner", 42);
    TKVListAddUnicode(nested, "wide", L"hi");
    TKVListInsertList(src, "nested", nested);
    int n = 0;
    unsigned char* p = TKVListPack(src, &n);
    TKVList* l = TKVListUnpack(p, n);
    free(p);
    ASSERT_NE(l, nullptr);
    TKVPair* first = TKVListExtract(l, "key-0");
    TKVPair* last = TKVListExtract(l, "key-299");
    TKVPair* bigp = TKVListExtract(l, "big");
    TKVPair* bigtext = TKVListExtract(l, "bigtext");
    TKVPair* nest = TKVListExtract(l, "nested");
    TKVList* inner = TKVListListValue(nest);
    TKVPair* innerp = TKVListGetPair(inner, "inner", nullptr);
    // Unlinking takes the pair out of the nested list without freeing it, so the test has to free
    // innerp itself, and freeing nest must not touch it.
    TKVListUnlinkPair(inner, innerp);
    ASSERT_TRUE(first && last && bigp && bigtext && nest && innerp);
    EXPECT_EQ(TKVListFree(l), 1);
    EXPECT_STREQ(TKVListStringValue(first), "value 0");
    EXPECT_STREQ(TKVListKey(last), "key-299");
    EXPECT_EQ(TKVListBinaryLength(bigp), (int)big.size());
    EXPECT_EQ(memcmp(TKVListBinaryValue(bigp), big.data(), big.size()), 0);
    EXPECT_EQ(TKVListStringValue(bigtext), big);
    EXPECT_EQ(TKVListIntValue(innerp), 42);
    EXPECT_EQ(wcscmp(TKVListGetUnicodeValue(inner, "wide", nullptr), L"hi"), 0);
    // The order is mixed on purpose: nest goes, with its nested list, before innerp that once lay
    // in it, and pairs read at the start and the end are freed in turn. A pair must not depend on
    // another one still being there.
    for (TKVPair* q : {first, nest, innerp, last, bigp, bigtext})
        EXPECT_EQ(TKVListFreePair(q), 1);
}
