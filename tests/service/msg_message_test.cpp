// The msg_ family: byte format, size thresholds, count wrap, bounded readers.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kestova/message.h"
#include "kv_testing.h"

using kvtest::bytes;
using kvtest::hex;
using kvtest::PrintCapture;

namespace {

// Frees through msg_delete, so a test that leaves early on a failed ASSERT still releases its
// messages.
struct MsgDeleter {
    void operator()(message_t* m) const { msg_delete(m); }
};
using Msg = std::unique_ptr<message_t, MsgDeleter>;

// Takes the buffer size from msg_get_packed_size and expects msg_pack to report the same number,
// so a test that packs through here also checks that sizing and writing agree.
std::vector<unsigned char> pack(const message_t* m) {
    std::vector<unsigned char> out((size_t)msg_get_packed_size(m));
    int n = msg_pack(m, out.data(), (int)out.size());
    EXPECT_EQ(n, (int)out.size());
    return out;
}

// Reads as many attributes as the count byte in the header says. A refused message gives an empty
// Msg, which tests as false.
Msg unpack(const std::vector<unsigned char>& b) {
    return Msg(msg_unpack(b.data(), (int)b.size()));
}
// Reads attributes until the given length is used up, whatever the count byte says.
Msg unpack0(const std::vector<unsigned char>& b) {
    return Msg(msg_unpack0(b.data(), (int)b.size()));
}

// The header is one count byte and a four-byte id. An attribute is a four-byte id, a type letter
// and its value, numbers high byte first. The string was added last and so is packed first: 73 is
// 's', 00 02 its length. In the int, 69 is 'i' and 00 00 01 02 is 1 * 256 + 2 = 258.
TEST(MsgPack, WorkedExampleNewestFirst) {
    Msg m(msg_create(7));
    msg_add_int_attrib(m.get(), 1, 258);
    msg_add_string_attrib(m.get(), 2, "ab");
    auto b = pack(m.get());
    EXPECT_EQ(hex(b.data(), b.size()),
              "02 00 00 00 07 00 00 00 02 73 00 02 61 62 00 00 00 01 69 00 00 01 02");
    Msg both[] = {unpack(b), unpack0(b)};
    for (Msg& back : both) {
        ASSERT_TRUE(back);
        EXPECT_EQ(back->msg_id, 7u);
        EXPECT_EQ(msg_get_int_attrib_value(back.get(), 1), 258);
        EXPECT_STREQ(msg_get_string_attrib_value(back.get(), 2), "ab");
        // Each read attribute is prepended: the list comes back reversed.
        EXPECT_EQ(back->msg_attr_list->attr_id, 1u);
    }
}

// The length field of a 'b' attribute counts its own two bytes: three data bytes give 00 05. The
// first five bytes, the header, are skipped in the comparison.
TEST(MsgPack, ThreeBinaryBytesBecomeBstring) {
    Msg m(msg_create(0));
    const unsigned char data[] = {1, 2, 3};
    msg_add_binary_attrib(m.get(), 3, data, 3);
    auto b = pack(m.get());
    EXPECT_EQ(hex(b.data() + 5, b.size() - 5), "00 00 00 03 62 00 05 01 02 03");
}

TEST(MsgPack, BufferSizeExactAndOneShort) {
    Msg m(msg_create(9));
    msg_add_int_attrib(m.get(), 1, 1);
    msg_add_long_attrib(m.get(), 2, 0x0102030405060708ull);
    msg_add_string_attrib(m.get(), 3, "text");
    int size = msg_get_packed_size(m.get());
    // Header 5; int 4 + 1 + 4 = 9; long 4 + 1 + 8 = 13; string 4 + 1 + 2 + 4 = 11. The string's
    // closing NUL is not packed.
    EXPECT_EQ(size, 5 + 9 + 13 + 11);
    std::vector<unsigned char> buf((size_t)size);
    // One byte too few gives 0 and not a partial length, so callers can take 0 as failure. Null
    // arguments below give the same result.
    EXPECT_EQ(msg_pack(m.get(), buf.data(), size - 1), 0);
    EXPECT_EQ(msg_pack(m.get(), buf.data(), size), size);
    EXPECT_EQ(msg_pack(nullptr, buf.data(), size), 0);
    EXPECT_EQ(msg_pack(m.get(), nullptr, size), 0);
    Msg back = unpack(buf);
    EXPECT_EQ(msg_get_long_attrib_value(back.get(), 2), 0x0102030405060708ull);
}

// Letter, length field and attribute size at the short/long thresholds.
TEST(MsgPack, SizeThresholds) {
    struct Case {
        bool text;
        int n;
        char letter;
        // The number in the length field. For 'b' it is the payload plus 2, so 65533 bytes reach
        // 0xFFFF, and one byte more needs the long form 'B', which holds the plain payload length.
        uint32_t field;
        // Size of the whole attribute: the payload plus 7 for the short letters (id 4, letter 1,
        // length 2) or plus 9 for the long ones, whose length takes four bytes. So 65535 + 7 =
        // 65542 and 65536 + 9 = 65545.
        int attr_bytes;
        msg_attr_type_t stored;
    } cases[] = {
        {true, 65535, 's', 65535, 65542, attr_string},
        {true, 65536, 'S', 65536, 65545, attr_string},
        {false, 65533, 'b', 0xFFFF, 65540, attr_bstring},
        {false, 65534, 'B', 65534, 65543, attr_binary},
        {false, 0, 'b', 2, 7, attr_bstring},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        // Filled with a letter and free of NULs, so the text form really is n characters long.
        std::string payload((size_t)c.n, 'q');
        Msg m(msg_create(1));
        if (c.text)
            msg_add_string_attrib(m.get(), 4, payload.c_str());
        else
            msg_add_binary_attrib(m.get(), 4, payload.data(), c.n);
        EXPECT_EQ(m->msg_attr_list->attr_type, c.stored);
        auto b = pack(m.get());
        // Must be an ASSERT: the fixed offsets read below depend on the size being right.
        ASSERT_EQ((int)b.size(), 5 + c.attr_bytes);
        // Offset 9 is the letter: five header bytes and four id bytes come before it. The length
        // field starts at 10.
        EXPECT_EQ(b[9], (unsigned char)c.letter);
        uint32_t field = (c.letter == 's' || c.letter == 'b')
                             ? (uint32_t)(b[10] << 8 | b[11])
                             : (uint32_t)(b[10] << 24 | b[11] << 16 | b[12] << 8 | b[13]);
        EXPECT_EQ(field, c.field);
        Msg both[] = {unpack(b), unpack0(b)};
        for (Msg& back : both) {
            ASSERT_TRUE(back);
            attrib_t* a = msg_find_attrib(back.get(), 4);
            ASSERT_TRUE(a);
            if (c.text) {
                EXPECT_EQ(std::string(a->attr_value._attr_string_value), payload);
            } else {
                // The reported length is the payload alone, for 'b' as well, where the stored
                // field is 2 higher.
                EXPECT_EQ(msg_get_binary_length(a), c.n);
                EXPECT_EQ(memcmp(msg_get_binary_value(a), payload.data(), (size_t)c.n), 0);
            }
        }
    }
}

// The count is a single byte, so 256 attributes are written as 256 - 256 = 0. A reader that goes
// by the count then finds an empty message, while one that goes by the length still gets them all.
TEST(MsgPack, CountByteWrapsAt256) {
    Msg m(msg_create(3));
    for (int i = 0; i < 256; i++)
        msg_add_int_attrib(m.get(), i, i);
    std::vector<unsigned char> b;
    {
        // Captures output only inside this block, so the warning from this one pack is what gets
        // compared.
        PrintCapture cap;
        b = pack(m.get());
        EXPECT_NE(cap.text().find("more then 255, this could cause the problems\n"), std::string::npos);
        EXPECT_NE(cap.text().find("use msg_unpack0 at receive side"), std::string::npos);
    }
    EXPECT_EQ(b[0], 0);
    // Not refused: a count of 0 is a valid message, and the bytes after the header are left
    // unread.
    Msg byCount = unpack(b);
    ASSERT_TRUE(byCount);
    EXPECT_EQ(byCount->msg_attr_list, nullptr);
    Msg byLength = unpack0(b);
    ASSERT_TRUE(byLength);
    int n = 0;
    for (attrib_t* a = byLength->msg_attr_list; a; a = a->attr_next)
        n++;
    EXPECT_EQ(n, 256);

    // The mode is a global. In enhanced mode the same 256 attributes are packed without the
    // warning.
    msg_pack_mode = MSG_PACK_MODE_ENHANCED;
    {
        PrintCapture cap;
        pack(m.get());
        EXPECT_EQ(cap.text(), "");
    }
    // Put back for the tests that follow in this process. No ASSERT stands between the two
    // assignments, so this line is reached even when the comparison fails.
    msg_pack_mode = MSG_PACK_MODE_STANDARD;
}

// A string travels up to its NUL, whatever length it was added with: the
// peers read exactly these bytes.
TEST(MsgPack, StringsArePackedUpToTheirNul) {
    Msg m(msg_create(1));
    msg_add_string_with_length(m.get(), 2, "a\0b", 3);
    // The attribute counts 8 bytes: id 4, letter 1, length 2 and the single 'a'. The NUL and the
    // 'b' behind it are left out of the size too, or the size and msg_pack would disagree.
    EXPECT_EQ(msg_get_packed_size(m.get()), 5 + 8);
    auto b = pack(m.get());
    EXPECT_EQ(hex(b.data(), b.size()), "01 00 00 00 01 00 00 00 02 73 00 01 61");
    // The copy must pack to the same bytes, although it was made from a string added with length
    // 3.
    Msg copy(msg_copy(m.get()));
    EXPECT_EQ(pack(copy.get()), b);
    // Received bytes with a NUL inside the text come back as the text before it.
    Msg back = unpack(bytes("01 00000001 00000002 73 0003 61 00 62"));
    ASSERT_TRUE(back);
    EXPECT_STREQ(msg_get_string_attrib_value(back.get(), 2), "a");
    // 13 is 5 + 8. The temporary vector lives until the end of the whole expression, so hex may
    // read from it.
    EXPECT_EQ(hex(pack(back.get()).data(), 13), "01 00 00 00 01 00 00 00 02 73 00 01 61");
}

// The public attribute record is the four fields a caller reads, nothing after them.
TEST(MsgRecord, AttributeHoldsItsFourFields) {
    EXPECT_EQ(offsetof(attrib_t, attr_id), 0u);
    EXPECT_EQ(offsetof(attrib_t, attr_type), 4u);
    // Holds only if attr_next is the last member with no padding behind it. A field added at the
    // end makes the record larger than this sum.
    EXPECT_EQ(sizeof(attrib_t), offsetof(attrib_t, attr_next) + sizeof(void*));
    // The iterator holds a whole attrib_t by value, so a change to the record's size changes the
    // iterator's size as well.
    EXPECT_EQ(sizeof(msg_iter_t), sizeof(void*) + sizeof(attrib_t) + 2 * sizeof(long));
}

// The packed order is 10, then 20. Readers prepend, so 20 ends up at the head, where the lookup
// meets it first, and 10 stays reachable behind it.
TEST(MsgUnpack, RepeatedIdKeepsBothAndFindsTheLastPacked) {
    auto b = bytes("02 00000001 00000005 69 0000000A 00000005 69 00000014");
    Msg m = unpack(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(msg_get_int_attrib_value(m.get(), 5), 20);
    EXPECT_EQ(m->msg_attr_list->attr_next->attr_value._attr_int_value, 10);
}

// Bad bytes: each is refused by both readers, msg_unpack with its line.
TEST(MsgUnpack, MalformedMessagesAreRefused) {
    // The hex column is a whole message: count, id, then one attribute. In the first case 10 is
    // the offset just after the letter: 5 header bytes, 4 for the id and 1 for the letter itself.
    struct Case {
        const char* name;
        const char* hex;
        // Searched for as a part of the output, so a case may give only the piece of the line that
        // matters.
        const char* line;
    } cases[] = {
        {"bad letter", "01 00000000 00000001 78 00", "unpack_message: bad attr_type 0x78 @10\n"},
        {"negative S", "01 00000000 00000001 53 80000000",
         "unpack_message: bad string_attrib length -2147483648\n"},
        {"negative B", "01 00000000 00000001 42 FFFFFFFF", "unpack_message: bad binary_attrib length -1\n"},
        {"b below 2", "01 00000000 00000001 62 0001", "unpack_message: bad bstring_attrib length 1\n"},
        {"b of 0", "01 00000000 00000001 62 0000", "unpack_message: bad bstring_attrib length 0\n"},
        {"s past end", "01 00000000 00000001 73 0005 6162", "runs past the end"},
        {"b past end", "01 00000000 00000001 62 0008 6162", "runs past the end"},
        {"B past end", "01 00000000 00000001 42 00000004 61", "runs past the end"},
        {"i cut", "01 00000000 00000001 69 0000", "runs past the end"},
        {"l cut", "01 00000000 00000001 6C 00000000", "runs past the end"},
        {"id cut", "01 00000000 000000", "runs past the end"},
        {"count above content", "02 00000000 00000001 69 00000001", "attribute 2 of 2 runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = bytes(c.hex);
        PrintCapture cap;
        EXPECT_FALSE(unpack(b));
        EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
        // Empties the capture so that the last check sees only what msg_unpack0 prints, which must
        // be nothing: it refuses silently.
        cap.clear();
        // The count of the last case matches what is there when read by length.
        if (strcmp(c.name, "count above content") != 0) {
            EXPECT_FALSE(unpack0(b));
        }
        EXPECT_EQ(cap.text(), "");
    }
    EXPECT_FALSE(msg_unpack(nullptr, 10));
    EXPECT_FALSE(msg_unpack0(nullptr, 10));
    auto header = bytes("00 00000001");
    // Five bytes are the least a message can have. Four are refused, and five give a message with
    // an id and no attributes.
    EXPECT_FALSE(msg_unpack0(header.data(), 4));
    Msg empty(msg_unpack0(header.data(), 5));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->msg_id, 1u);
}

TEST(MsgAttrs, GettersOnMissingAndWrongTypes) {
    Msg m(msg_create(1));
    msg_add_string_attrib(m.get(), 1, "x");
    msg_add_int_attrib(m.get(), 2, -1);
    // Attribute 1 is a string and 9 does not exist; both give -1. Attribute 2 really holds -1, so
    // the value alone can't tell these cases apart and msg_find_attrib has to be asked.
    EXPECT_EQ(msg_get_int_attrib_value(m.get(), 1), -1);
    EXPECT_EQ(msg_get_int_attrib_value(m.get(), 9), -1);
    EXPECT_NE(msg_find_attrib(m.get(), 2), nullptr);
    EXPECT_EQ(msg_get_long_attrib_value(m.get(), 1), ~0ull);
    EXPECT_EQ(msg_get_string_attrib_value(m.get(), 2), nullptr);
    EXPECT_EQ(msg_get_bstring_attrib_value(m.get(), 1), nullptr);
    int len = 0;
    EXPECT_EQ(msg_get_binary_attrib_value(m.get(), 9, &len), nullptr);
    // The length is set to -1 on failure, so the 0 it was given beforehand doesn't survive as a
    // plausible length.
    EXPECT_EQ(len, -1);
    PrintCapture cap;
    EXPECT_EQ(msg_get_binary_value(msg_find_attrib(m.get(), 2)), nullptr);
    EXPECT_EQ(msg_get_binary_length(msg_find_attrib(m.get(), 1)), -1);
    // The lines give the attribute id and the number of its type, 0 for the int and 1 for the
    // string. message(1) comes from the value getter and message(2) from the length getter.
    EXPECT_EQ(cap.text(), "message(1) attr '2', invalid type '0'\nmessage(2) attr '1', invalid type '1'\n");
    EXPECT_EQ(msg_get_binary_length(nullptr), -1);

    // Null data is refused with -1 and leaves no half-made attribute 3 in the list.
    EXPECT_EQ(msg_add_string_attrib(m.get(), 3, nullptr), -1);
    EXPECT_EQ(msg_add_binary_attrib(m.get(), 3, nullptr, 1), -1);
    EXPECT_EQ(msg_find_attrib(m.get(), 3), nullptr);
    msg_add_string_attrib_from_int(m.get(), 4, -17);
    EXPECT_STREQ(msg_get_string_attrib_value(m.get(), 4), "-17");

    msg_delete_attrib(m.get(), 2);
    EXPECT_EQ(msg_find_attrib(m.get(), 2), nullptr);
    EXPECT_NE(msg_find_attrib(m.get(), 1), nullptr);
}

// The adder gets no size argument. It reads the length from the block's first two bytes: 00 04
// means four bytes in total, two of them data.
TEST(MsgAttrs, BstringAdderCopiesTheWholeBlock) {
    Msg m(msg_create(1));
    auto block = bytes("0004 AABB");
    msg_add_bstring_attrib(m.get(), 1, block.data());
    int len = 0;
    unsigned char* data = msg_get_binary_attrib_value(m.get(), 1, &len);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(hex(data, 2), "AA BB");
    EXPECT_EQ(hex(msg_get_bstring_attrib_value(m.get(), 1), 4), "00 04 AA BB");
    // A length of 1 is less than the length field itself takes, so the block is refused and
    // nothing is added.
    auto bad = bytes("0001");
    PrintCapture cap;
    EXPECT_EQ(msg_add_bstring_attrib(m.get(), 2, bad.data()), -1);
    EXPECT_EQ(msg_find_attrib(m.get(), 2), nullptr);
}

TEST(MsgAttrs, KeyValueListsRoundTrip) {
    Msg m(msg_create(1));
    TKVList* empty = TKVListCreate();
    msg_add_kvlist(m.get(), 1, empty);
    // The message holds its own encoded form of the list, so the list can be freed right after it
    // was added.
    TKVListFree(empty);
    // An empty list still encodes to two bytes, and the field counts itself: 2 + 2 = 4.
    EXPECT_EQ(hex(msg_get_bstring_attrib_value(m.get(), 1), 4), "00 04 00 00");
    TKVList* back = msg_get_kvlist_attrib_value(m.get(), 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->list, nullptr);
    // The getter builds a new list that the caller has to free.
    TKVListFree(back);

    TKVList* list = TKVListCreate();
    TKVListAddString(list, "key", "value");
    TKVListAddInt(list, "n", 5);
    // 70,000 characters take the encoded list past the 65,533 bytes a 'b' attribute can hold, so
    // it is stored as attr_binary and must come back the same way.
    std::string big(70000, 'z');
    TKVListAddString(list, "big", big.c_str());
    msg_add_kvlist(m.get(), 2, list);
    TKVListFree(list);
    EXPECT_EQ(msg_find_attrib(m.get(), 2)->attr_type, attr_binary);
    Msg unpacked = unpack(pack(m.get()));
    back = msg_get_kvlist_attrib_value(unpacked.get(), 2);
    ASSERT_TRUE(back);
    TKVResult r;
    EXPECT_STREQ(TKVListGetStringValue(back, "key", &r), "value");
    EXPECT_EQ(TKVListGetIntValue(back, "n", &r), 5);
    EXPECT_EQ(std::string(TKVListGetStringValue(back, "big", &r)), big);
    TKVListFree(back);
    EXPECT_EQ(msg_get_kvlist_value(nullptr), nullptr);
}

// Copying walks from the head and prepends to the target, which turns the order round: 1, 2
// becomes 2, 1.
TEST(MsgCopy, CopiesReverseTheListAndFollowTheSizeRule) {
    Msg m(msg_create(5));
    msg_add_int_attrib(m.get(), 2, 22);     // B
    msg_add_string_attrib(m.get(), 1, "A"); // A, newest
    Msg c(msg_copy(m.get()));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->msg_id, 5u);
    EXPECT_EQ(c->msg_attr_list->attr_id, 2u);
    EXPECT_EQ(c->msg_attr_list->attr_next->attr_id, 1u);

    Msg dst(msg_create(6));
    EXPECT_EQ(msg_copy_all_attribs(m.get(), dst.get()), 2);
    EXPECT_EQ(msg_copy_all_attribs(nullptr, dst.get()), 0);
    // After the full copy dst starts with id 2. Copying id 1 alone puts it in front, and the
    // missing id 99 adds nothing, so the head below is 1.
    msg_copy_attrib(m.get(), dst.get(), 1);
    msg_copy_attrib(m.get(), dst.get(), 99);
    EXPECT_EQ(dst->msg_attr_list->attr_id, 1u);

    // A type number outside the known ones makes both msg_copy and msg_pack give up: null with a
    // printed line from one, 0 from the other.
    m->msg_attr_list->attr_type = (msg_attr_type_t)9;
    PrintCapture cap;
    EXPECT_EQ(msg_copy(m.get()), nullptr);
    EXPECT_EQ(cap.text(), "msg_copy: bad attribute type\n");
    std::vector<unsigned char> buf(64);
    EXPECT_EQ(msg_pack(m.get(), buf.data(), 64), 0);
    // Restores the real type before m goes out of scope, so that msg_delete meets the record as it
    // was added.
    m->msg_attr_list->attr_type = attr_string;
}

TEST(MsgIter, WalksNewestFirstAndLinkableKeepsTheMessage) {
    Msg m(msg_create(1));
    msg_add_int_attrib(m.get(), 1, 1);
    msg_add_int_attrib(m.get(), 2, 2);
    msg_iter_t it;
    msg_iter_init(m.get(), &it);
    EXPECT_EQ(msg_iter_next_attrib(&it)->attr_id, 2u);
    EXPECT_EQ(msg_iter_next_attrib(&it)->attr_id, 1u);
    EXPECT_EQ(msg_iter_next_attrib(&it), nullptr);
    // A null message gives an iterator that is at its end from the start, so callers need no check
    // of their own.
    msg_iter_init(nullptr, &it);
    EXPECT_EQ(msg_iter_next_attrib(&it), nullptr);

    // m has to let go of the message here: it is deleted below through l->msg, and a pointer kept
    // in m would delete it a second time.
    linkable_message_t* l = msg_make_linkable(m.release());
    ASSERT_TRUE(l);
    EXPECT_EQ(l->prev, nullptr);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_EQ(msg_get_int_attrib_value(&l->msg, 2), 2);
    msg_delete(&l->msg);
    EXPECT_EQ(msg_make_linkable(nullptr), nullptr);
}

// The wire form has the high byte first. Depending on the machine the call swaps the bytes or
// leaves them, and doing either twice gives the first value back.
TEST(MsgLong, HtonLong64IsItsOwnInverse) {
    uint64_t v = 0x0102030405060708ull, wire, back;
    hton_long64(&v, &wire);
    EXPECT_EQ(hex((unsigned char*)&wire, 8), "01 02 03 04 05 06 07 08");
    hton_long64(&wire, &back);
    EXPECT_EQ(back, v);
}

TEST(MsgPool, ConfigureIgnoresNegativeSizes) {
    // The negative size must not upset the pool: messages are still created and read back below,
    // now with the small sizes 10 and 50.
    msg_pool_configure(-1, 5);
    msg_pool_configure(10, 50);
    for (int i = 0; i < 3; i++) {
        Msg m(msg_create(i));
        msg_add_int_attrib(m.get(), 1, i);
        EXPECT_EQ(msg_get_int_attrib_value(m.get(), 1), i);
    }
    // The sizes outlive this test, so later ones run with 100 and 500 and not with the small
    // values above.
    msg_pool_configure(100, 500);
}

} // namespace
