// UDataResp handler.
#include "protocol/responses/UDataRespMsg.h"

#include <cstring>
#include <string>

#include "protocol/ProtocolLog.h"
#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"

// Turns the outcome of a user-data request into the text handed to the driver. process() looks at
// the Result attribute first: a missing one ends the call early, a failed one becomes the text
// itself, and on Success the text is built from the node list. Both lists must hold the parsed
// message before process() runs.
UDataRespMsg::UDataRespMsg() {
    eCallStatus = NoChange;
    bUserDataText = true;
}

UDataRespMsg::~UDataRespMsg() = default;

void UDataRespMsg::process(const char* socketName, const char* text) {
    // The answer never changes the port's call status.
    eCallStatus = NoChange;
    const char* result = attributeList.getAttributeValue("Result");
    if (!result) {
        ksReturnCode = -1000;
        protoLogMissingAttribute("Result", pResponseMsgType.c_str(), ksPort, true);
        setResponseText("INVALID DATA");
        // Leaves before setSocketInfo() and setTables(), which do run for a failed Result.
        return;
    }
    if (strcmp(result, "Success") != 0) {
        ksReturnCode = -1000;
        protoLog(debug, ksPort, "UDataRespMsg::process()", "Result = \"%s\" while processing Data Resp Msg",
                 result);
        // NoMatch is the one result that can be reworded, and only while getCompat65() is true;
        // another failure is passed on as received.
        const bool errorForm = strcmp(result, "NoMatch") == 0 && Utilities::isTrue(cfg.getCompat65());
        setResponseText(errorForm ? "Error NoMatch" : result);
    } else if (nodeList.getNodeListSize() == 0) {
        setResponseText("OK");
    } else if (nodeList.getNodeListSize() == 1) {
        const char* value = nodeList.getNodeValue();
        setResponseText(value ? value : "");
    } else {
        // The bar separates pairs in the driver's lists, so a configured bar joins
        // with ":"; a delimiter that is not one character does too.
        const char* configured = cfg.getLogPrintUserDataDelimiter();
        // A configured ";" is used as it stands, while "||" or an unset delimiter gives ":".
        const char* delimiter =
            configured && strlen(configured) == 1 && strcmp(configured, "|") != 0 ? configured : ":";
        const char* joined = nodeList.getStringAllNodes(delimiter);
        setResponseText(joined ? joined : "");
    }
    setSocketInfo(socketName, text);
    setTables();
}
