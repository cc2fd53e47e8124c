// Every process-wide object of the library proper, defined in the one order
// they are built at load (C++ builds them in order of definition within this
// file and destroys them in reverse at unload).
#include <atomic>
#include <mutex>

#include "api/EngineSeams.h"
#include "api/IntegrationSeam.h"
#include "api/Kestova.h"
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
#include "tables/TablesSettingsSeam.h"
#include "zerrin/ProtocolConnectionsAdapter.h"
#include "zerrin/SocketList.h"
#include "zerrin/SocketReceive.h"
#include "zerrin/TablesConnectionsAdapter.h"

// Locks: constant-initialised, so they exist before any object below.
LibraryMutex csThread;
std::mutex csLogger;
LibraryMutex csAPI;
std::mutex csSleep;

Logger logr;
Utilities util;
Kestova kestova;
SocketList sktList;
Configuration cfg;
PortList portList;
RqIDList rqIDList;
CallidList callidList;
SocketReceive sktReceive;
AttributeList attributeList;
NodeList nodeList;
OutBoundList outBoundList;
AgentActivity agentActivity;
AgentList agentList;
LastError lastError;
SwitchList switchList;
Statistics stats;
// The configuration-server integration's object (ltg) lives in src/integration,
// above this folder; the engine's stop closes its log server
// (IntegrationSeam::closeLogging) before the connection library is cleaned up.

namespace {

// Constant-initialised, so it is valid before and after every object of this
// file: true while the library's threads may run and kestova exists.
std::atomic<bool> bLibraryLive{false};

EngineSeams engineSeams;
TablesConnectionsAdapter tablesConnections;
ProtocolConnectionsAdapter protocolConnections;

// Built last and so destroyed first: installs the seams of the lower folders,
// and at unload stops and joins the library's threads while every object they
// use still exists.
struct LibraryLifetime {
    LibraryLifetime() {
        installApiEngineSeam(&engineSeams);
        installTablesSettingsSeam();
        setTablesEngine(&engineSeams);
        setTablesConnections(&tablesConnections);
        setProtocolEngine(&engineSeams);
        setProtocolConnections(&protocolConnections);
        setZerrinEngineSeam(&engineSeams);
        bLibraryLive.store(true);
    }
    ~LibraryLifetime() {
        stopLibraryThreads();
        setZerrinEngineSeam(nullptr);
        setProtocolConnections(nullptr);
        setProtocolEngine(nullptr);
        setTablesConnections(nullptr);
        setTablesEngine(nullptr);
        installTablesSeam(nullptr);
        installApiEngineSeam(nullptr);
    }
} libraryLifetime;

} // namespace

void stopLibraryThreads() {
    if (bLibraryLive.exchange(false))
        kestova.stopThreads();
}
