// AccessNumGet: asks the server for an access number for a DN at a target
// location (call-data transfer); answered by an AccessNumResp.
#ifndef KESTOVA_PROTOCOL_REQUESTS_ACCESSNUMGETREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_ACCESSNUMGETREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class AccessNumGetReqMsg : public OvmRequestMessage {
public:
    AccessNumGetReqMsg(ksRQ rq, ksPORT port, const char* dn, const char* location, const char* routeType);
    ~AccessNumGetReqMsg() override;

    // Each copies its text; a null or empty text leaves the member unset (it is
    // then written as an empty value, so the element stays well formed).
    void setDN(const char* dn);
    void setQuodraName(const char* name);
    void setTypeCDTReq(const char* type);

protected:
    void setXMLRequest() override;

private:
    std::string pTypeCDTReq;
    std::string pQuodraName;
    std::string pDN;
};

#endif
