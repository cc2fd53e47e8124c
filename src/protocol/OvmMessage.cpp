// Base of the Zerrin protocol's message objects.
#include "protocol/OvmMessage.h"

#include "protocol/ProtocolLog.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"

// Sets the starting values that requests and responses share and writes a debug trace of them. The
// trace takes the call status text from the port's record and the type text from rqIDList, so for
// these two it shows what the tables hold, not the object's own eCallStatus and eKsCiType.
OvmMessage::OvmMessage()
    : ksRq(0xFFFFFFFFu), eCallStatus(NoChange), pResponseText("OK"), pValue(nullptr), pKey(nullptr),
      bXmlMsgSet(false), ulCallid(0), ksPort(ksNO_PORT), eKsCiType(ksCI_UNKNOWN) {}

OvmMessage::~OvmMessage() = default;

void OvmMessage::setResponseText(const char* text) {
    if (text)
        pResponseText = text;
}

void OvmMessage::displayClassVariables() {
    if (!protoLogEnabled(debug))
        return;
    Port* port = portList.getPort(ksPort);
    const char* status = port ? port->getCallStatusString() : nullptr;
    const char* ciType = rqIDList.getKsCiTypeString(ksRq);
    // status is null when the port has no record; both texts go to %s below, which must not get a
    // null pointer.
    if (!status || !ciType || !bXmlMsgSet) {
        protoLog(debug, ksPort, "OvmMessage::displayClassVariables()",
                 "won't display class variables, one of them is null");
        return;
    }
    protoLog(debug, ksPort, "OvmMessage::displayClassVariables()",
             "OvmMessage class variables:\n\tcall id = %u\n\tport = %d\n\trequest id = %08x\n\tcall status = "
             "%s\n\tksCI type = %s\n\tresponse text = %s",
             ulCallid, static_cast<int>(ksPort), ksRq, status, ciType,
             Utilities::uDataShown(pResponseText.c_str(), bUserDataText).c_str());
}
