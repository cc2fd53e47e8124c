// DialOutRegistry: registers DNs of the IVR for outbound offers, one message per
// DN on one object. Nothing in the library sends it today; the server's
// DialOutRegistryResp registers the library whenever it comes.
#ifndef KESTOVA_PROTOCOL_REQUESTS_DIALOUTREGISTRYREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_DIALOUTREGISTRYREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class DialOutRegistryReqMsg : public OvmRequestMessage {
public:
    // Keeps the port (in the base's port field); builds nothing yet.
    explicit DialOutRegistryReqMsg(ksPORT port);
    ~DialOutRegistryReqMsg() override;

    // Builds one DialOutRegistry for the DN under a new library request id; may
    // be called again for the next DN. A null DN builds nothing. False when
    // nothing was built.
    bool setDNandProcess(const char* dn);

protected:
    void setXMLRequest() override;

private:
    std::string pDN;
};

#endif
