// Base of every handler of a message a Zerrin server sends: the in-place scanner
// of the received XML and the correlation of the answer with its request.
#ifndef KESTOVA_PROTOCOL_OVMRESPONSEMESSAGE_H
#define KESTOVA_PROTOCOL_OVMRESPONSEMESSAGE_H

#include <string>
#include <string_view>

#include "protocol/OvmMessage.h"

// The dispatcher builds a handler, calls doParse(text, length), then (for the
// types that need it) setSocketID, then the handler's process(connection name,
// text), then destroys it. process() reads the attribute and node lists, sets
// the response text and ksReturnCode, then calls setSocketInfo and setTables.
//
// The scanner never reads outside [text, text + length): every search is bounded
// by the length.
class OvmResponseMessage : public OvmMessage {
public:
    // A peer-given message type longer than this is rejected; the longest type
    // the protocol knows has 19 characters.
    static constexpr size_t kMaxMsgTypeLength = 64;

    OvmResponseMessage();
    ~OvmResponseMessage() override;

    // The type parse: declaration, document type, CallId and message type.
    // 1 when all were read, else 0. text is a C string of exactly length
    // bytes: a zero byte earlier or later fails the length check.
    int doParseMsgType(const char* text, int length);
    // The full parse into the process-wide attribute and node lists. 1 on
    // success; 0 when the type parse failed or the text ended inside an item (the
    // lists then keep what was read before).
    int doParse(const char* text, int length);
    // The same parse of the text that typed has given a successful type parse:
    // the type parse's results and own copy are taken over from typed (which
    // keeps none of them) and the parse goes on from where it stopped. A typed
    // object without them parses the text whole.
    int doParse(OvmResponseMessage& typed, const char* text, int length);
    // Correlates the message with its request and records the answer.
    void setTables();
    // The receiving connection's name and the received text, for the receive log.
    // The log shows the parsed text (the own copy), so text is not read here.
    void setSocketInfo(const char* socketName, const char* text);
    // The receiving connection's server TCP port and host.
    void setSocketID(ksPORT port, const char* host);

    const char* getResponseMsgType() const { return pResponseMsgType.c_str(); }
    // The CallId text ("" when the message had none).
    const char* getCallid() const { return pXmlCallid.c_str(); }
    ULONG getNumericCallid() const { return ulCallid; }
    const char* getDest() const { return pDest.c_str(); }
    ksRQ getReqID() const { return reqID; }
    // MonitorInfo's sub-element name (Server, Port or Agent), or null.
    const char* getMsgSubType() const { return bMsgSubTypeSet ? pMsgSubType.c_str() : nullptr; }
    const char* getSubMsgType() const { return getMsgSubType(); }
    ksRET getLastError() const { return ksReturnCode; }
    const char* getSktName() const { return pSktName.c_str(); }
    const char* getHostOfSocket() const { return pHostOfSocket.c_str(); }
    ksPORT getPortOfSocket() const { return ksPortOfSocket; }
    // Empties the attribute list.
    void reset();

    void displayClassVariables();

protected:
    std::string pResponseMsgType;
    // The received text as given to setSocketInfo (not owned).
    std::string_view pXMLMsg;
    std::string pMsgSubType;
    bool bMsgSubTypeSet;
    std::string pDest;
    ksRQ reqID;
    std::string pXmlCallid;
    std::string pSktName;
    std::string pHostOfSocket;
    ksPORT ksPortOfSocket;
    bool bThisIsAccessNumCancelRespMsg;
    ksRET ksReturnCode;
    // Set by a handler that recorded its answer on the request itself (or found
    // that none is to be answered): setTables then applies the call status and
    // writes the receive log, but answers no request.
    bool bAnswerRecorded;

private:
    // Scanner start, position and end in the own copy pXmlMsg. The scan leaves
    // the copy as it is, but for entities translated and names lower-cased in
    // place (bCopyChanged), which the end of the parse undoes.
    char* pBegin;
    char* pParse;
    char* pEnd;
    char* pTemp;
    // Where the message element's name ended: ' ', '/' or '>'.
    char cNameEnd;
    bool bTruncated;
    // A login response's node names are lower-cased.
    bool bLowerNodeNames;
    bool bCopyChanged;

    // The state the full parse starts with.
    void resetParse();
    // What the full parse reads after the type parse.
    int parseBody(const char* text, int length);
    bool parseDeclaration();
    bool parseDocType();
    bool parseCallId();
    bool parseMsgType();
    // False when the MonitorInfo element has no sub-element to read.
    bool parseMonitorInfoHead();
    // A name or value in the own copy (not zero-terminated): where it starts,
    // its length and whether it holds an "&" (entities to translate).
    struct Item {
        char* text = nullptr;
        size_t length = 0;
        bool amp = false;
    };
    // One name='value' item; false at ">" / "/>" (scan left there) or at the end.
    bool scanAttribute(Item& name, Item& value);
    // The same, faster for an item that begins with the usual name and "='"
    // (as "Name='"); the result is the general scan's.
    template <size_t N> bool scanAttribute(Item& name, Item& value, const char (&usual)[N]);
    // Translates the item's entities in place, when it has any.
    void translate(Item& item);
    void scanAttributes();
    void parseChildren();
    void parseNodeData();
    void parseNVPairs();
    // One node in the usual layout; false (nothing read) for any other.
    bool readUsualNode();
    // The text of an element up to "</" (its length in length), the scan left
    // past the next ">"; null when the text ends first.
    char* readElementText(size_t& length);
    char* findChar(char* from, char c) const;
    char* findText(char* from, std::string_view s) const;
    char* scanTo(char* p, char stop, bool& amp) const;
    // The rest of scanTo past an "&" at p.
    char* scanPastAmp(char* p, char stop, bool& amp) const;
    // The name is lower-cased in place for a login response.
    void addNode(char* name, size_t nameLength, std::string_view value);
    void logMissingItem(const char* item);
    void displayToUser();
};

#endif
