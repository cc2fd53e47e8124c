// PeekStatReq: asks the server for the current value of a named statistic;
// answered by a StatResp.
#ifndef KESTOVA_PROTOCOL_REQUESTS_PEEKSTATREQREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_PEEKSTATREQREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class PeekStatReqReqMsg : public OvmRequestMessage {
public:
    PeekStatReqReqMsg(ksRQ rq, ksPORT port, const char* statName);
    ~PeekStatReqReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pStatName;
};

#endif
