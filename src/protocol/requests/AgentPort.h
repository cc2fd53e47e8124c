// Texts of the agent requests: the port they travel on and the copy rules of
// their members.
#ifndef KESTOVA_PROTOCOL_REQUESTS_AGENTPORT_H
#define KESTOVA_PROTOCOL_REQUESTS_AGENTPORT_H

#include <cstdlib>
#include <string>

#include "kestova/kestova_types.h"

namespace agent_text {

// The port number the decimal port text starts with (ksNO_PORT when it starts
// with none).
inline ksPORT portOf(const char* port) {
    if (!port || *port < '0' || *port > '9')
        return ksNO_PORT;
    return static_cast<ksPORT>(strtoul(port, nullptr, 10));
}

// Port, queue, agent id and work mode: a null or empty text is ignored.
inline void copyIfGiven(std::string& member, const char* text) {
    if (text && *text)
        member = text;
}

} // namespace agent_text

#endif
