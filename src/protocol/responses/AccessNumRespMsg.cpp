// AccessNumResp handler.
#include "protocol/responses/AccessNumRespMsg.h"

#include <cstring>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"

// Turns an access-number answer into one text and a return code. process() reads Action, then
// Result, and looks for AccessNum only when Result is not a failure. The text must be set before
// setTables() runs at the end.
AccessNumRespMsg::AccessNumRespMsg() = default;

AccessNumRespMsg::~AccessNumRespMsg() = default;

void AccessNumRespMsg::missing(const char* attribute) {
    ksReturnCode = -1000;
    protoLogMissingAttribute(attribute, "AccessNumResp", ksPort, true);
    setResponseText("INVALID DATA");
}

bool AccessNumRespMsg::processActionData() {
    const char* action = attributeList.getAttributeValue("Action");
    if (!action) {
        missing("Action");
        return false;
    }
    // Kept because it becomes the first word of the status text when no number came.
    pActionData = action;
    if (pActionData == "Cancel")
        bThisIsAccessNumCancelRespMsg = true;
    return true;
}

AccessNumRespMsg::Result AccessNumRespMsg::processResultData() {
    const char* result = attributeList.getAttributeValue("Result");
    if (!result) {
        missing("Result");
        return Result::Missing;
    }
    // A failure wins over a present access number.
    if (strcmp(result, "Failure") == 0) {
        ksReturnCode = -1000;
        pANResponseData = "Error Failure";
        return Result::Failure;
    }
    pResultData = result;
    return Result::Other;
}

void AccessNumRespMsg::processAccessNumData() {
    if (const char* number = attributeList.getAttributeValue("AccessNum"))
        pAccessNumData = number;
}

// Example: Action "Cancel" and Result "Success" without AccessNum give "Cancel Success".
void AccessNumRespMsg::processResponseData() {
    // A present access number answers, even an empty one.
    if (pAccessNumData)
        pANResponseData = *pAccessNumData;
    else
        pANResponseData = pActionData + " " + pResultData;
    if (pANResponseData == "Get Failure")
        pANResponseData = "Error Failure";
}

void AccessNumRespMsg::process(const char* socketName, const char* text) {
    ksReturnCode = 0;
    if (!processActionData())
        return;
    switch (processResultData()) {
    // missing() has already set the code and text; returning here skips setSocketInfo() and
    // setTables().
    case Result::Missing:
        return;
    // The text "Error Failure" and code -1000 are already set, and unlike a missing attribute this
    // case still reaches setTables().
    case Result::Failure:
        break;
    case Result::Other:
        processAccessNumData();
        processResponseData();
        break;
    }
    setResponseText(pANResponseData);
    setSocketInfo(socketName, text);
    setTables();
}
