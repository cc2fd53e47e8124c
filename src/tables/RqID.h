// One outstanding request of the request table: its port, type, the text handed
// to the driver, the answer's return code and whether the answer has arrived.
#ifndef KESTOVA_TABLES_RQID_H
#define KESTOVA_TABLES_RQID_H

#include <memory>
#include <optional>
#include <string>

#include "kestova/kestova_types.h"

class RqID {
public:
    RqID(ksRQ ksRq, ksPORT port, const char* type, const char* text);
    virtual ~RqID();
    RqID(const RqID&) = delete;
    RqID& operator=(const RqID&) = delete;

    ksRQ getRequestID() const { return ksRq; }
    ksPORT getPort() const { return ksPort; }
    const char* getReqMsgType() const { return pReqMsgType; }
    bool isInProgress() const { return !bReceived; }
    bool isReceived() const { return bReceived; }

    // Texts: a null text is ignored; the getters answer null when nothing is stored.
    void setResponseText(const char* text);
    const char* getResponseText() const;
    void setGetListKeys(const char* keys);
    const char* getGetListKeys() const;

    void setKsCiType(ksCI_TYPE type) { eKsCiType = type; }
    ksCI_TYPE getKsCiType() const { return eKsCiType; }
    // The selector's name ("LastEvent", ...), "Not available" for any other value.
    const char* getKsCiTypeString() const;
    static const char* ksCiTypeName(ksCI_TYPE type);

    void setReturnCode(ksRET code) { ksReturnCode = code; }
    ksRET getReturnCode() const { return ksReturnCode; }
    void setTreatmentCollectDigits() { bTreatmentCollectDigits = true; }
    bool isTreatmentCollectDigits() const { return bTreatmentCollectDigits; }

    // Dial-out offer data; kept out of line since only offers carry it.
    void setOrigNum(const char* text);
    const char* getOrigNum() const;
    void setDestNum(const char* text);
    const char* getDestNum() const;
    void setRefID(const char* text);
    const char* getRefID() const;
    void setTimeToAnswer(const char* text);
    const char* getTimeToAnswer() const;
    void setSocketHost(const char* host);
    const char* getSocketHost() const;
    void setSocketPort(SOCKET_PORT port);
    SOCKET_PORT getSocketPort() const;
    void setDialout() { bDialout = true; }
    bool isDialout() const { return bDialout; }

private:
    friend class RqIDList;
    friend class Port;
    friend class PortList;
    void setResponseReceived() { bReceived = true; }

    // The fields only some requests carry (offers, filtered user-data reads).
    struct DialOutData {
        std::optional<std::string> pTimeToAnswer, pSocketHost, pRefID, pDestNum, pOrigNum;
        std::optional<std::string> pGetListKeys;
        SOCKET_PORT sSocketPort = 0;
    };
    DialOutData& dialOut();

    std::unique_ptr<DialOutData> pDialOut;
    std::optional<std::string> pResponseText;
    // Request types come from a small fixed set: each record points into one
    // shared store of their names.
    const char* pReqMsgType;
    ksRET ksReturnCode = 0;
    ksCI_TYPE eKsCiType = ksCI_UNKNOWN;
    ksPORT ksPort;
    // The port whose request list holds the id (normally ksPort).
    ksPORT ksListPort = ksNO_PORT;
    ksRQ ksRq;
    bool bDialout = false;
    bool bTreatmentCollectDigits = false;
    bool bReceived = false;
};

#endif
