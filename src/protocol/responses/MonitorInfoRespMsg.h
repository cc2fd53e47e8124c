// MonitorInfo: the server's reports on the switch link, IVR ports and agents.
#ifndef KESTOVA_PROTOCOL_RESPONSES_MONITORINFORESPMSG_H
#define KESTOVA_PROTOCOL_RESPONSES_MONITORINFORESPMSG_H

#include "protocol/OvmResponseMessage.h"

// The sub-element (Server, Port or Agent) drives the switch and agent tables.
class MonitorInfoRespMsg : public OvmResponseMessage {
public:
    MonitorInfoRespMsg();
    ~MonitorInfoRespMsg() override;

    void process(const char* socketName, const char* text);

private:
    void processServerMsg();
    void processPort();
    void processAgent();
};

#endif
