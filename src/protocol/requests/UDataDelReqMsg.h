// UDataDel: deletes one user-data key of the port's call (escaped for XML), or
// all of them.
#ifndef KESTOVA_PROTOCOL_REQUESTS_UDATADELREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_UDATADELREQMSG_H

#include <optional>
#include <string>

#include "protocol/OvmRequestMessage.h"

class UDataDelReqMsg : public OvmRequestMessage {
public:
    // Deletes all pairs.
    UDataDelReqMsg(ksRQ rq, ksPORT port);
    // Deletes one key.
    UDataDelReqMsg(ksRQ rq, ksPORT port, const char* escapedKey);
    ~UDataDelReqMsg() override;

protected:
    void setXMLRequest() override;

private:
    std::optional<std::string> pUData;
};

#endif
