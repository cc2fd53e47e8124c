// TreatCall handler.
#include "protocol/responses/TreatCallRespMsg.h"

#include <string>

#include "settings/AttributeList.h"
#include "settings/NodeList.h"
#include "tables/PortList.h"

// Builds the treatment text and gives the same text to the response and to the port's record.
// Without a Type it returns with nothing changed.
TreatCallRespMsg::TreatCallRespMsg() = default;

TreatCallRespMsg::~TreatCallRespMsg() = default;

void TreatCallRespMsg::process(const char* socketName, const char* text) {
    const char* type = attributeList.getAttributeValue("Type");
    if (!type)
        return;
    // "|Type|name|value|...": the nodes' text begins with the bar and ends with one.
    std::string treatment = "|";
    treatment += type;
    const char* nodes = nodeList.getStringAllNodes("|");
    // Type "Music" with nodes "|A|1|" gives "|Music|A|1|"; with no nodes the lone bar closes it as
    // "|Music|".
    treatment += nodes && *nodes ? nodes : "|";
    setResponseText(treatment);
    portList.setNextTreatment(ksPort, treatment.c_str());
    // The port may have no record, in which case only the mark is skipped.
    if (Port* record = portList.getPort(ksPort))
        record->setTreatmentReceived();
    setSocketInfo(socketName, text);
    setTables();
}
