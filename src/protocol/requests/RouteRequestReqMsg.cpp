// RouteRequest request.
#include "protocol/requests/RouteRequestReqMsg.h"

#include "tables/PortList.h"

// Builds the RouteRequest for a route point, with null taken as empty, and afterwards records its
// request id on the port as the current route request.
RouteRequestReqMsg::RouteRequestReqMsg(ksRQ rq, ksPORT port, const char* routePoint)
    : pRoutePt(routePoint ? routePoint : "") {
    eCallStatus = NoChange;
    process(rq, port, "RouteRequest");
    portList.setRouteRequestID(port, rq);
}

RouteRequestReqMsg::~RouteRequestReqMsg() = default;

void RouteRequestReqMsg::setXMLRequest() {
    setXMLAttributes(XmlWriter().attr("RouteDN", pRoutePt).close());
    setXMLRequestStd();
}
