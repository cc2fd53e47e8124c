// The key-value printers: the visitor over both forms and the exact lines of
// TKVListPrint2 and TKVListPrint.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kestova/kvlist.h"
#include "kv_testing.h"
#include "service/kv/KVListProcessor.h"

namespace {

// Builds small lists, prints them and compares the result with whole expected texts, so a changed
// tab, space or quote fails here. TKVListPrint2 writes through the append_proc callback into a
// string, while TKVListPrint goes to the process-wide print hook, which print1 captures. Tests of
// masks and tags hold a Rules object while they print, since both printers obey the filter it
// installs. The last test feeds hand-made packed bytes and a small visitor to the walk, to pin its
// error codes and how a callback stops it.
std::string print2(TKVList* l) {
    std::string out;
    EXPECT_EQ(TKVListPrint2(&out, kvtest::append_proc, l), 0);
    return out;
}

std::string print2packed(TKVList* l) {
    int n;
    // TKVListPack stores the packed length in n and hands over a buffer that the caller releases
    // with free.
    unsigned char* p = TKVListPack(l, &n);
    std::string out;
    EXPECT_EQ(TKVListPrint2Packed(&out, kvtest::append_proc, p, n), 0);
    free(p);
    return out;
}

std::string print1(TKVList* l, const char* header = nullptr) {
    // PrintCapture replaces the one global hook and its destructor leaves a silent one behind, so
    // calling this while an outer capture lives would stop the outer one from collecting.
    kvtest::PrintCapture cap;
    EXPECT_EQ(TKVListPrint(nullptr, l, header), 0);
    return cap.text();
}

// Installs a process-wide filter from rule pairs for one test.
struct Rules {
    explicit Rules(std::initializer_list<std::pair<const char*, const char*>> rules) {
        TKVList* data = TKVListCreate();
        for (auto& r : rules)
            TKVListAddString(data, r.first, r.second);
        // Swallows anything printed while the filter is installed; it is gone when the constructor
        // ends, before print1 sets up its own capture.
        kvtest::PrintCapture quiet;
        EXPECT_EQ(TKVListSetPrintFilter(nullptr, data), 0);
        // The rule list is freed before the first print, so the installed filter must not depend
        // on its memory.
        TKVListFree(data);
    }
    // The filter is process-wide: left in place, it would mask the output of later tests too.
    ~Rules() { TKVListSetPrintFilter(nullptr, nullptr); }
};

TEST(KvPrint, NestedListsLineUpUnderTheirFirstPair) {
    TKVList* l = TKVListCreate();
    TKVListAddInt(l, "a", 1);
    TKVList* n = TKVListCreate();
    TKVListAddString(n, "b", "x");
    TKVListAddString(n, "c", "y");
    // From here n belongs to l and is released with it, so the test frees l alone.
    TKVListInsertList(l, "l", n);
    TKVListInsertList(l, "e", TKVListCreate());
    // Later pairs of a nested list are padded by the width of its prefix: the quoted key, "(list)"
    // and a space take 3 + 6 + 1 = 10 columns.
    const char* expected = "\t\t'a'\t1\n"
                           "\t\t'l'(list) 'b'\t'x'\n"
                           "\t\t          'c'\t'y'\n"
                           "\t\t'e'(list) \n";
    EXPECT_EQ(print2(l), expected);
    EXPECT_EQ(print2packed(l), expected) << "both forms print the same";
    // The size is that of the packed nested list: a 4-byte header and two pairs of 1 type byte, 2
    // + 1 bytes of key and 2 + 1 of value, so 4 + 2 * 7 = 18. An empty list is the header alone.
    EXPECT_EQ(print1(l, "hdr"), "hdr\n"
                                "  key a [Integer] value: 1\n"
                                "  key l [List] value: (size=18)\n"
                                "    key b [String] value: \"x\"\n"
                                "    key c [String] value: \"y\"\n"
                                "  key e [List] value: (size=4)\n");
    TKVListFree(l);
}

TEST(KvPrint, BinaryValues) {
    TKVList* l = TKVListCreate();
    unsigned char b[20];
    for (int i = 0; i < 20; i++)
        b[i] = (unsigned char)(i + 1);
    TKVListAddBinary(l, "z", b, 0);
    TKVListAddBinary(l, "t", b, 3);
    TKVListAddBinary(l, "m", b, 20);
    EXPECT_EQ(print2(l), "\t\t'z'\tbin: empty\n"
                         "\t\t't'\tbin: 01 02 03\n"
                         "\t\t'm'\tbin: 01 02 03 04.. (len=20)\n");
    // The limit is global and the call returns the previous one, which is put back below; that
    // second call also proves that 4 was in force.
    int old = kv_list_set_max_bin_printable(4);
    TKVList* one = TKVListCreate();
    TKVListAddBinary(one, "m", b, 20);
    EXPECT_EQ(print1(one), "  key m [Memory] value: \n\t\t0x01 0x02 0x03 0x04 ... (20 bytes total)\n");
    EXPECT_EQ(kv_list_set_max_bin_printable(old), 4);
    TKVList* all = TKVListCreate();
    TKVListAddBinary(all, "m", b, 13);
    // Under the restored limit all 13 bytes appear, 12 to a row, so the last one starts a second
    // row.
    EXPECT_EQ(print1(all),
              "  key m [Memory] value: \n\t\t0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 0x09 0x0a 0x0b "
              "0x0c \n\t\t0x0d \n");
    TKVListFree(l);
    TKVListFree(one);
    TKVListFree(all);
}

TEST(KvPrint, MaskingCounts) {
    Rules r({{"hl", "hide-last,10"},
             {"uf", "unhide-first,0"},
             {"hf", "hide-first,2"},
             {"tg", "tag(<b>,</b>)"},
             {"tr", "truncate"},
             {"hd", "hide"}});
    TKVList* l = TKVListCreate();
    TKVListAddString(l, "hl", "abcd");
    TKVListAddString(l, "uf", "abcd");
    TKVListAddString(l, "hf", "abcd");
    TKVListAddString(l, "tg", "abcd");
    TKVListAddInt(l, "tg", 5);
    TKVListAddString(l, "tr", "abcd");
    TKVListAddString(l, "hd", "");
    TKVListAddUnicode(l, "hf", L"wxyz");
    // A count of 10 is capped at the four characters present, and unhide-first,0 leaves none
    // readable. Tags go outside the quotes and apply to integers as well. The Unicode pair adds no
    // line to this output.
    EXPECT_EQ(print2(l), "\t\t'hl'\t'****'\n"
                         "\t\t'uf'\t'****'\n"
                         "\t\t'hf'\t'**cd'\n"
                         "\t\t'tg'\t<b>'abcd'</b>\n"
                         "\t\t'tg'\t<b>5</b>\n"
                         "\t\t'tr'\t''\n"
                         "\t\t'hd'\t''\n");
    // A hidden empty string shows four asterisks here, so this mask does not reveal the length,
    // while TKVListPrint2 shows empty quotes.
    EXPECT_EQ(print1(l), "  key hl [String] value: \"****\"\n"
                         "  key uf [String] value: \"****\"\n"
                         "  key hf [String] value: \"**cd\"\n"
                         "  key tg [String] value: <b>\"abcd\"</b>\n"
                         "  key tg [Integer] value: <b>5</b>\n"
                         "  key tr [String] value: ''\n"
                         "  key hd [String] value: '****'\n"
                         "L\"**yz\"\n");
    TKVListFree(l);
}

TEST(KvPrint, TaggedListsAndBytes) {
    Rules r({{"l", "tag([,])"}, {"b", "tag"}});
    TKVList* l = TKVListCreate();
    TKVList* n = TKVListCreate();
    TKVListAddInt(n, "i", 1);
    TKVListInsertList(l, "l", n);
    TKVListAddBinary(l, "b", "\xAB", 1);
    // Size 14 is 4 bytes of header, 5 of type and lengths, 1 of key and 4 of integer. The closing
    // mark follows the nested pairs on its own line, and a tag rule without arguments uses default
    // marks.
    EXPECT_EQ(print1(l), "  key l [List] value: [(size=14)\n"
                         "  key i [Integer] value: 1\n"
                         "  ]\n"
                         "  key b [Memory] value: <#\n\t\t0xab \n#>\n");
    // TKVListPrint2 tags the bytes but leaves the list itself unmarked.
    EXPECT_EQ(print2(l), "\t\t'l'(list) 'i'\t1\n"
                         "\t\t'b'\tbin: <#AB#>\n");
    TKVListFree(l);
}

TEST(KvPrint, WalkErrors) {
    std::string out;
    // One byte short of the 4-byte list header, so nothing may be printed.
    unsigned char three[3] = {0, 3, 0};
    EXPECT_EQ(TKVListPrint2Packed(&out, kvtest::append_proc, three, 3), (int)0x80100001u);
    EXPECT_EQ(out, "");
    // The value length says 9, but only the two bytes 78 79 are left.
    auto cut = kvtest::bytes("00 0C 00 01 00 00 01 61 00 09 78 79");
    EXPECT_EQ(TKVListPrint2Packed(&out, kvtest::append_proc, cut.data(), (int)cut.size()), (int)0x80100002u);
    auto shortInt = kvtest::bytes("00 0B 00 01 01 00 01 61 00 02 00 01");
    EXPECT_EQ(TKVListPrint2Packed(&out, kvtest::append_proc, shortInt.data(), (int)shortInt.size()),
              (int)0x80100002u);
    // The nested header claims 9 bytes and 5 pairs inside a 4-byte value, yet the outer call still
    // reports success.
    auto nested = kvtest::bytes("00 0D 00 01 03 00 01 6C 00 04 00 09 00 05");
    EXPECT_EQ(TKVListPrint2Packed(&out, kvtest::append_proc, nested.data(), (int)nested.size()), 0)
        << "a nested count past its bytes ends the nested walk";
    EXPECT_EQ(TKVListPrint2(&out, kvtest::append_proc, nullptr), (int)0x80100001u);

    // Gives strings and the list end distinct nonzero results, so the returned code tells which
    // callback produced it.
    struct Stop : kestova::kv::KVListProcessor {
        int OnListBegin(int) override { return 0; }
        int OnString(const char*, int, const char*, int) override { return 7; }
        int OnBinary(const char*, int, const unsigned char*, int) override { return 0; }
        int OnInteger(const char*, int, const void*, int) override { return 0; }
        int OnList(const char*, int, const void*, int) override { return 0; }
        int OnUnicode(const char*, int, const void*, int) override { return 0; }
        int OnUnknown(const char*, int, const void*, int, int) override { return 0; }
        int OnListEnd() override { return 9; }
    } stop;
    TKVList* l = TKVListCreate();
    TKVListAddInt(l, "i", 1);
    EXPECT_EQ(kestova::kv::KVListProcessKVList(l, &stop), 9);
    TKVListAddString(l, "s", "x");
    // The integer's 0 lets the walk go on; the string's 7 then wins over the 9 that OnListEnd
    // would return.
    EXPECT_EQ(kestova::kv::KVListProcessKVList(l, &stop), 7);
    TKVListFree(l);
}

} // namespace
