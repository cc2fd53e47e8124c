// LogMsg: writes a text into the Zerrin server's log; answered at once ("OK", 0).
#ifndef KESTOVA_PROTOCOL_REQUESTS_LOGMSGREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_LOGMSGREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class LogMsgReqMsg : public OvmRequestMessage {
public:
    LogMsgReqMsg(ksRQ rq, ksPORT port, const char* text);
    ~LogMsgReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pMData;
};

#endif
