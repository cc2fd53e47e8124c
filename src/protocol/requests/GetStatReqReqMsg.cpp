// GetStatReq request.
#include "protocol/requests/GetStatReqReqMsg.h"

#include <cstdint>

GetStatReqReqMsg::GetStatReqReqMsg(ksRQ rq, ksPORT port, const char* serverName, const char* objType,
                                   const char* objId, const char* statType)
    : pStatType(statType ? statType : ""), pObjID(objId ? objId : ""), pObjType(objType ? objType : ""),
      pStatSrvName(serverName ? serverName : "") {
    eCallStatus = NoChange;
    process(rq, port, "GetStatReq");
}

GetStatReqReqMsg::~GetStatReqReqMsg() = default;

void GetStatReqReqMsg::setXMLRequest() {
    // The text starts with ">": the element has no attributes, and the writer's
    // blank after the name stays inside the start tag.
    XmlWriter w;
    w.close()
        .child("RequestId", static_cast<int64_t>(static_cast<int32_t>(ksRq)))
        .child("ServerName", pStatSrvName)
        .child("ObjectType", pObjType)
        .child("ObjectId", pObjID)
        .child("StatType", pStatType);
    setXMLAttributes(w);
    setXMLRequestStd();
}
