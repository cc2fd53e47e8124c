// The 6-byte frame header: fixed keep-alives, data headers at the limits, and the
// check with its description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/OvmMessage.h"
#include "protocol/YORHeader.h"

namespace {
// Checks the six bytes that YORHeader builds and reads back, and the values a new OvmMessage
// starts with. Headers are made with setDataHeader() or the keep-alive getters, or loaded raw with
// setYorHeader(), and then judged by verifyHdr(). The description belongs to the last verifyHdr()
// call, so the tests check a header before they ask for its text. bytes() copies the six bytes
// into a vector so that a mismatch is printed byte by byte; its pointer must have kLength bytes
// behind it.
std::vector<unsigned char> bytes(const unsigned char* p) {
    return {p, p + YORHeader::kLength};
}
} // namespace

TEST(YORHeaderTest, KeepAliveHeadersAreTheFixedSixBytes) {
    YORHeader h;
    EXPECT_EQ(bytes(h.getRequest()), (std::vector<unsigned char>{0, 0, 0, 2, 2, 0}));
    // Asked right after getRequest(), this shows that the getter also leaves the object holding
    // that header.
    EXPECT_TRUE(h.isKeepAliveRequest());
    EXPECT_EQ(bytes(h.getResponse()), (std::vector<unsigned char>{0, 1, 0, 2, 2, 0}));
    EXPECT_TRUE(h.isKeepAliveResponse());
    EXPECT_FALSE(h.isDataMsg());
    EXPECT_EQ(h.length(), 6);
    // The length field is 2 here and counts only the version and application id bytes, so no XML
    // follows.
    EXPECT_EQ(h.getXMLMsgLen(), 0);
}

TEST(YORHeaderTest, DataHeaderCarriesTheXmlLengthPlusTwo) {
    struct Case {
        size_t xml;
        unsigned char l1, l2;
    };
    // The field is the XML length plus two, high byte first: 120 gives 122, which is 00 7A, and
    // 65533 gives 65535, which is FF FF. One more would need 65536, beyond two bytes, so
    // setDataHeader() has to refuse it.
    for (const Case& c :
         {Case{0, 0x00, 0x02}, Case{120, 0x00, 0x7A}, Case{65528, 0xFF, 0xFA}, Case{65533, 0xFF, 0xFF}}) {
        SCOPED_TRACE(c.xml);
        YORHeader h;
        ASSERT_TRUE(h.setDataHeader(c.xml));
        EXPECT_EQ(bytes(h.getYorHeader()), (std::vector<unsigned char>{0, 3, c.l1, c.l2, 2, 0}));
        EXPECT_TRUE(h.isDataMsg());
        EXPECT_EQ(h.getXMLMsgLen(), static_cast<int>(c.xml));
        EXPECT_EQ(h.verifyHdr(0), 1);
    }
    YORHeader h;
    EXPECT_FALSE(h.setDataHeader(65534)) << "the length field cannot carry it";
}

TEST(YORHeaderTest, DescriptionOfAValidDataHeader) {
    YORHeader h;
    h.setDataHeader(120);
    ASSERT_EQ(h.verifyHdr(7), 1);
    EXPECT_STREQ(h.getYorHdrString(), "type = \"Data\" length=122 version=2 application ID=0");
    EXPECT_STREQ(h.getMsgType(), "Data");
    // The description is of the header that was checked, however often it is
    // asked for and whatever the header holds later.
    h.setYorHeader(YORHeader::requestYorHeaderData);
    EXPECT_STREQ(h.getYorHdrString(), "type = \"Data\" length=122 version=2 application ID=0");
    ASSERT_EQ(h.verifyHdr(7), 1);
    EXPECT_STREQ(h.getYorHdrString(), "type = \"Keep Alive Request\" length=2 version=2 application ID=0");
    EXPECT_STREQ(YORHeader().getYorHdrString(), "") << "nothing checked yet";
}

TEST(YORHeaderTest, InvalidHeaders) {
    struct Case {
        std::vector<unsigned char> header;
        const char* description;
    };
    // The description grows field by field and stops before the first bad one: a wrong version
    // byte leaves type and length, a wrong application id leaves the version as well. With an
    // unknown type it is the six bytes as twelve hex digits.
    const Case cases[] = {
        {{0, 5, 0, 2, 2, 0}, "000500020200"},                             // unknown type: hex dump
        {{0, 1, 0, 2, 3, 0}, "type = \"Keep Alive Response\" length=2 "}, // bad version byte
        {{0, 3, 0, 9, 2, 1}, "type = \"Data\" length=9 version=2 "},      // bad application id
        {{0x12, 0x34, 0, 2, 2, 0}, "123400020200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        YORHeader h;
        h.setYorHeader(c.header.data());
        EXPECT_EQ(h.verifyHdr(0), 0);
        EXPECT_STREQ(h.getYorHdrString(), c.description);
    }
}

TEST(YORHeaderTest, LengthFieldZeroOrOneIsMalformedNotAHugeCount) {
    // Taking two from a field of 0 or 1 would give a negative count, so both report -1 and fail
    // the check. The smallest valid field is 2, an empty XML text.
    for (unsigned char len : {0, 1}) {
        YORHeader h;
        const unsigned char header[] = {0, 3, 0, len, 2, 0};
        h.setYorHeader(header);
        EXPECT_TRUE(h.isMalformedLength());
        EXPECT_EQ(h.getXMLMsgLen(), -1);
        EXPECT_EQ(h.verifyHdr(0), 0);
    }
    YORHeader ok;
    ok.setDataHeader(0);
    EXPECT_FALSE(ok.isMalformedLength());
}

TEST(OvmMessageTest, FreshMessageAndResponseText) {
    OvmMessage m;
    EXPECT_EQ(m.getPort(), 0xFFFFFFFFu);
    EXPECT_EQ(m.getRequestID(), 0xFFFFFFFFu);
    EXPECT_EQ(m.getCallStatus(), NoChange);
    EXPECT_EQ(m.getKsCiType(), ksCI_UNKNOWN);
    EXPECT_EQ(m.getCallid(), 0u);
    EXPECT_STREQ(m.getResponseText(), "OK");
    EXPECT_STREQ(m.getXMLMsg(), "pXmlMsg=0");
    // Without an XML text the length is that of the header alone.
    EXPECT_EQ(m.length(), 6);
    m.setResponseText("");
    EXPECT_STREQ(m.getResponseText(), "") << "empty, not \"NULL\"";
    m.setResponseText(static_cast<const char*>(nullptr));
    EXPECT_STREQ(m.getResponseText(), "");
}
