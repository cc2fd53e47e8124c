// Base of every request and response object of the Zerrin protocol.
#ifndef KESTOVA_PROTOCOL_OVMMESSAGE_H
#define KESTOVA_PROTOCOL_OVMMESSAGE_H

#include <cstdint>
#include <string>

#include "kestova/kestova_types.h"
#include "protocol/YORHeader.h"
#include "settings/CallStatus.h"

// Request id, IVR port, call id, call status, response text, XML text and frame
// header of one message. Owned texts are std::string, which keeps the grow-only
// reuse of their buffers.
class OvmMessage {
public:
    OvmMessage();
    virtual ~OvmMessage();
    OvmMessage(const OvmMessage&) = delete;
    OvmMessage& operator=(const OvmMessage&) = delete;

    // Bytes of the frame to send: the XML text plus the 6-byte header.
    int length() const { return static_cast<int>(pXmlMsg.size()) + YORHeader::kLength; }
    // The XML text, or "pXmlMsg=0" when there is none.
    const char* getXMLMsg() const { return bXmlMsgSet ? pXmlMsg.c_str() : "pXmlMsg=0"; }
    // The response text; never null once constructed ("OK" at first).
    const char* getResponseText() const { return pResponseText.c_str(); }
    // An empty text leaves an empty response text; null changes nothing.
    void setResponseText(const char* text);
    void setResponseText(const std::string& text) { pResponseText = text; }
    ULONG getCallid() const { return ulCallid; }
    ksPORT getPort() const { return ksPort; }
    ksRQ getRequestID() const { return ksRq; }
    CallStatus getCallStatus() const { return eCallStatus; }
    ksCI_TYPE getKsCiType() const { return eKsCiType; }
    const YORHeader& getYorHdr() const { return yorHdr; }

    // Debug trace of the message (call id, port, request id, call status,
    // call-information type, response text).
    void displayClassVariables();

protected:
    ksRQ ksRq;
    CallStatus eCallStatus;
    std::string pResponseText;
    // The response text holds a caller's user data (a UDataResp answer): the
    // displays follow the log's user-data rule.
    bool bUserDataText = false;
    // Name and value of the item the response scanner read last (point into
    // the scanner's own copy of the text).
    char* pValue;
    char* pKey;
    // The built envelope of a request; a response's own copy of the received text.
    std::string pXmlMsg;
    bool bXmlMsgSet;
    ULONG ulCallid;
    YORHeader yorHdr;
    ksPORT ksPort;
    ksCI_TYPE eKsCiType;
    // The CallId element of a request (a response keeps its CallId text apart).
    std::string pXmlCallid;
};

#endif
