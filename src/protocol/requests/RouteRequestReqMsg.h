// RouteRequest: asks the server where the port's call goes; it opens the port's
// route sequence, answered by the RouteResponse.
#ifndef KESTOVA_PROTOCOL_REQUESTS_ROUTEREQUESTREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_ROUTEREQUESTREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class RouteRequestReqMsg : public OvmRequestMessage {
public:
    RouteRequestReqMsg(ksRQ rq, ksPORT port, const char* routePoint);
    ~RouteRequestReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pRoutePt;
};

#endif
