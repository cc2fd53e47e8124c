// Version: answered locally at construction (library, driver or server version);
// nothing is sent. On a port without an active call it registers a new call that
// does not count as active.
#ifndef KESTOVA_PROTOCOL_REQUESTS_VERSIONREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_VERSIONREQMSG_H

#include "protocol/OvmRequestMessage.h"

class VersionReqMsg : public OvmRequestMessage {
public:
    VersionReqMsg(ksRQ rq, ksPORT port, const char* service);
    ~VersionReqMsg() override;

protected:
    void setXMLRequest() override;
};

#endif
