// AccessNumGet request.
#include "protocol/requests/AccessNumGetReqMsg.h"

#include "tables/PortList.h"

// Stores the three texts before calling process, since setXMLRequest writes the members as they
// stand when it runs.
AccessNumGetReqMsg::AccessNumGetReqMsg(ksRQ rq, ksPORT port, const char* dn, const char* location,
                                       const char* routeType) {
    setDN(dn);
    setQuodraName(location);
    setTypeCDTReq(routeType);
    process(rq, port, "AccessNumGet");
    // The port may have no record; the flag is then skipped, though process has already run.
    if (Port* record = portList.getPort(port))
        record->setCDTInit(true);
}

AccessNumGetReqMsg::~AccessNumGetReqMsg() = default;

// A null or empty argument keeps the earlier text, so this cannot clear it.
void AccessNumGetReqMsg::setDN(const char* dn) {
    if (dn && *dn)
        pDN = dn;
}

void AccessNumGetReqMsg::setQuodraName(const char* name) {
    if (name && *name)
        pQuodraName = name;
}

void AccessNumGetReqMsg::setTypeCDTReq(const char* type) {
    if (type && *type)
        pTypeCDTReq = type;
}

void AccessNumGetReqMsg::setXMLRequest() {
    // All three attributes are written even when unset, for example Location="".
    setXMLAttributes(XmlWriter()
                         .attr("DestDN", pDN)
                         .attr("Location", pQuodraName)
                         .attr("XRouteType", pTypeCDTReq)
                         .close());
    setXMLRequestStd();
}
