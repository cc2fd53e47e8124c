// Failure: the driver reports that the placed outbound call of the port's offer
// failed. Like DialOutError it is fire-and-forget, is built only when the port's
// offer is known, and releases the offer's entry.
#ifndef KESTOVA_PROTOCOL_REQUESTS_FAILUREREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_FAILUREREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class FailureReqMsg : public OvmRequestMessage {
public:
    FailureReqMsg(ksPORT port, ksFAILURE reason);
    ~FailureReqMsg() override;

    // True when the port's offer was found and the message was built; without
    // it there is no reference id to report and nothing may be sent.
    bool isValidRefID() const { return bValidRefID; }
    // "Busy", "NoAnswer", or "ConnectFailed" for every other value.
    void setFailure(ksFAILURE reason);
    const char* getFailure() const { return szFailure.c_str(); }

protected:
    void setXMLRequest() override;

private:
    bool bValidRefID = false;
    std::string pRefID;
    std::string szFailure;
};

#endif
