// DialOutInit: the driver accepts a dial-out offer on a port. The port becomes a
// new call in state Dialing, bound to the server connection that made the offer.
#ifndef KESTOVA_PROTOCOL_REQUESTS_DIALOUTINITREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_DIALOUTINITREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class DialOutInitReqMsg : public OvmRequestMessage {
public:
    // offerId: the request-table entry of the offer (its reference id and server).
    DialOutInitReqMsg(ksRQ rq, ksPORT port, ksRQ offerId);
    ~DialOutInitReqMsg() override;

    // Copy the text; a null text is ignored.
    void setCalledNumber(const char* number);
    void setRefID(const char* refId);

protected:
    void setXMLRequest() override;

private:
    std::string pCalledNumber;
    std::string pRefID;
};

#endif
