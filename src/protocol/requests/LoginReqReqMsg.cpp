// LoginReq and its per-version attributes.
#include "protocol/requests/LoginReqReqMsg.h"

#include "settings/Configuration.h"
#include "settings/Utilities.h"

// Builds the login request as a new call, with its attributes read from the configuration when
// setXMLRequest() runs. The version is copied into the object, so getDTDVersion() keeps reporting
// what was written even if the setting changes later.
LoginReqReqMsg::LoginReqReqMsg(ksPORT port, ksRQ rq) {
    bNewCall = true;
    process(rq, port, "LoginReq");
}

LoginReqReqMsg::~LoginReqReqMsg() = default;

void LoginReqReqMsg::setXMLRequest() {
    const char* version = cfg.getDTDVersion();
    pDTDVersion = version ? version : "";
    const char* name = cfg.getIVRNameEsc();
    XmlWriter attributes;
    attributes.attr("Version", pDTDVersion)
        .attr("ClientName", XmlEscaped::alreadyEscaped(name ? name : ""))
        .attr("ReportStatus", "true");
    // Only version 4.0 knows the server monitor, which agent control needs.
    if (pDTDVersion == "4.0")
        attributes.attr("ServerMonitor", Utilities::isFalse(cfg.getLegacyMode()) ? "set" : "clear");
    // Closed only here, because the optional ServerMonitor attribute must still fall inside the
    // start tag.
    attributes.close();
    setXMLAttributes(attributes);
    setXMLRequestStd();
}
