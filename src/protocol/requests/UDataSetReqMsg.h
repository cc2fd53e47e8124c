// UDataSet: adds or replaces user-data pairs of the port's call. The list text
// arrives in wire form: its delimiter replaced by 0x1E and already escaped for
// XML in list mode, so its keys and values are written unchanged.
#ifndef KESTOVA_PROTOCOL_REQUESTS_UDATASETREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_UDATASETREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class UDataSetReqMsg : public OvmRequestMessage {
public:
    UDataSetReqMsg(ksRQ rq, ksPORT port, const char* wireList);
    ~UDataSetReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::string pUData;
};

#endif
