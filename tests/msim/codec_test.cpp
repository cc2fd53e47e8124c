// The simulator's own codec against bytes written by hand: the framing, the
// worked examples of the packed message and the packed list, the golden
// registration and log record, and what each reader refuses.
#include "golden.h"
#include "msim/codec.h"

#include <gtest/gtest.h>

using namespace msim;

namespace {

// Returns the raw bytes, not hex digits. Building from the iterators keeps zero bytes, and letters
// and numbers can stand in one list; a constant above 255 does not compile.
std::string hex(std::initializer_list<uint8_t> b) {
    return std::string(b.begin(), b.end());
}

// Every message the reader gives for these bytes, fed one byte at a time.
std::vector<std::string> readAll(const std::string& stream, std::string* error = nullptr) {
    FrameReader r;
    std::vector<std::string> out;
    std::string body, why;
    // Single-byte feeds cut every length field and longer body across calls, so the reader has to
    // keep unfinished input between them.
    for (char c : stream) {
        r.feed(&c, 1);
        for (;;) {
            auto res = r.next(body, why);
            if (res == FrameReader::Result::Message) {
                out.push_back(body);
                continue;
            }
            // Bytes go on being fed after an error, so only the first text is kept; the caller's
            // string must start empty for that.
            if (res == FrameReader::Result::Error && error && error->empty())
                *error = why;
            break;
        }
    }
    return out;
}

} // namespace

TEST(MsimFraming, ShortAndLongMessagesByHand) {
    struct Case {
        std::size_t size;
        // A body of up to 16,380 bytes is one packet. A longer one starts with a 28-byte packet,
        // the 24 characters of the marker and 4 bytes for the announced size, and is then cut into
        // chunks: 40,000 = 16,380 + 16,380 + 7,240.
        std::vector<uint32_t> packets; // lengths as they appear in the stream
    } cases[] = {
        {1, {1}},
        {16380, {16380}},
        {16381, {28, 16380, 1}},
        {40000, {28, 16380, 16380, 7240}},
    };
    for (const Case& c : cases) {
        std::string body(c.size, '\0');
        // The pattern repeats every 256 bytes and 16,380 is no multiple of 256, so the two full
        // chunks of the largest case differ and an exchange of them would show in the body.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = char(i * 7);
        std::string f = frame(body);
        std::size_t at = 0;
        // Reads a big-endian length. The step through uint8_t is needed because a char may be
        // signed, and a byte such as 0xFC would then spread its sign over the upper bits.
        auto lenAt = [&](std::size_t at) {
            return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 |
                   uint32_t(uint8_t(f[at + 2])) << 8 | uint8_t(f[at + 3]);
        };
        for (uint32_t want : c.packets) {
            ASSERT_LE(at + 4, f.size()) << c.size;
            EXPECT_EQ(want, lenAt(at)) << c.size;
            // No chunk in the table is 28 bytes long, so this length marks the extension header
            // alone. Its last 4 bytes are left to the read-back below.
            if (want == 28) {
                EXPECT_EQ(f.substr(at + 4, 24), "$PACKET EXTENSION V1.00$");
            }
            at += 4 + want;
        }
        EXPECT_EQ(at, f.size()) << c.size;
        auto got = readAll(f);
        ASSERT_EQ(got.size(), 1u) << c.size;
        EXPECT_EQ(got[0], body);
    }
}

TEST(MsimFraming, EmptyPacketsAreSkippedAndBadLengthsBreakTheStream) {
    // Four zero bytes are a packet of length 0. Neither the one at the start nor the one between
    // the messages counts as a message or upsets the next length.
    auto got = readAll(hex({0, 0, 0, 0}) + golden::framed("ab") + hex({0, 0, 0, 0}) + golden::framed("c"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "c");

    struct Case {
        std::string stream, error;
    } cases[] = {
        {hex({0, 0, 0x40, 0x00}), "packet length 16384 above 16383"},
        {hex({0x80, 0, 0, 0}), "packet length 2147483648 above 16383"},
        {std::string("p2I\0\0\0", 6), "keep-alive packet on a simple framing"},
        {hex({0, 0, 0, 28}) + "$PACKET EXTENSION V1.00$" + hex({0, 0, 0, 0}),
         "extension header announces 0 bytes"},
        {hex({0, 0, 0, 28}) + "$PACKET EXTENSION V1.00$" + hex({0, 0, 0, 2}) + golden::framed("abc"),
         "chunks run past the announced 2 bytes"},
    };
    for (const Case& c : cases) {
        std::string why;
        // A well-formed packet follows each broken stream, and no message may come of it: the
        // reader does not pick up again after an error.
        auto msgs = readAll(c.stream + golden::framed("after"), &why);
        EXPECT_TRUE(msgs.empty()) << c.error;
        EXPECT_EQ(why, c.error);
    }
    // Length 16,383 is still one packet.
    std::string big(16383, 'x');
    // The reader's limit is 3 bytes above the 16,380 up to which frame() fills a packet.
    auto one = readAll(golden::framed(big));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size(), 16383u);
}

TEST(MsimPacked, WorkedExampleAndEveryLetter) {
    // Integer 1 = 258 added first, then string 2 = "ab", in the order written.
    std::string example = hex({2, 0, 0, 0, 7, 0, 0, 0, 1, 'i', 0, 0, 1, 2, 0, 0, 0, 2, 's', 0, 2, 'a', 'b'});
    Packed p;
    std::string why;
    // The header is 5 bytes, a count byte (2) and the id (7). Each attribute is a 4-byte id, a
    // letter and its value: 0, 0, 1, 2 after 'i' is 1 * 256 + 2 = 258, and 's' has a two-byte
    // length before its text.
    ASSERT_TRUE(decodePacked(example, p, why)) << why;
    EXPECT_EQ(p.id, 7u);
    EXPECT_EQ(p.count, 2u);
    ASSERT_EQ(p.attrs.size(), 2u);
    EXPECT_EQ(p.find(1)->i, 258);
    EXPECT_EQ(p.find(2)->bytes, "ab");
    EXPECT_EQ(encodePacked(p), example);

    Packed q;
    q.id = 9;
    // The length after 'b' counts its own two bytes, so 3 bytes are written as 5. For 65,534 bytes
    // it would be 65,536, one more than two bytes can hold, which calls for 'B' with a 4-byte
    // length of the data alone (0x0000FFFE).
    q.attrs = {Attr::binary(3, hex({1, 2, 3})), Attr::binary(4, std::string(65534, 'z')),
               Attr::text(5, std::string(65536, 't'))};
    q.attrs.push_back(Attr::integer(6, -1));
    // Turns the integer into a 64-bit attribute, whose value is taken from l instead of i.
    q.attrs.back().letter = 'l';
    q.attrs.back().l = 0x0102030405060708ull;
    std::string b = encodePacked(q);
    EXPECT_EQ(b.substr(5, 10), hex({0, 0, 0, 3, 'b', 0, 5, 1, 2, 3}));
    EXPECT_EQ(b[5 + 10 + 4], 'B');
    EXPECT_EQ(b.substr(5 + 10 + 5, 4), hex({0, 0, 0xFF, 0xFE}));
    Packed back;
    ASSERT_TRUE(decodePacked(b, back, why)) << why;
    ASSERT_EQ(back.attrs.size(), 4u);
    EXPECT_EQ(back.attrs[1].bytes.size(), 65534u);
    EXPECT_EQ(back.attrs[2].letter, 'S');
    EXPECT_EQ(back.attrs[3].l, 0x0102030405060708ull);
}

TEST(MsimPacked, RefusesWhatRunsPastItsBytes) {
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {hex({0, 0, 0}), "message of 3 bytes is shorter than its header"},
        {hex({1, 0, 0, 0, 1, 0, 0, 0, 1, 'x', 0}), "unknown type letter x at offset 9"},
        {hex({1, 0, 0, 0, 1, 0, 0, 0, 1, 'i', 0, 0}), "attribute 1 runs past the end of the message"},
        {hex({1, 0, 0, 0, 1, 0, 0, 0, 2, 'b', 0, 1}), "attribute 2: 'b' length 1 below 2"},
        {hex({1, 0, 0, 0, 1, 0, 0, 0, 2, 'b', 0, 9, 1, 2}), "attribute 2 runs past the end of the message"},
        {hex({1, 0, 0, 0, 1, 0, 0, 0, 3, 'S', 0x80, 0, 0, 0}), "attribute 3 has a negative length"},
        {hex({1, 0, 0, 0, 1, 0, 0}), "attribute at offset 5 cut short"},
    };
    // Offsets in the texts count from the start of the message: the header ends at 5 and the first
    // attribute's letter stands at 9. A 'b' length below 2 could not even cover itself, and a
    // length of 9 asks for 7 data bytes where 2 are left.
    for (const Case& c : cases) {
        Packed p;
        std::string why;
        EXPECT_FALSE(decodePacked(c.bytes, p, why)) << c.error;
        EXPECT_EQ(why, c.error);
    }
}

TEST(MsimKvList, WorkedExampleAndLimits) {
    // a = Int 1, b = String xy, l = List {a = Int 1}, u = Unicode hi: 52 bytes.
    std::string nested = hex({0x00, 0x0E, 0x00, 0x01, 0x01, 0x00, 0x01, 'a', 0x00, 0x04, 0, 0, 0, 1});
    // The list starts with its total, itself included, and the pair count, 2 bytes each. A pair is
    // a type byte, a 2-byte key length, the key, a 2-byte value length and the value. That gives 4
    // + 10 + 8 + 20 + 10 = 52 = 0x34, with the nested list's 14 bytes inside the 20.
    std::string example =
        hex({0x00, 0x34, 0x00, 0x04, 0x01, 0x00, 0x01, 'a', 0x00, 0x04, 0,    0,   0,    1,
             0x00, 0x00, 0x01, 'b',  0x00, 0x02, 'x',  'y', 0x03, 0x00, 0x01, 'l', 0x00, 0x0E}) +
        nested + hex({0x04, 0x00, 0x01, 'u', 0x00, 0x04, 0x00, 'h', 0x00, 'i'});
    ASSERT_EQ(example.size(), 52u);
    KvList l;
    std::string why;
    ASSERT_TRUE(decodeKvList(example, l, why)) << why;
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(findKv(l, "a")->i, 1);
    EXPECT_EQ(findKv(l, "b")->value, "xy");
    EXPECT_EQ(findKv(l, "l")->list[0].key, "a");
    EXPECT_EQ(findKv(l, "u")->value, hex({0, 'h', 0, 'i'}));
    EXPECT_EQ(encodeKvList(l), example);

    // A list of more than 65,535 bytes has the total 0 and its big value a 4-byte length.
    KvPair blob;
    blob.type = KvPair::Binary;
    blob.key = "k";
    blob.value.assign(70000, 'v');
    std::string big = encodeKvList({blob});
    EXPECT_EQ(big.substr(0, 4), hex({0, 0, 0, 1}));
    // 0x82 is the binary type 2 with the high bit set, the mark of the 4-byte value length.
    EXPECT_EQ(uint8_t(big[4]), 0x82);
    ASSERT_TRUE(decodeKvList(big, l, why)) << why;
    // l still held the four pairs of the example, so this also shows that decoding does not append
    // to them.
    EXPECT_EQ(l[0].value.size(), 70000u);

    struct Case {
        std::string bytes, error;
    } cases[] = {
        {hex({0, 3, 0}), "list of 3 bytes is shorter than its header"},
        {hex({0, 0, 0, 0}), "list total 0 but 4 bytes"},
        {hex({0, 9, 0, 0}), "list total 9 but 4 bytes"},
        {hex({0, 13, 0, 1, 1, 0, 1, 'a', 0, 3, 0, 0, 0}), "integer of pair 'a' of 3 bytes"},
        {hex({0, 10, 0, 1, 0, 0, 1, 'a', 0, 9}), "value of pair 'a' runs past the list"},
        {hex({0, 6, 0, 0, 7, 7}), "2 bytes after the last pair"},
        {hex({0, 10, 0, 1, 9, 0, 1, 'a', 0, 0}), "pair 'a' of type 9"},
    };
    // The last four rows state a correct total, so the reader gets past that check to the one
    // named in the text.
    for (const Case& c : cases) {
        EXPECT_FALSE(decodeKvList(c.bytes, l, why)) << c.error;
        EXPECT_EQ(why, c.error);
    }
    // Nesting is bounded.
    KvList deep = {KvPair::num("x", 1)};
    // Each turn wraps the list once more, which gives 21 levels in the end. The writer still
    // encodes them; the bound is the reader's.
    for (int k = 0; k < 20; ++k)
        deep = {KvPair::sub("n", deep)};
    EXPECT_FALSE(decodeKvList(encodeKvList(deep), l, why));
    EXPECT_EQ(why, "lists nested deeper than 16");
}

TEST(MsimMessage, GoldenRegistrationAndLogRecord) {
    Message m;
    std::string why;
    ASSERT_TRUE(decodeMessage(golden::kRegister, m, why)) << why;
    EXPECT_EQ(m.type, 101u);
    EXPECT_EQ(m.guid1, 0x01020304u);
    EXPECT_EQ(m.guid2, 0x0506);
    EXPECT_EQ(m.guid3, 0x0708);
    EXPECT_EQ(m.guid4, hex({9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(m.priority, 2);
    // 5 is 1 + 4 and goes with iKey and szKey; the log message below has 3, which is 1 + 2, with
    // iKey and ulKey.
    EXPECT_EQ(m.keyFlags, 5);
    EXPECT_EQ(m.iKey, 7001);
    EXPECT_EQ(m.szKey.value_or(""), "127.0.0.1");
    EXPECT_EQ(m.timeGenerated, 0x5F000000);
    EXPECT_FALSE(m.data.has_value());
    EXPECT_EQ(encodeMessage(m), golden::kRegister);

    ASSERT_TRUE(decodeMessage(golden::kLogMessage, m, why)) << why;
    EXPECT_EQ(m.type, 1101u);
    EXPECT_EQ(m.origin, 101u);
    EXPECT_EQ(m.keyFlags, 3);
    EXPECT_EQ(m.iKey, 101);
    EXPECT_EQ(m.ulKey, 4500u);
    ASSERT_TRUE(m.data.has_value());
    EXPECT_EQ(*m.data, golden::kLogRecord);
    EXPECT_EQ(encodeMessage(m), golden::kLogMessage);

    LogRecord r;
    ASSERT_TRUE(decodeLogRecord(*m.data, r, why)) << why;
    EXPECT_EQ(r.length, 10884);
    EXPECT_EQ(r.timeWritten, 0x5F000001);
    EXPECT_EQ(r.timeGenerated, 0x5F000000);
    EXPECT_EQ(r.origin, 2);
    EXPECT_EQ(r.host.value_or(""), "host1");
    EXPECT_EQ(r.app.value_or(""), "app1");
    EXPECT_EQ(r.header, " Std 04500 ");
    EXPECT_EQ(r.priority, 4);
    EXPECT_EQ(r.id, 4500);
    EXPECT_EQ(r.appDBID, 101);
    EXPECT_EQ(r.appType, 101);
    EXPECT_EQ(r.usec.value_or(-1), 250);
    EXPECT_EQ(r.text, "Connecting");
    EXPECT_FALSE(r.data.has_value());
    EXPECT_EQ(encodeLogRecord(r), golden::kLogRecord);
}

TEST(MsimMessage, RefusesWhatNoClientWrites) {
    Message good;
    std::string why;
    ASSERT_TRUE(decodeMessage(golden::kRegister, good, why));
    // Unpacks the golden registration, applies one change and packs it again, so the packed form
    // stays readable and the refusal comes from the message rules of decodeMessage.
    auto edit = [&](auto change) {
        Packed p;
        decodePacked(golden::kRegister, p, why);
        change(p);
        return encodePacked(p);
    };
    auto drop = [&](uint32_t id) {
        return edit([id](Packed& p) { std::erase_if(p.attrs, [id](const Attr& a) { return a.id == id; }); });
    };
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {drop(12), "attribute 12 missing"},
        {drop(3), "attribute 3 missing"},
        {drop(8), "key flag 1 without attribute 8"},
        {edit([](Packed& p) { p.id = 102; }), "attribute 4 (101) is not the message id (102)"},
        {edit([](Packed& p) { p.attrs.push_back(Attr::integer(5, 1)); }), "attribute 5 twice"},
        {edit([](Packed& p) { p.attrs.push_back(Attr::integer(9, 1)); }), "attribute 9 without key flag 2"},
        {edit([](Packed& p) {
             for (Attr& a : p.attrs)
                 if (a.id == 3)
                     a.bytes.pop_back();
         }),
         "attribute 3 has 7 bytes, not 8"},
        {edit([](Packed& p) {
             for (Attr& a : p.attrs)
                 if (a.id == 10)
                     a = Attr::integer(10, 1);
         }),
         "attribute 10 is 'i', not a text"},
        {edit([](Packed& p) {
             p.attrs.push_back(Attr::binary(15, "abc"));
             p.attrs.push_back(Attr::integer(16, 4));
         }),
         "attribute 16 says 4 bytes, 15 has 3"},
        {edit([](Packed& p) { p.attrs.push_back(Attr::binary(11, "junk")); }),
         "attribute 11: pair 0 cut short"},
    };
    for (const Case& c : cases) {
        Message m;
        EXPECT_FALSE(decodeMessage(c.bytes, m, why)) << c.error;
        EXPECT_EQ(why, c.error);
    }
}

TEST(MsimLogRecord, LimitsAndOptionalAttributes) {
    LogRecord base;
    std::string why;
    ASSERT_TRUE(decodeLogRecord(golden::kLogRecord, base, why));
    auto with = [&](auto change) {
        Packed p;
        decodePacked(golden::kLogRecord, p, why);
        change(p);
        return encodePacked(p);
    };
    // Replaces the value in place, so the order of the attributes stays; an id the golden record
    // lacks would leave the record unchanged.
    auto setText = [&](uint32_t id, std::size_t n) {
        return with([=](Packed& p) {
            for (Attr& a : p.attrs)
                if (a.id == id)
                    a = Attr::text(id, std::string(n, 'x'));
        });
    };
    // Two limits are tested on both sides: 10,000 and 64 bytes still pass, one byte more does not.
    // In the last row, adding attribute 10 makes attribute 12 required.
    struct Case {
        std::string bytes;
        bool ok;
        std::string error;
    } cases[] = {
        {setText(9, 10000), true, ""},
        {setText(9, 10001), false, "attribute 9 has 10001 bytes, at most 10000 fit"},
        {setText(7, 64), true, ""},
        {setText(7, 65), false, "attribute 7 has 65 bytes, at most 64 fit"},
        {setText(13, 482), false, "attribute 13 has 482 bytes, at most 481 fit"},
        {with([](Packed& p) { std::erase_if(p.attrs, [](const Attr& a) { return a.id == 8; }); }), false,
         "attribute 8 missing"},
        {with([](Packed& p) { p.id = 5; }), false, "log record with message id 5"},
        {with([](Packed& p) {
             for (Attr& a : p.attrs)
                 if (a.id == 16)
                     a = Attr::text(16, "250");
         }),
         true, ""},
        {with([](Packed& p) { p.attrs.push_back(Attr::integer(10, 3)); }), false, "attribute 12 missing"},
    };
    for (const Case& c : cases) {
        LogRecord r;
        EXPECT_EQ(decodeLogRecord(c.bytes, r, why), c.ok) << c.error;
        if (!c.ok) {
            EXPECT_EQ(why, c.error);
        }
    }
    // Attached data round trip; a string usec is passed over.
    LogRecord d = base;
    // dataLen is not set here, yet 3 must come back.
    d.data = std::string("\x01\x02\x03", 3);
    d.dataFmt = 1;
    LogRecord back;
    ASSERT_TRUE(decodeLogRecord(encodeLogRecord(d), back, why)) << why;
    EXPECT_EQ(back.data.value_or(""), d.data.value());
    EXPECT_EQ(back.dataLen.value_or(0), 3);
    EXPECT_EQ(back.dataFmt.value_or(0), 1);
    LogRecord noUsec;
    // Index 7 is the row with attribute 16 as a text; a row put in above it would shift this
    // index.
    ASSERT_TRUE(decodeLogRecord(cases[7].bytes, noUsec, why));
    EXPECT_FALSE(noUsec.usec.has_value());
}
