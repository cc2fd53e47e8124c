// The globals of the folders the protocol tests link (settings, tables,
// protocol), in the library's load order, and the locks.
#include <mutex>

#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"
#include "tables/AgentActivity.h"
#include "tables/AgentList.h"
#include "tables/CallidList.h"
#include "tables/OutBoundList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "tables/SwitchList.h"

LibraryMutex csThread;
std::mutex csLogger;

Logger logr;
Utilities util;
Configuration cfg;
PortList portList;
RqIDList rqIDList;
CallidList callidList;
AttributeList attributeList;
NodeList nodeList;
OutBoundList outBoundList;
AgentActivity agentActivity;
AgentList agentList;
LastError lastError;
SwitchList switchList;
Statistics stats;
