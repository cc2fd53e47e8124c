// DialOutError: the driver reports that the outbound call of the port's offer was
// not placed. Fire-and-forget: nothing awaits an answer, so nothing of it stays
// registered, and the offer's entry is released with the report.
#ifndef KESTOVA_PROTOCOL_REQUESTS_DIALOUTERRORREQMSG_H
#define KESTOVA_PROTOCOL_REQUESTS_DIALOUTERRORREQMSG_H

#include <string>

#include "protocol/OvmRequestMessage.h"

class DialOutErrorReqMsg : public OvmRequestMessage {
public:
    DialOutErrorReqMsg(ksPORT port, ksDIALOUTERR reason);
    ~DialOutErrorReqMsg() override;

    // True when the port's offer was found and the message was built.
    bool isValidRefID() const { return bValidRefID; }
    // "NotSupported", "NoTrunks", or "MiscError" for every other value.
    const char* getDialOutErrorString(ksDIALOUTERR reason);

protected:
    void setXMLRequest() override;

private:
    bool bValidRefID = false;
    std::string pErrorString;
    std::string pRefID;
    std::string pError;
};

#endif
