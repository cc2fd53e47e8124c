// The simulator's codecs against hand-written bytes: packed messages, the
// two key-value list forms, the framing and the heartbeat datagram.
#include "tsim/raw_client.h"

#include <string>
#include <vector>

namespace {

using tsim::Kv;
using tsim::Msg;

std::string Hex(const std::string& b) {
    return tsim::hex(b);
}

// Each packed message is a count byte, a 4-byte message id, then per attribute a 4-byte id, a type
// letter and the value. Attributes stay in the order they were added: in the first case 2 comes
// before 1, and 258 is written as 00000102. The three-byte block carries length 0005 because its
// two length bytes count too.
TEST(TsimWire, PacksAttributesInTheirOrderWithTheirLetters) {
    const struct {
        const char* name;
        Msg msg;
        const char* hex;
    } cases[] = {
        {"text and integer", Msg(7).addText(2, "ab").addInt(1, 258),
         "02 00000007 00000002 73 0002 6162 00000001 69 00000102"},
        {"a block counts its length field", Msg(7).addBlock(3, "\x01\x02\x03"), "01 00000007 00000003 62 0005 010203"},
        {"a negative integer", Msg(20).addInt(0, -2), "01 00000014 00000000 69 FFFFFFFE"},
        {"no attributes", Msg(43), "00 0000002B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(tsim::pack(c.msg)), Hex(Bytes(c.hex)));
        Msg back;
        std::string err;
        ASSERT_TRUE(tsim::unpack(Bytes(c.hex), back, err)) << err;
        // Packing the unpacked message again shows that ids, types, values and order all survived,
        // without comparing the fields one by one.
        EXPECT_EQ(Hex(tsim::pack(back)), Hex(Bytes(c.hex)));
    }
    // The long forms begin past 65,535 text bytes and 65,533 block bytes.
    EXPECT_EQ(tsim::pack(Msg(1).addText(2, std::string(65535, 't')))[9], 's');
    // Index 9 is the first type letter, after 1 + 4 + 4 bytes; 14 bytes also take in the long
    // form's 4-byte length.
    EXPECT_EQ(Hex(tsim::pack(Msg(1).addText(2, std::string(65536, 't'))).substr(0, 14)),
              Hex(Bytes("01 00000001 00000002 53 00010000")));
    EXPECT_EQ(tsim::pack(Msg(1).addBlock(2, std::string(65533, 'b')))[9], 'b');
    // The short form holds 65533 + 2 = 65535 at most. The long form's length leaves out its own
    // field, so 65534 bytes are written as 0000FFFE.
    EXPECT_EQ(Hex(tsim::pack(Msg(1).addBlock(2, std::string(65534, 'b'))).substr(0, 14)),
              Hex(Bytes("01 00000001 00000002 42 0000FFFE")));
    Msg m = Msg(1).addInt(0, 5).addText(12, "x").addBlock(34, "yz");
    EXPECT_EQ(m.intOf(0), 5);
    EXPECT_EQ(m.textOf(12), "x");
    EXPECT_EQ(m.blockOf(34), "yz");
    EXPECT_FALSE(m.intOf(12)); // a text is no integer
    EXPECT_FALSE(m.textOf(0));
}

TEST(TsimWire, RefusesMalformedMessages) {
    const char* frames[] = {
        "",                                    // no header
        "01 000000",                           // header cut short
        "01 00000014 00000000 69 0001",        // integer cut short
        "02 00000014 00000000 69 00000001",    // fewer attributes than the count
        "00 00000014 00000000 69 00000001",    // more attributes than the count
        "01 00000014 00000000 73 0009 6162",   // text past the end
        "01 00000014 00000000 62 0001",        // block length below 2
        "01 00000014 00000000 42 80000000",    // 4-byte length with its top bit
        "01 00000014 00000000 7A 00000001",    // unknown letter
    };
    // A fresh err for each frame means that a non-empty text must come from this refusal and not
    // from an earlier one.
    for (const char* f : frames) {
        Msg m;
        std::string err;
        EXPECT_FALSE(tsim::unpack(Bytes(f), m, err)) << f;
        EXPECT_FALSE(err.empty()) << f;
    }
}

TEST(TsimWire, KeyValueListsInTheirPackedForm) {
    const std::vector<Kv> confserv = {Kv::sub("confserv", {Kv::str("host", "h"), Kv::str("port", "2020")})};
    // Every list length counts itself. The whole list is 44 bytes (002C). The first 001B is the
    // length of the confserv value, the second is the nested list's own length, both 27; 0002 is
    // its pair count. Type bytes here are 03 for a sublist and 00 for a string.
    const char* confservHex = "002C 0001 03 0008 636F6E6673657276 001B 001B 0002"
                              " 00 0004 686F7374 0001 68  00 0004 706F7274 0004 32303230";
    EXPECT_EQ(Hex(tsim::packTkv({})), "00040000");
    EXPECT_EQ(Hex(tsim::packTkv(confserv)), Hex(Bytes(confservHex)));
    EXPECT_EQ(Hex(tsim::packTkv({Kv::integer("n", -1), Kv::bin("b", "\x01")})),
              Hex(Bytes("0015 0002 01 0001 6E 0004 FFFFFFFF 02 0001 62 0001 01")));
    std::vector<Kv> back;
    std::string err;
    ASSERT_TRUE(tsim::unpackTkv(Bytes(confservHex), back, err)) << err;
    EXPECT_EQ(tsim::describe(back), "{confserv={host='h', port='2020'}}");
    // As a list attribute the packed list is itself the block.
    Msg m = Msg(0).addList(23, confserv);
    // The 24 hex digits are 12 bytes, ending in 002C: the list's leading length doubles as the
    // block's length field, since both count themselves.
    EXPECT_EQ(Hex(tsim::pack(m)).substr(0, 24), Hex(Bytes("01 00000000 00000017 62 002C")));
    EXPECT_EQ(Hex(tsim::listBytes(m.attrs[0])), Hex(Bytes(confservHex)));
    // In turn: no pair count, a length of 5 on 4 bytes, a value claiming 9 bytes where 1 is left,
    // and a value length cut in half. The last two have a correct total length, so only the check
    // inside the pair can refuse them.
    for (const char* bad : {"0004", "0005 0000", "000B 0001 00 0001 6B 0009 61", "0009 0001 00 0001 6B 00"}) {
        EXPECT_FALSE(tsim::unpackTkv(Bytes(bad), back, err)) << bad;
    }
}

// Numbers are split into 7-bit groups, high group first, with the top bit set on the last byte:
// 300 = 2 * 128 + 44 gives 02 AC. A leading FF marks a negative, so -5 is FF 85, and 127, which
// would be a lone FF, gets 00 in front. Names and strings have a length that leaves out their
// closing 00.
TEST(TsimWire, CompactListsInTheirPackedForm) {
    const struct {
        std::vector<Kv> pairs;
        const char* hex;
    } cases[] = {
        {{}, "C560 ED"},
        {{Kv::integer("a", 1)}, "C560 01 81 6100 81 ED"},
        {{Kv::str("b", "x")}, "C560 00 81 6200 81 7800 ED"},
        {{Kv::integer("n", -5)}, "C560 01 81 6E00 FF 85 ED"},
        {{Kv::integer("n", 127)}, "C560 01 81 6E00 00FF ED"},
        {{Kv::integer("n", 300)}, "C560 01 81 6E00 02AC ED"},
        {{Kv::sub("l", {Kv::integer("a", 1)})}, "C560 03 81 6C00 88 C56001816100 81ED ED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(Hex(tsim::packXkv(c.pairs)), Hex(Bytes(c.hex)));
        std::vector<Kv> back;
        std::string err;
        ASSERT_TRUE(tsim::unpackXkv(Bytes(c.hex), back, err)) << err;
        EXPECT_EQ(tsim::describe(back), tsim::describe(c.pairs));
    }
    // The fourth entry's value length 0880 decodes to 8 * 128 = 1024 with three bytes left; the
    // fifth ends before its value.
    for (const char* bad : {"", "C5", "C561 ED", "C560 00 81 6B00 0880 616263", "C560 01 81 6100"}) {
        std::vector<Kv> back;
        std::string err;
        EXPECT_FALSE(tsim::unpackXkv(Bytes(bad), back, err)) << bad;
    }
}

TEST(TsimWire, FramesCarryALengthAndLongBodiesTheExtension) {
    EXPECT_EQ(Hex(tsim::frame("abc")), "00000003616263");
    std::string body(16380, 'x');
    EXPECT_EQ(tsim::frame(body).size(), 16384u);
    body += "yz";
    std::string f = tsim::frame(body);
    // The opening frame has 28 bytes (1C): the 24-character marker and the total body length, 3FFE
    // = 16382. The body follows in ordinary frames of 16380 and 2 bytes, which the reader must
    // join into one.
    EXPECT_EQ(Hex(f.substr(0, 32)), Hex(Bytes("0000001C") + "$PACKET EXTENSION V1.00$" + Bytes("00003FFE")));
    EXPECT_EQ(Hex(f.substr(32, 4)), "00003FFC");
    EXPECT_EQ(Hex(f.substr(32 + 4 + 16380)), Hex(Bytes("00000002") + "yz"));
    // Read back in pieces of every size; an empty frame carries nothing.
    for (std::size_t piece : {1u, 7u, 4096u}) {
        tsim::FrameReader r;
        std::string all = tsim::frame("one") + f + tsim::frame(""), got;
        std::vector<std::string> bodies;
        for (std::size_t at = 0; at < all.size(); at += piece) {
            r.feed(all.data() + at, std::min(piece, all.size() - at));
            // One feed can complete several frames or none, so the reader is drained after each
            // piece.
            while (r.next(got))
                bodies.push_back(got);
        }
        ASSERT_EQ(bodies.size(), 2u) << piece;
        EXPECT_EQ(bodies[0], "one");
        EXPECT_TRUE(bodies[1] == body) << piece;
    }
    tsim::FrameReader r;
    // 0x4000 is 16384, above the 16380 body bytes a frame carries; the four length bytes alone are
    // enough to break the reader.
    std::string broken = Bytes("00004000");
    r.feed(broken.data(), broken.size());
    std::string got;
    EXPECT_FALSE(r.next(got));
    EXPECT_TRUE(r.broken());
}

// A record is 80 bytes: four 4-byte words, then the id padded with zeros.
std::string Record(const char* le4x4, const std::string& id) {
    std::string r = Bytes(le4x4) + id;
    r.resize(80, '\0');
    return r;
}

TEST(TsimWire, DecodesTheHeartbeatDatagramByteForByte) {
    // Fields of a record in host order (this is a little-endian host).
    std::string one = Record("44332211 07000000 09000000 32000000", "ab");
    std::string tail = Bytes("00000003 69 00000001  00000002 69 00000000  00000001 69 00000000  00000000 69 000010E1");
    // The block length 0052 is 82, the 80-byte record plus its 2 length bytes. The total is 12 +
    // 80 + 4 * 9 = 128.
    std::string good = Bytes("05 00000000 00000004 62 0052") + one + tail;
    ASSERT_EQ(good.size(), 128u);
    tsim::Heartbeat hb;
    std::string err;
    ASSERT_TRUE(tsim::decodeHeartbeat(good, hb, err)) << err;
    EXPECT_EQ(hb.pid, 4321u);
    ASSERT_EQ(hb.records.size(), 1u);
    EXPECT_EQ(hb.records[0].osID, 0x11223344u);
    EXPECT_EQ(hb.records[0].threadClass, 7u);
    EXPECT_EQ(hb.records[0].heartbeatCounter, 9u);
    EXPECT_EQ(hb.records[0].flags, 0x32u);
    EXPECT_EQ(hb.records[0].logicID, "ab");

    auto with = [&](std::size_t at, const std::string& b) {
        std::string d = good;
        d.replace(at, b.size(), b);
        return d;
    };
    // Each entry but the first overwrites bytes in place, so the size stays 128 and another check
    // has to refuse it. The tail starts at 92: 97 is the value of attribute 3, raised to 2 with
    // one record present, and 106 is the value of attribute 2, which must be 0.
    const std::pair<const char*, std::string> bad[] = {
        {"size", good.substr(0, 127)},
        {"count byte", with(0, Bytes("04"))},
        {"message id", with(1, Bytes("00000001"))},
        {"records head", with(10, Bytes("0053"))},
        {"record count", with(97, Bytes("00000002"))},
        {"attribute order", with(92, Bytes("00000002"))},
        {"attributes 1 and 2", with(106, Bytes("00000001"))},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(tsim::decodeHeartbeat(b.second, hb, err)) << b.first;
    }
}

TEST(TsimWire, DescribesMessagesWithThePasswordMasked) {
    Msg m = Msg(0).addText(3, "secret").addInt(6, 42).addList(23, {Kv::str("k", "v")}).addBlock(34, "\x01\x02");
    // The mask has five stars for a six-letter password, so it does not give away the length.
    EXPECT_EQ(tsim::describe(m), "RequestRegisterApplication [3 '*****'] [6 42] [23 {k='v'}] [34 0x0102]");
    EXPECT_STREQ(tsim::messageName(44), "RequestProcessInfo");
    EXPECT_STREQ(tsim::messageName(99), "message#99");
    EXPECT_STREQ(tsim::attributeName(6), "Attr_PID");
    // An unknown attribute yields null, unlike an unknown message, which gets a made-up name;
    // callers must check before printing.
    EXPECT_EQ(tsim::attributeName(44), nullptr);
}

} // namespace
