// GCMessage and GCIMessage: the same bytes as the msg_ family, in-place reads,
// the id cache and the error reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kestova/message.h"
#include "kv_testing.h"
#include "service/msg/GCIMessage.h"
#include "service/msg/GCMessage.h"

using kvtest::bytes;
using kvtest::hex;

namespace {

// A reader that keeps its reports instead of writing them to standard error.
class Reader : public GCIMessage {
public:
    // Both constructors leave the bytes with the caller, who must keep them alive and unchanged as
    // long as the reader is used.
    Reader(const void* d, unsigned s) : GCIMessage(d, s) {}
    Reader(const std::vector<unsigned char>& b) : GCIMessage(b.data(), (unsigned)b.size()) {}
    std::string reports;

protected:
    // Receives only reports made after construction; those of the parse itself go to standard
    // error, which is why tests below capture that stream around the constructor.
    void error(va_list ap, const char* fmt) override {
        char line[512];
        vsnprintf(line, sizeof line, fmt, ap);
        reports += line;
    }
};

// Copies the bytes out, so the result stays valid when the writer grows or goes away.
std::vector<unsigned char> bytes_of(const GCMessage& m) {
    return std::vector<unsigned char>(m.get_buffer(), m.get_buffer() + m.get_size());
}

TEST(GCMessageWriter, WorkedExampleInAddedOrder) {
    GCMessage m(7);
    // Each add returns the total size so far. The header takes 5 bytes and an int attribute 9 (id
    // 4, letter 1, value 4), giving 14; the text then adds 4 + 1 + 2 + 2 = 9, giving 23.
    EXPECT_EQ(m.add_int_attrib(1, 258), 14);
    EXPECT_EQ(m.add_string_attrib(2, "ab"), 23);
    auto b = bytes_of(m);
    // Numbers are stored high byte first, so 258 appears as 00 00 01 02. The text has a two-byte
    // length and no terminator.
    EXPECT_EQ(hex(b.data(), b.size()),
              "02 00 00 00 07 00 00 00 01 69 00 00 01 02 00 00 00 02 73 00 02 61 62");

    Reader r(b);
    EXPECT_FALSE(r.is_error());
    EXPECT_EQ(r.get_id(), 7);
    int v = 0;
    EXPECT_EQ(r.get_int(1, &v), 0);
    EXPECT_EQ(v, 258);
    char text[8];
    // The result counts the letters without the terminator that the getter adds.
    EXPECT_EQ(r.get_string(2, text, sizeof text), 2);
    EXPECT_STREQ(text, "ab");

    // msg_unpack reads the writer's bytes too.
    message_t* back = msg_unpack(b.data(), (int)b.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(msg_get_int_attrib_value(back, 1), 258);
    msg_delete(back);
}

TEST(GCMessageWriter, ThresholdsMatchTheMsgFamily) {
    // The short binary form has a 16-bit length that counts its own two bytes. 65533 + 2 = 65535
    // is the most it can hold, and 65534 needs the long form.
    for (int n : {0, 3, 65533, 65534}) {
        SCOPED_TRACE(n);
        std::string data((size_t)n, 'd');
        GCMessage w(1);
        w.add_binary_attrib(9, data.data(), n);
        message_t* m = msg_create(1);
        msg_add_binary_attrib(m, 9, data.data(), n);
        std::vector<unsigned char> packed((size_t)msg_get_packed_size(m));
        msg_pack(m, packed.data(), (int)packed.size());
        msg_delete(m);
        EXPECT_EQ(bytes_of(w), packed);
    }
    // A text length does not count itself, so here the short form reaches 65535 and the long form
    // starts at 65536.
    for (int n : {0, 65535, 65536}) {
        SCOPED_TRACE(n);
        std::string text((size_t)n, 't');
        GCMessage w(1);
        w.add_string_attrib(9, text.c_str());
        // Byte 9 is the type letter of the first attribute: 5 header bytes and a 4-byte id come
        // before it.
        EXPECT_EQ(w.get_buffer()[9], n <= 65535 ? 's' : 'S');
        // The 7 is id, letter and a two-byte length; the long form has a four-byte length, hence
        // 9.
        EXPECT_EQ(w.get_size(), 5 + n + (n <= 65535 ? 7 : 9));
    }
}

TEST(GCMessageWriter, OtherEncodings) {
    GCMessage w(2);
    w.add_long_attrib(1, 0x0102030405060708ull);
    // The number is stored as text: -5 becomes the two characters 2D 35.
    w.add_string_attrib_from_int(2, -5);
    // A bstring brings its own length, which counts itself: 5 for three bytes of data. It is
    // written as it stands.
    auto bstr = bytes("0005 010203");
    w.add_bstring_attrib(3, bstr.data());
    auto b = bytes_of(w);
    EXPECT_EQ(hex(b.data() + 5, b.size() - 5), "00 00 00 01 6C 01 02 03 04 05 06 07 08 "
                                               "00 00 00 02 73 00 02 2D 35 "
                                               "00 00 00 03 62 00 05 01 02 03");
    // Null data adds nothing and answers 0 instead of a size, even when a length of 3 is given
    // with it.
    EXPECT_EQ(w.add_string_attrib(4, nullptr), 0);
    EXPECT_EQ(w.add_binary_attrib(4, nullptr, 3), 0);
    EXPECT_EQ(w.get_size(), (int)b.size());
}

TEST(GCMessageWriter, CallerStorageIsLeftForAnOwnBuffer) {
    unsigned char storage[16];
    GCMessage w(3, storage, sizeof storage);
    EXPECT_EQ(w.get_buffer(), storage);
    std::string text(20, 'x');
    // The attribute takes 4 + 1 + 2 + 20 = 27 bytes, so with the header 32 are needed and the 16
    // of the caller no longer do.
    EXPECT_EQ(w.add_string_attrib(1, text.c_str()), 5 + 27);
    EXPECT_NE(w.get_buffer(), storage);
    // Compares the message id, which must be carried over to the new buffer. The count in byte 0
    // is left out because the added attribute changes it.
    EXPECT_EQ(memcmp(storage + 1, w.get_buffer() + 1, 4), 0);
    Reader r(w.get_buffer(), (unsigned)w.get_size());
    char out[32];
    EXPECT_EQ(r.get_string(1, out, sizeof out), 20);

    // Storage too small for the header is not used.
    unsigned char tiny[3];
    GCMessage t(4, tiny, sizeof tiny);
    EXPECT_NE(t.get_buffer(), tiny);
    EXPECT_EQ(t.get_size(), 5);
}

TEST(GCMessageWriter, CountByteWrapsAndTheReaderReadsByLength) {
    GCMessage w(1);
    for (int i = 0; i < 257; i++)
        w.add_int_attrib((gc_id_t)i, i);
    // The count is a single byte: 257 wraps to 1. A reader that trusted it would stop after the
    // first attribute, so the lookups of 255 and 256 show that the length decides.
    EXPECT_EQ(w.get_buffer()[0], 1);
    Reader r(w.get_buffer(), (unsigned)w.get_size());
    EXPECT_FALSE(r.is_error());
    int v = 0;
    EXPECT_EQ(r.get_int(256, &v), 0);
    EXPECT_EQ(v, 256);
    EXPECT_EQ(r.get_int(255, &v), 0);
    EXPECT_EQ(v, 255);
}

TEST(GCMessageWriter, KvlistBytesEqualMsgAddKvlist) {
    TKVList* list = TKVListCreate();
    for (int i = 0; i < 9; i++)
        TKVListAddString(list, ("k" + std::to_string(i)).c_str(), "valu");
    // The list has 4 bytes of its own, and each entry 5 more besides its key of 2 and its value of
    // 4, which makes 103.
    EXPECT_EQ(TKVListPackedSize(list), 4 + 9 * (5 + 2 + 4));
    GCMessage w(1);
    w.add_kvlist_attrib(4, list);
    message_t* m = msg_create(1);
    msg_add_kvlist(m, 4, list);
    std::vector<unsigned char> packed((size_t)msg_get_packed_size(m));
    msg_pack(m, packed.data(), (int)packed.size());
    msg_delete(m);
    auto b = bytes_of(w);
    EXPECT_EQ(b, packed);
    EXPECT_EQ(b[9], 'b');
    // The length field equals the packed size of the list, with nothing added for the field
    // itself.
    EXPECT_EQ(b[10] << 8 | b[11], TKVListPackedSize(list));

    Reader r(b);
    // The result is a list of its own, freed apart from the one that was packed.
    TKVList* back = r.dup_kvlist(4);
    ASSERT_TRUE(back);
    TKVResult res;
    EXPECT_STREQ(TKVListGetStringValue(back, "k8", &res), "valu");
    TKVListFree(back);
    TKVListFree(list);
}

// A repeated id raises the error flag, yet the message stays readable and lookups give the first
// value. The report names the id for an int but not for a bstring.
TEST(GCIMessageReader, DuplicatesKeepTheFirst) {
    auto b =
        bytes("04 00000001 00000005 69 00000001 00000005 69 00000002 00000006 62 0003 FF 00000006 62 0002");
    testing::internal::CaptureStderr();
    Reader r(b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Duplicate attribute 5\nDuplicate attribute\n");
    EXPECT_TRUE(r.is_error());
    int v = 0;
    EXPECT_EQ(r.get_int(5, &v), 0);
    EXPECT_EQ(v, 1);
    const unsigned char* d = nullptr;
    // The stored length of 3 counts its own two bytes, so one byte of data is left.
    EXPECT_EQ(r.get_binary(6, &d), 1);
    EXPECT_EQ(d[0], 0xFF);
}

// The constructor parses before a subclass exists, so parse reports reach the
// base's function, which writes them to standard error.
std::string parse_reports(const std::vector<unsigned char>& b, bool* flag, int* found_ids = nullptr) {
    testing::internal::CaptureStderr();
    GCIMessage r(b.data(), (unsigned)b.size());
    std::string err = testing::internal::GetCapturedStderr();
    *flag = r.is_error();
    // Counting is optional. The scan up to 599 covers every id used by the callers, including
    // those from 300 to 556.
    if (found_ids) {
        *found_ids = 0;
        for (gc_id_t id = 0; id < 600; id++)
            *found_ids += r.is_present(id);
    }
    return err;
}

TEST(GCIMessageReader, ParseReports) {
    struct Case {
        const char* name;
        std::vector<unsigned char> b;
        const char* report;
        // How many attributes can still be found after the parse has failed.
        int present;
    } cases[] = {
        {"duplicate int", bytes("02 00000001 00000005 69 00000001 00000005 69 00000002"),
         "Duplicate attribute 5\n", 1},
        {"duplicate bstring", bytes("02 00000001 00000006 62 0002 00000006 62 0002"), "Duplicate attribute\n",
         1},
        {"bad letter", bytes("01 00000000 00000001 78 00"), "unpack_message: bad attr_type 0x78 @10\n", 0},
        {"negative S", bytes("01 00000000 00000001 53 FFFFFFFE"),
         "unpack_message: bad string_attrib length -2\n", 0},
        {"negative B", bytes("01 00000000 00000001 42 80000001"),
         "unpack_message: bad binary_attrib length -2147483647\n", 0},
        {"short b", bytes("01 00000000 00000001 62 0001"), "unpack_message: bad bstring_attrib length 1\n",
         0},
        {"cut after good", bytes("02 00000000 00000001 69 00000001 00000002 73 0009 61"),
         "unpack_message: attribute at offset 21 runs past the end of the message (22 bytes)\n", 1},
        {"cut header", bytes("01 0000"), "unpack_message: message of 3 bytes is shorter than its header\n",
         0},
    };
    // In the case cut after a good attribute, the second one starts at 14 and its data at 21. It
    // claims 9 bytes where only one is left of the 22, so it is dropped and the first remains. A
    // short bstring fails because its length must be at least the 2 bytes it counts for itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool flag = false;
        // Starts at a value no count can have, so a result that was never filled in would show.
        int present = -1;
        EXPECT_EQ(parse_reports(c.b, &flag, &present), c.report);
        EXPECT_TRUE(flag);
        EXPECT_EQ(present, c.present);
    }
}

TEST(GCIMessageReader, IdsAboveTheCacheAndTheOverflowLimit) {
    // 257 attributes with ids from 0 parse without error in the test of the count byte, but the
    // same number from 300 does not: low ids do not use up this room.
    GCMessage w(1);
    for (int i = 0; i < 257; i++)
        w.add_int_attrib((gc_id_t)(300 + i), i);
    std::vector<unsigned char> b(w.get_buffer(), w.get_buffer() + w.get_size());
    bool flag = false;
    EXPECT_EQ(parse_reports(b, &flag), "Can't unpack message, no space\n");
    EXPECT_TRUE(flag);
    // The second parse prints the same line again; it is captured only to keep it out of the test
    // output.
    testing::internal::CaptureStderr();
    Reader r(b);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(r.get_attr(300), nullptr);
    // For an int attribute this field holds the value itself, so id 300 gives 0 and id 555 gives
    // 255.
    EXPECT_EQ(r.get_attr(300)->size, 0);
    EXPECT_EQ(r.get_attr(555)->size, 255);
    // The 257th attribute is the one left out; the 256 before it stay available.
    EXPECT_EQ(r.get_attr(556), nullptr);
}

// Successful lookups come first because any refusal raises the error flag, which must still be
// clear after them.
TEST(GCIMessageReader, LookupResultsAndReports) {
    GCMessage w(1);
    w.add_int_attrib(1, 42);
    w.add_string_attrib(2, "hello");
    unsigned char ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    w.add_binary_attrib(3, ten, 10);
    w.add_binary_attrib(4, ten, 6);
    w.add_long_attrib(5, 77);
    w.add_string_attrib(6, "");
    // Too large for a 16-bit length, so it is read back as attr_binary, while the ten bytes of
    // attribute 3 come back as attr_bstring.
    std::vector<unsigned char> big(70000, 0xAB);
    w.add_binary_attrib(7, big.data(), (int)big.size());
    Reader r(w.get_buffer(), (unsigned)w.get_size());
    ASSERT_FALSE(r.is_error());
    EXPECT_EQ(r.get_size(), (unsigned)w.get_size());
    EXPECT_EQ(r.get_data(), w.get_buffer());

    int type = -9;
    EXPECT_EQ(r.get_attr_type(3, &type), 0);
    EXPECT_EQ(type, attr_bstring);
    EXPECT_EQ(r.get_attr_type(7, &type), 0);
    EXPECT_EQ(type, attr_binary);
    long lv = 0;
    EXPECT_EQ(r.get_int(1, &lv), 0);
    EXPECT_EQ(lv, 42);
    ulong64_t u = 0;
    EXPECT_EQ(r.get_long(5, &u), 0);
    EXPECT_EQ(u, 77u);
    EXPECT_FALSE(r.is_error());

    char s[8];
    // The terminator counts: five letters do not fit in 5 bytes but do in 6.
    EXPECT_EQ(r.get_string(2, s, 5), -4);
    EXPECT_EQ(r.get_string(2, s, 6), 5);
    EXPECT_STREQ(s, "hello");
    // An empty text answers 0 and leaves the caller's buffer as it was.
    strcpy(s, "junk");
    EXPECT_EQ(r.get_string(6, s, sizeof s), 0);
    EXPECT_STREQ(s, "junk");

    unsigned char dst[8];
    // Asking for fewer bytes than are stored copies the first ones; asking for more than are
    // stored, as with attribute 4, is refused.
    EXPECT_EQ(r.get_binary(3, dst, 8), 0);
    EXPECT_EQ(memcmp(dst, ten, 8), 0);
    EXPECT_EQ(r.get_binary(4, dst, 8), -5);
    const unsigned char* p = nullptr;
    // The bstring getter points at the length field and counts it, 10 + 2 = 12, whereas the binary
    // getter points at the data behind it.
    EXPECT_EQ(r.get_bstring(3, &p), 12);
    EXPECT_EQ(p[0] << 8 | p[1], 12);
    EXPECT_EQ(r.get_binary(7, &p), 70000);
    EXPECT_EQ(p[69999], 0xAB);

    char* dup = r.dup_string(2, "dflt");
    EXPECT_STREQ(dup, "hello");
    free(dup);
    // An attribute of another type gives a copy of the default, so the caller frees the result in
    // either case. A null default gives null.
    dup = r.dup_string(1, "dflt");
    EXPECT_STREQ(dup, "dflt");
    free(dup);
    EXPECT_EQ(r.dup_string(99, nullptr), nullptr);
    unsigned char* bin = r.dup_binary(4);
    ASSERT_TRUE(bin);
    EXPECT_EQ(memcmp(bin, ten, 6), 0);
    free(bin);

    // Drops the reports of the refusals above, so the text compared below belongs to the next
    // eleven calls alone.
    r.reports.clear();
    EXPECT_EQ(r.get_int(99, &lv), -1);
    EXPECT_EQ(r.get_int(2, &lv), -2);
    EXPECT_EQ(r.get_int(1, (int*)nullptr), -3);
    EXPECT_EQ(r.get_long(1, &u), -2);
    EXPECT_EQ(r.get_string(1, s, sizeof s), -2);
    EXPECT_EQ(r.get_string(2, nullptr, 9), -3);
    EXPECT_EQ(r.get_string(2, s, 0), -3);
    EXPECT_EQ(r.get_bstring(7, &p), -2);
    EXPECT_EQ(r.get_binary(1, &p), -2);
    // Attribute 1 is an int, yet the answer is -3 and not -2: the null pointer is noticed before
    // the type.
    EXPECT_EQ(r.get_binary(1, (const unsigned char**)nullptr), -3);
    EXPECT_EQ(r.get_attr_type(1, nullptr), -3);
    EXPECT_TRUE(r.is_error());
    EXPECT_EQ(r.reports, "attr not found 99\n"
                         "invalid attr 2 type, expected 0, present 1\n"
                         "invalid get_int param value, attr_id 1\n"
                         "invalid attr 1 type, expected 3, present 0\n"
                         "invalid attr 1 type, expected 1, present 0\n"
                         "invalid get_string param str or size, attr_id 2\n"
                         "invalid get_string param str or size, attr_id 2\n"
                         "invalid attr 7 type, expected 2, present 4\n"
                         "invalid attr 1 type, expected 2, present 0\n"
                         "invalid get_binary param data, attr_id 1\n"
                         "invalid get_attr_type param type, attr_id 1\n");
    r.reports.clear();
    EXPECT_EQ(r.get_string(2, s, 5), -4);
    EXPECT_EQ(r.get_binary(4, dst, 8), -5);
    EXPECT_EQ(r.reports, "string attr 2 too long, expected 5 present 5\n"
                         "data attr 4 size mismatch, expected 8 present 6\n");
}

TEST(GCIMessageReader, NoLengthIsRefused) {
    auto b = bytes("00 00000001");
    testing::internal::CaptureStderr();
    // The largest unsigned value stands for a missing length and is refused, although the same
    // five bytes parse well with their real size: a header with no attributes is a complete
    // message.
    GCIMessage r(b.data(), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unpack_message: no message length\n");
    EXPECT_TRUE(r.is_error());
    GCIMessage ok(b.data(), (unsigned)b.size());
    EXPECT_FALSE(ok.is_error());
    EXPECT_EQ(ok.get_id(), 1);
}

} // namespace
