// StatResp handler.
#include "protocol/responses/StatRespMsg.h"

#include <cstring>
#include <string>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"

// Turns a statistic answer into a response text and return code, and updates the tables on every
// path, so a failure is delivered just as a value is.
StatRespMsg::StatRespMsg() = default;

StatRespMsg::~StatRespMsg() = default;

void StatRespMsg::process(const char* socketName, const char* text) {
    const char* resultCode = attributeList.getAttributeValue("ResultCode");
    const char* value = attributeList.getAttributeValue("Value");
    // Value is required only with "Success"; an error code is complete without it.
    if (!resultCode || (strcmp(resultCode, "Success") == 0 && !value)) {
        // An answer the driver cannot use still ends its wait, with a failure.
        ksReturnCode = -1000;
        protoLogMissingAttribute(resultCode ? "Value" : "ResultCode", pResponseMsgType.c_str(), ksPort, true);
        setResponseText("INVALID DATA");
    } else if (strcmp(resultCode, "Success") == 0) {
        setResponseText(value);
    } else {
        ksReturnCode = -1000;
        // A code such as "Timeout" is answered as "Error Timeout" with -1000.
        setResponseText(std::string("Error ") + resultCode);
    }
    setSocketInfo(socketName, text);
    setTables();
}
