// RouteResponse: the server's route decision, recorded as the answer of the
// port's route request, then acknowledged with a Connected (route abort).
#ifndef KESTOVA_PROTOCOL_RESPONSES_ROUTERESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_ROUTERESPMSG_H

#include <string>

#include "protocol/OvmResponseMessage.h"

class RouteRespMsg : public OvmResponseMessage {
public:
    RouteRespMsg();
    ~RouteRespMsg() override;

    // Runs with csThread held; releases it around the route abort, which takes it itself.
    void process(const char* socketName, const char* text);

    // An empty text is ignored.
    void setRouteTypeName(const char* name);
    void setRouteTypeValue(const char* value);

private:
    std::string pRouteTypeName;
    std::string pRouteTypeValue;
};

#endif
