// NewCall: a call arrived on the port. It opens the port's call record (new call
// id, on the connection chosen for new calls) and is answered at once ("OK", 0).
#ifndef KESTOVA_PROTOCOL_REQUESTS_NEWCALLREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_NEWCALLREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class NewCallReqMsg : public OvmRequestMessage {
public:
    NewCallReqMsg(ksPORT port, ksRQ rq, const char* dnis, const char* ani);
    ~NewCallReqMsg() override;

    // A null or empty text leaves the item out of the message.
    void setDNIS(const char* dnis);
    void setANI(const char* ani);

protected:
    void setXMLRequest() override;

private:
    std::string pAni;
    std::string pDnis;
};

#endif
