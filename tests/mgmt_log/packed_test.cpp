// Packed log records: the attributes written, data of every size, the limits
// a record must keep to be read back, and what the reader refuses.
#include <vector>

#include "log_testing.h"
#include "mgmt/log/LogPackedRecord.h"

namespace {

// The fields hold distinct values, so two attributes swapped on the way through packing and
// reading would show. The mask, the format and the external flag are set as well, because the
// round trip expects them to come back as 0 and nullptr.
struct Record {
    TLogMessage r;
    Record() {
        logInitMessage(nullptr, &r);
        r.timeGenerated = logtest::kSecond;
        r.timeWritten = logtest::kSecond + 1;
        r.usec = 123456;
        r.priority = LOG_MSG_ERROR;
        r.priorityMask = LOG_MASK_STANDARD;
        r.ID = 5060;
        r.origin = 0;
        r.category = LOG_CATEGORY_AUDIT;
        r.appType = static_cast<CfgAppType>(9);
        r.appDBID = 77;
        std::strcpy(r._hostname, "host1");
        std::strcpy(r._appname, "app");
        std::strcpy(r.header, "14:03:07.123 Std 05060 ");
        std::strcpy(r.text, "Application started");
        r.format = "x";
        r.is_external = 1;
    }
};

// Packs into a buffer on the stack and returns a copy, since that buffer is gone once the function
// returns. The record is taken by non-const reference: packing can shorten its datalen, which
// DataOfEverySize checks.
std::vector<unsigned char> pack(TLogMessage& r) {
    unsigned char buf[kLogPackBuffer];
    GCMessage msg(0, buf, sizeof buf);
    int n = logPackLogMessage2(&r, msg);
    return std::vector<unsigned char>(msg.get_buffer(), msg.get_buffer() + n);
}

// The type letter and the length field of attribute `id` in packed bytes.
struct Attr {
    // A letter of 0 is what find() returns for an attribute that isn't there.
    char letter = 0;
    uint32_t length = 0;
};
// Walks the attributes from offset 5, past the count byte and a four-byte word. An attribute
// starts with a four-byte big-endian id and a type letter; the value's layout depends on the
// letter. The loop checks just those five bytes against the size, so the input must be well
// formed.
Attr find(const std::vector<unsigned char>& b, uint32_t id) {
    size_t at = 5;
    while (at + 5 <= b.size()) {
        uint32_t aid =
            (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
        char t = static_cast<char>(b[at + 4]);
        at += 5;
        uint32_t len = 0;
        size_t skip = 0;
        // An integer has a fixed value of four bytes and no length field, so len stays 0.
        if (t == 'i') {
            skip = 4;
        } else if (t == 's' || t == 'b') {
            len = (uint32_t(b[at]) << 8) | b[at + 1];
            // The two-byte length of a 'b' attribute counts itself, that of an 's' does not. For
            // 20 bytes of data the field reads 22 and the skip is 2 + 20 = 22.
            skip = 2 + (t == 'b' ? len - 2 : len);
        } else {
            // Other letters, 'B' among them, have a four-byte length that does not count itself:
            // 65534 bytes of data are skipped as 4 + 65534.
            len = (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
                  b[at + 3];
            skip = 4 + len;
        }
        if (aid == id)
            return {t, len};
        at += skip;
    }
    return {};
}

TEST(PackedRecord, RoundTrip) {
    Record in;
    auto bytes = pack(in.r);
    // The first byte is the number of attributes: 14 without data, 17 with it.
    EXPECT_EQ(14, bytes[0]);
    EXPECT_EQ(0u, (uint32_t(bytes[1]) << 24) | bytes[2] << 16 | bytes[3] << 8 | bytes[4]);
    // The first attribute: id 0, an integer, 10,884.
    EXPECT_EQ((std::vector<unsigned char>{0, 0, 0, 0, 'i', 0, 0, 0x2A, 0x84}),
              std::vector<unsigned char>(bytes.begin() + 5, bytes.begin() + 14));
    TLogMessage out;
    // The pattern makes a field the reader leaves alone visible: the checks for 0 and nullptr
    // below hold only if the reader writes those fields itself.
    std::memset(&out, 0x5A, sizeof out);
    ASSERT_EQ(0, logUnPackLogMessage(&out, bytes.data(), bytes.size()));
    EXPECT_EQ(kLogRecordLength, out.length);
    EXPECT_EQ(in.r.timeGenerated, out.timeGenerated);
    EXPECT_EQ(in.r.timeWritten, out.timeWritten);
    EXPECT_EQ(123456, out.usec);
    EXPECT_EQ(LOG_MSG_ERROR, out.priority);
    EXPECT_EQ(5060, out.ID);
    EXPECT_EQ(0, out.origin);
    EXPECT_EQ(LOG_CATEGORY_AUDIT, out.category);
    EXPECT_EQ(9, out.appType);
    EXPECT_EQ(77u, out.appDBID);
    EXPECT_STREQ("14:03:07.123 Std 05060 ", out.header);
    EXPECT_STREQ("Application started", out.text);
    // The name pointers must lead into the record's own arrays, not into the packed bytes, which
    // may go away before the record does.
    EXPECT_EQ(out._hostname, out.hostname);
    EXPECT_EQ(out._appname, out.appname);
    EXPECT_STREQ("host1", out.hostname);
    EXPECT_STREQ("app", out.appname);
    EXPECT_EQ(0, out.priorityMask);
    EXPECT_EQ(nullptr, out.format);
    EXPECT_EQ(nullptr, out.parameters);
    EXPECT_EQ(0, out.is_external);
    EXPECT_EQ(0, out.datalen);
    EXPECT_EQ(nullptr, out.data);
    EXPECT_EQ(0, logNetFreeMessageData(&out));
    EXPECT_EQ(LOG_ERR_PARAM, logNetFreeMessageData(nullptr));
}

TEST(PackedRecord, DataOfEverySize) {
    // The sizes stand around the 16-bit limit. 65533 + 2 = 65535 still fits the length field of
    // 'b'; 65534 + 2 would not, so the letter becomes 'B', whose length is the plain size. Data of
    // 70000 bytes is cut to 65535.
    struct Case {
        int size;
        char letter;
        uint32_t length;
        int carried;
    } cases[] = {{20, 'b', 22, 20},
                 {65533, 'b', 65535, 65533},
                 {65534, 'B', 65534, 65534},
                 {70000, 'B', 65535, 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Record in;
        std::vector<char> data(static_cast<size_t>(c.size));
        // Steps of 7 run through all 256 byte values before repeating, so data shifted by a few
        // bytes fails the comparison.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<char>(i * 7);
        in.r.data = data.data();
        in.r.datalen = c.size;
        in.r.dataFmt = LOG_DATA_FMT_HEX;
        auto bytes = pack(in.r);
        EXPECT_EQ(17, bytes[0]);
        EXPECT_EQ(c.carried, in.r.datalen); // cut in the caller's record too
        Attr a = find(bytes, 12);
        EXPECT_EQ(c.letter, a.letter);
        EXPECT_EQ(c.length, a.length);
        TLogMessage out;
        ASSERT_EQ(0, logUnPackLogMessage(&out, bytes.data(), bytes.size()));
        ASSERT_EQ(c.carried, out.datalen);
        EXPECT_EQ(0, std::memcmp(data.data(), out.data, static_cast<size_t>(c.carried)));
        EXPECT_EQ(LOG_DATA_FMT_HEX, out.dataFmt);
        // The reader gives the record its own copy of the data, which the caller must release; the
        // pointer is cleared on the way.
        logNetFreeMessageData(&out);
        EXPECT_EQ(nullptr, out.data);
    }
    Record none;
    none.r.datalen = 5; // no data pointer: no data attributes
    EXPECT_EQ(14, pack(none.r)[0]);
}

// Bytes made by hand: every attribute the reader requires, then the test's.
std::vector<unsigned char> handMade(void (*extra)(GCMessage&), bool names = true, int textLen = 4) {
    GCMessage m(0);
    for (uint32_t id : {0u, 2u, 4u, 6u})
        m.add_int_attrib(id, 1);
    if (names) {
        m.add_string_attrib(7, "h");
        m.add_string_attrib(8, "a");
    }
    m.add_string_attrib(13, "");
    for (uint32_t id : {1u, 3u, 5u, 14u, 15u})
        m.add_int_attrib(id, 2);
    std::string text(static_cast<size_t>(textLen), 't');
    m.add_string_attrib(9, text.c_str());
    if (extra)
        extra(m);
    return std::vector<unsigned char>(m.get_buffer(), m.get_buffer() + m.get_size());
}

// Drops n bytes from the end; n must not exceed the size, or the subtraction wraps round. With 3
// the cut falls inside the four-byte text, the last attribute of handMade().
std::vector<unsigned char> cut(std::vector<unsigned char> b, size_t n) {
    b.resize(b.size() - n);
    return b;
}

TEST(PackedRecord, WhatTheReaderRefuses) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        int result;
        int usec;
    } cases[] = {
        {"the minimum", handMade(nullptr), 0, 0},
        {"a text of 10,000 bytes", handMade(nullptr, true, 10000), 0, 0},
        {"a text of 10,001 bytes", handMade(nullptr, true, 10001), -1, 0},
        {"no names", handMade(nullptr, false), -1, 0},
        {"usec as a string is passed over", handMade([](GCMessage& m) { m.add_string_attrib(16, "5"); }), 0,
         0},
        {"usec", handMade([](GCMessage& m) { m.add_int_attrib(16, 5); }), 0, 5},
        {"a length without data", handMade([](GCMessage& m) { m.add_int_attrib(10, 4); }), -1, 0},
        {"a length that is not the data's", handMade([](GCMessage& m) {
             // The length attribute says 10 while the data attribute brings 5 bytes; the two must
             // agree.
             m.add_int_attrib(10, 10);
             m.add_binary_attrib(12, "12345", 5);
         }),
         -1, 0},
        {"a negative length", handMade([](GCMessage& m) {
             m.add_int_attrib(10, -1);
             m.add_binary_attrib(12, "", 0);
         }),
         -1, 0},
        {"more data than a sender writes", handMade([](GCMessage& m) {
             static std::vector<char> big(70000, 'd');
             // Both attributes agree on 70000 here, so it is the size itself that is refused: a
             // packed record carries at most 65535 bytes.
             m.add_int_attrib(10, 70000);
             m.add_binary_attrib(12, big.data(), 70000);
         }),
         -1, 0},
        {"data of its length", handMade([](GCMessage& m) {
             m.add_int_attrib(10, 5);
             m.add_binary_attrib(12, "12345", 5);
         }),
         0, 0},
        {"a length of 0 and no bytes", handMade([](GCMessage& m) {
             m.add_int_attrib(10, 0);
             m.add_binary_attrib(12, "", 0);
         }),
         0, 0},
        {"cut short", cut(handMade(nullptr), 3), -1, 0},
        {"nothing", {}, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLogMessage out;
        // For the case without bytes, data() may be a null pointer, passed with a size of 0.
        EXPECT_EQ(c.result, logUnPackLogMessage(&out, c.bytes.data(), c.bytes.size()));
        if (c.result == 0) {
            EXPECT_EQ(c.usec, out.usec);
            logNetFreeMessageData(&out);
        } else {
            // The record starts out uninitialised, so a null pointer here shows that the reader
            // cleared it before failing and left the caller nothing to free.
            EXPECT_EQ(nullptr, out.data);
        }
    }
}

} // namespace
