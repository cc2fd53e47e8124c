// GetStatReq: the protocol's request for a statistic of a statistics server.
// The interface never sends it (ksSRqStatGet answers 0); it is kept complete.
#ifndef KESTOVA_PROTOCOL_REQUESTS_GETSTATREQREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_GETSTATREQREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class GetStatReqReqMsg : public OvmRequestMessage {
public:
    GetStatReqReqMsg(ksRQ rq, ksPORT port, const char* serverName, const char* objType, const char* objId,
                     const char* statType);
    ~GetStatReqReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pStatType;
    std::string pObjID;
    std::string pObjType;
    std::string pStatSrvName;
};

#endif
