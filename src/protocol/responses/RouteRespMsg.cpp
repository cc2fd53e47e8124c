// RouteResponse handler.
#include "protocol/responses/RouteRespMsg.h"

#include <mutex>

#include "protocol/ProtocolLog.h"
#include "protocol/ProtocolSeams.h"
#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"

// Builds the response text from the route type, the destination and the nodes, stores it through
// setTables() and then has the engine acknowledge the route. An unknown route type is recorded as
// a failure but still acknowledged; a missing one returns before either step.
RouteRespMsg::RouteRespMsg() = default;

RouteRespMsg::~RouteRespMsg() = default;

void RouteRespMsg::setRouteTypeName(const char* name) {
    if (name && *name)
        pRouteTypeName = name;
}

void RouteRespMsg::setRouteTypeValue(const char* value) {
    if (value && *value)
        pRouteTypeValue = value;
}

void RouteRespMsg::process(const char* socketName, const char* text) {
    // Fixes the attribute name on each run, replacing a name set earlier.
    setRouteTypeName("RouteType");
    const char* routeType = attributeList.getAttributeValue(pRouteTypeName.c_str());
    if (!routeType) {
        ksReturnCode = -1000;
        protoLogMissingAttribute(pRouteTypeName.c_str(), pResponseMsgType.c_str(), ksPort, true);
        setResponseText("INVALID DATA");
        return;
    }
    setRouteTypeValue(routeType);
    const std::string value = routeType;
    if (value != "Default" && value != "Normal") {
        ksReturnCode = -1000;
        protoLog(debug, ksPort, "RouteRespMsg::process()", "Result = \"%s\" while processing Data Resp Msg",
                 value.c_str());
        setResponseText(value);
    } else if (*getDest() != '\0') {
        std::string answer = getDest();
        const char* switchName = nodeList.getNodeValue("SWITCH");
        // The switch is added only if the option is on and a SWITCH node came along: destination
        // "5001" and switch "SW1" give "5001@SW1".
        if (Utilities::isTrue(cfg.getVORL()) && switchName) {
            answer += '@';
            answer += switchName;
        }
        setResponseText(answer);
    } else {
        // "RouteType Default|A|1|B|2": the nodes without their final bar.
        std::string answer = "RouteType " + value;
        if (nodeList.getNodeListSize() > 0) {
            if (const char* nodes = nodeList.getStringAllNodes("|")) {
                std::string joined = nodes;
                // The nodes' text brings its own leading bar, so "|A|1|B|2|" loses just the last
                // one and follows the route type directly.
                if (!joined.empty() && joined.back() == '|')
                    joined.pop_back();
                answer += joined;
            }
        }
        setResponseText(answer);
    }
    setSocketInfo(socketName, text);
    setTables();
    // Copied while csThread is still held, so the abort does not read the member after the lock is
    // released.
    const ksPORT port = ksPort;
    LockReleased unlocked;
    protocolEngine().routeAbort(0, port, false);
}
