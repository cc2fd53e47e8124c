// Base of every request the library sends to a Zerrin server: the CallId, the
// envelope, the frame header and the registration in the tables.
#ifndef KESTOVA_PROTOCOL_OVMREQUESTMESSAGE_H
#define KESTOVA_PROTOCOL_OVMREQUESTMESSAGE_H

#include <string>
#include <string_view>

#include "protocol/OvmMessage.h"
#include "protocol/XmlEscaped.h"
#include "protocol/XmlWriter.h"

class KeyValuePairList;

// A request class derives from this, stores its values, sets bNewCall,
// eCallStatus or eKsCiType where it has them, and calls process() as the last
// step of its constructor. Its setXMLRequest() builds the attribute text (an
// XmlWriter is the way to escape outside texts), passes it to setXMLAttributes,
// optionally builds a node list with setXMLElement, and ends with
// setXMLRequestStd().
class OvmRequestMessage : public OvmMessage {
public:
    // The XML declaration and document type that begin every request.
    static constexpr std::string_view kXmlProlog =
        "<?xml version='1.0' encoding=\"ISO-8859-1\"?><!DOCTYPE QormMsg SYSTEM \"Zerrin.dtd\">";

    OvmRequestMessage();
    ~OvmRequestMessage() override;

    virtual void setXMLRequest() = 0;

    // The frame: 6 header bytes and the XML text (length() bytes), followed by
    // two zero bytes that are not part of it.
    const char* getMsgToSend() const { return pMsgToSend.data(); }
    const char* getReqMsgType() const { return pMsgType.c_str(); }
    // The CallId text between its tags: IVR name, 0xFF, port, 0xFF, call id.
    const char* getCallidStringFromXML();
    const std::string& getXMLCallidElement() const { return pXmlCallid; }
    bool isNewCall() const { return bNewCall; }

    void displayClassVariables();

protected:
    // Builds and registers the message (all the work of a request object).
    void process(ksRQ rq, ksPORT port, const char* msgType);
    // The attribute text: ends the start tag with ">" and may carry literal children.
    void setXMLAttributes(const std::string& text);
    void setXMLAttributes(const XmlWriter& writer) { setXMLAttributes(writer.str()); }
    // <name><Node Name="k" Type="Str" Val="v" />...</name>, keys and values
    // escaped here (a list of raw texts).
    void setXMLElement(const char* name, KeyValuePairList& list);
    // The same for a list that was escaped before it was parsed.
    void setXMLElement(const char* name, const XmlEscapedList& list);
    // The message element from the type, the attribute text and the node list.
    void setXMLRequestStd();
    void setReqMsgType(const char* msgType) { pMsgType = msgType ? msgType : ""; }
    // Registers the request in the call-id, port and request tables.
    void setTables(bool newCall);

    bool bNewCall;
    std::string pRequestData;
    std::string pElement;
    std::string pAttributes;
    bool bAttributesSet;
    std::string pMsgType;
    std::string pCallidString;
    std::string pMsgToSend;

private:
    void bldMessage();
    void setXMLCallidString();
    void setXMLCompleteMsg();
    void bldYorHdr();
    void bldSendMsg();
    void appendNode(std::string_view key, std::string_view value, bool escape);
};

#endif
