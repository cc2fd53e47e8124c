// The 6-byte frame header of the Zerrin protocol.
#ifndef KESTOVA_PROTOCOL_YORHEADER_H
#define KESTOVA_PROTOCOL_YORHEADER_H

#include <cstddef>
#include <cstdint>

#include "kestova/kestova_types.h"

// On the wire, big-endian: 16-bit type (0 keep-alive request, 1 keep-alive
// response, 2 error, 3 data), 16-bit length (XML bytes plus 2), version byte 2,
// application-id byte 0. Only a data frame is followed by length - 2 XML bytes.
class YORHeader {
public:
    static constexpr int kLength = 6;
    static constexpr uint16_t kKeepAliveRequest = 0;
    static constexpr uint16_t kKeepAliveResponse = 1;
    static constexpr uint16_t kError = 2;
    static constexpr uint16_t kData = 3;
    // The length field counts 2 beyond the XML bytes, so at most 65,533 XML bytes.
    static constexpr int kMaxXMLLength = 0xFFFF - 2;
    static constexpr unsigned char requestYorHeaderData[kLength] = {0, 0, 0, 2, 2, 0};
    static constexpr unsigned char responseYorHeaderData[kLength] = {0, 1, 0, 2, 2, 0};

    YORHeader();
    virtual ~YORHeader();

    void setYorHeader(const unsigned char* bytes);
    const unsigned char* getYorHeader() const { return yorHeaderData; }
    int length() const { return kLength; }

    // Load the fixed keep-alive header and return it, ready to send.
    const unsigned char* getRequest();
    const unsigned char* getResponse();

    // Loads the data header for an XML text of xmlLength bytes (0 to 65,533).
    // False, header unchanged, for a length the field cannot carry.
    bool setDataHeader(size_t xmlLength);

    bool isKeepAliveRequest() const { return getType() == kKeepAliveRequest; }
    bool isKeepAliveResponse() const { return getType() == kKeepAliveResponse; }
    bool isYorErrorMsg() const { return getType() == kError; }
    bool isDataMsg() const { return getType() == kData; }
    uint16_t getType() const { return static_cast<uint16_t>(yorHeaderData[0] << 8 | yorHeaderData[1]); }

    // The number of XML bytes that follow the header: the length field minus 2.
    // A field of 0 or 1 is malformed and gives -1, never a huge count.
    int getXMLMsgLen();
    // True when the length field is 0 or 1 (see getXMLMsgLen).
    bool isMalformedLength() const;

    // Checks the header and keeps what its description is made of; 1 when
    // valid, 0 otherwise. The port only goes into the log lines.
    int verifyHdr(ksPORT port);
    // The description of the header verifyHdr checked, as far as its checks
    // went (hex dump of the 6 bytes for a bad type); written when first asked
    // for, as only a debug line shows it.
    const char* getYorHdrString() const;
    // The type name verifyHdr found ("" for a bad type).
    const char* getMsgType() const { return msgType; }
    uint16_t getMsgLen() const { return msgLen; }

private:
    // Large enough for the longest description:
    // type = "Keep Alive Response" length=65535 version=255 application ID=255
    mutable char pYorHdrString[96];
    // What the description is made of: the bytes verifyHdr checked and how
    // many of its items it reached (0: none yet, or already written).
    unsigned char describedData[kLength];
    mutable uint8_t describeItems;
    unsigned char yorHeaderData[kLength];
    uint16_t msgLen;
    char msgType[20];
};

#endif
