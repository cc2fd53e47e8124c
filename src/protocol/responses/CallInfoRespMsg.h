// CallInfoResp: the server's call information. Stores the connection id and last
// event on the port and answers the oldest call-information request with the item
// it asked for (or all items for ksCI_ALL). The answer is a growing text: its
// length follows what the server sent.
#ifndef KESTOVA_PROTOCOL_RESPONSES_CALLINFORESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_CALLINFORESPMSG_H

#include <optional>
#include <string>

#include "protocol/OvmResponseMessage.h"

class CallInfoRespMsg : public OvmResponseMessage {
public:
    CallInfoRespMsg();
    ~CallInfoRespMsg() override;

    void process(const char* socketName, const char* text);

    // Setters copy a non-empty value (an empty one is ignored). Getters answer the
    // value or, when it is missing, "Not Available" (compat65) or "NULL", after a
    // debug line.
    void setANI(const char* v) { set(pANI, v); }
    void setDnis(const char* v) { set(pDnis, v); }
    void setCalledNum(const char* v) { set(pCalledNum, v); }
    void setConnId(const char* v) { set(pConnID, v); }
    void setTSCallId(const char* v) { set(pTSCallId, v); }
    void setPortDN(const char* v) { set(pPortDN, v); }
    void setPortTrunk(const char* v) { set(pPortTrunk, v); }
    void setPortQueue(const char* v) { set(pPortQueue, v); }
    void setOtherDN(const char* v) { set(pOtherDN, v); }
    void setOtherTrunk(const char* v) { set(pOtherTrunk, v); }
    void setOtherQueue(const char* v) { set(pOtherQueue, v); }
    void setLastEvent(const char* v) { set(pLastEvent, v); }
    void setFirstHomeLoc(const char* v) { set(pFirstHomeLoc, v); }
    void setCallUUID(const char* v) { set(pCallUUID, v); }
    void set3rdPartyDN(const char* v) { set(p3rdPartyDN, v); }
    const char* getANI();
    const char* getDnis();
    const char* getCalledNum();
    const char* getConnID();
    const char* getTSCallId();
    const char* getPortDN();
    const char* getPortTrunk();
    const char* getPortQueue();
    const char* getOtherDN();
    const char* getOtherTrunk();
    const char* getOtherQueue();
    const char* getLastEvent();
    const char* getFirstHomeLoc();
    const char* getCallUUID();
    const char* get3rdPartyDN();

    // The answer for a selector: the item's value, the "|Key=value" list for
    // ksCI_ALL, "Not Available" (and return code -1000) for any other value.
    std::string buildAnswer(ksCI_TYPE selector);
    void displayAdditionalVariables();
    void clean();

private:
    struct Item;
    static const Item kItems[];
    static void set(std::optional<std::string>& member, const char* value);
    const char* get(const Item& item);

    std::optional<std::string> pFirstHomeLoc;
    std::optional<std::string> pANI;
    std::optional<std::string> pCalledNum;
    std::optional<std::string> pConnID;
    std::optional<std::string> pDnis;
    std::optional<std::string> pLastEvent;
    std::optional<std::string> pOtherDN;
    std::optional<std::string> pOtherQueue;
    std::optional<std::string> pOtherTrunk;
    std::optional<std::string> pPortDN;
    std::optional<std::string> pPortQueue;
    std::optional<std::string> pPortTrunk;
    std::optional<std::string> pTSCallId;
    std::optional<std::string> pCallUUID;
    std::optional<std::string> p3rdPartyDN;
};

#endif
