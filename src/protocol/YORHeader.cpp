// The Zerrin frame header: building, checking and describing it.
#include "protocol/YORHeader.h"

#include <cstdio>
#include <cstring>

#include "protocol/ProtocolLog.h"

namespace {
// Indexed by the header's type field, so the order must match the values of kKeepAliveRequest (0)
// to kData (3).
const char* const kTypeNames[] = {"Keep Alive Request", "Keep Alive Response", "Error", "Data"};

// Event 20070 names the failing item; the own line has its own text.
void logCheckFailure(ksPORT port, const char* item, const char* fmt, int value) {
    if (protoLogToVantrel()) {
        protoLogEvent(trace, 20070, item);
        return;
    }
    // Only this branch uses fmt and value; the event carries just the item.
    char text[64];
    snprintf(text, sizeof text, fmt, value);
    protoLog(trace, port, "YORHeader::verifyHdr()", "%s", text);
}

void hexDump(char* out, size_t outSize, const unsigned char* bytes, int count) {
    size_t at = 0;
    // Each byte needs two digits plus room for the terminator, which the next byte's digits
    // overwrite; six bytes fill 13 characters.
    for (int i = 0; i < count && at + 3 <= outSize; ++i, at += 2)
        snprintf(out + at, outSize - at, "%02X", bytes[i]);
}
} // namespace

// Every message object carries a header, so only what is read before
// verifyHdr fills the texts is cleared.
YORHeader::YORHeader() : describedData{}, describeItems(0), yorHeaderData{}, msgLen(0) {
    pYorHdrString[0] = '\0';
    msgType[0] = '\0';
}

YORHeader::~YORHeader() = default;

void YORHeader::setYorHeader(const unsigned char* bytes) {
    memcpy(yorHeaderData, bytes, kLength);
}

const unsigned char* YORHeader::getRequest() {
    setYorHeader(requestYorHeaderData);
    return yorHeaderData;
}

const unsigned char* YORHeader::getResponse() {
    setYorHeader(responseYorHeaderData);
    return yorHeaderData;
}

bool YORHeader::setDataHeader(size_t xmlLength) {
    // Tested before 2 is added, so the sum fits the 16-bit field.
    if (xmlLength > static_cast<size_t>(kMaxXMLLength))
        return false;
    // For 300 XML bytes the field is 302, or 0x012E, sent as 0x01 then 0x2E.
    const size_t field = xmlLength + 2;
    const unsigned char bytes[kLength] = {
        0, kData, static_cast<unsigned char>(field >> 8), static_cast<unsigned char>(field & 0xFF), 2, 0};
    setYorHeader(bytes);
    return true;
}

// Reads the field without storing it in msgLen, unlike getXMLMsgLen.
bool YORHeader::isMalformedLength() const {
    return (yorHeaderData[2] << 8 | yorHeaderData[3]) < 2;
}

int YORHeader::getXMLMsgLen() {
    msgLen = static_cast<uint16_t>(yorHeaderData[2] << 8 | yorHeaderData[3]);
    return msgLen < 2 ? -1 : msgLen - 2;
}

namespace {
// How far verifyHdr's description goes.
enum : uint8_t { kNothing = 0, kHexDump, kTypeAndLength, kUpToVersion, kAllItems };
} // namespace

// Checks type, length, version and application id in that order and stops at the first failure.
// describeItems is raised along the way, so getYorHdrString later shows only the items reached.
int YORHeader::verifyHdr(ksPORT port) {
    const uint16_t type = getType();
    msgType[0] = '\0';
    // A copy, because yorHeaderData may be loaded with another header before the description is
    // asked for.
    memcpy(describedData, yorHeaderData, kLength);
    // Must come before the kTypeNames lookup, which has no entry above kData. On this path msgLen
    // keeps its earlier value.
    if (type > kData) {
        describeItems = kHexDump;
        logCheckFailure(port, "type", "Yor Header type is invalid", 0);
        return 0;
    }
    const size_t nameLen = strlen(kTypeNames[type]);
    // The longest name, "Keep Alive Response", takes 19 characters and its terminator, exactly
    // filling msgType.
    memcpy(msgType, kTypeNames[type], nameLen + 1);
    msgLen = static_cast<uint16_t>(yorHeaderData[2] << 8 | yorHeaderData[3]);
    // Set ahead of the length check so that a bad length still appears in the description; a bad
    // version also stops at this level.
    describeItems = kTypeAndLength;
    if (msgLen < 2) {
        logCheckFailure(port, "length", "Yor Header length %d is invalid", msgLen);
        return 0;
    }
    if (yorHeaderData[4] != 2) {
        logCheckFailure(port, "version", "Yor Header version %d is invalid", yorHeaderData[4]);
        return 0;
    }
    describeItems = kUpToVersion;
    if (yorHeaderData[5] != 0) {
        logCheckFailure(port, "application id", "Yor Header app %d is invalid", yorHeaderData[5]);
        return 0;
    }
    describeItems = kAllItems;
    return 1;
}

// Writes the text on the first call after verifyHdr, and later calls return the same buffer. The
// bytes 00 03 01 2E 02 00 give type = "Data" length=302 version=2 application ID=0.
const char* YORHeader::getYorHdrString() const {
    if (describeItems == kNothing)
        return pYorHdrString;
    const unsigned char* d = describedData;
    const size_t size = sizeof pYorHdrString;
    if (describeItems == kHexDump) {
        hexDump(pYorHdrString, size, d, kLength);
    } else {
        // Any level above kHexDump means the type passed its check, so it can index kTypeNames.
        const uint16_t type = static_cast<uint16_t>(d[0] << 8 | d[1]);
        const int length = d[2] << 8 | d[3];
        int at = snprintf(pYorHdrString, size, "type = \"%s\" length=%d ", kTypeNames[type], length);
        if (describeItems >= kUpToVersion)
            at += snprintf(pYorHdrString + at, size - static_cast<size_t>(at), "version=%d ", d[4]);
        if (describeItems == kAllItems)
            snprintf(pYorHdrString + at, size - static_cast<size_t>(at), "application ID=%d", d[5]);
    }
    // Marks the text as written; the next verifyHdr raises the level again and the buffer is then
    // overwritten.
    describeItems = kNothing;
    return pYorHdrString;
}
