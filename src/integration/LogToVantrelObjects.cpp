// The IVR object and its AgentControl section, its DNs, their IVR ports (the
// agents to log in) and the switches those DNs sit on; and the store of what
// start-up met, kept by DBID for the live handlers.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "integration/LogToVantrel.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgrecords.h"
#include "kestova/glist.h"
#include "kestova/gsafe.h"
#include "kestova/kvlist.h"
#include "settings/Configuration.h"
#include "tables/AgentList.h"
#include "tables/SwitchList.h"

namespace {

constexpr const char* kIVRCaller = "LogToVantrel::getIVRData()";
constexpr const char* kDNCaller = "LogToVantrel::getDNData()()";
constexpr const char* kPortCaller = "LogToVantrel::getPortData()";
constexpr const char* kSwitchCaller = "LogToVantrel::getSwitch()";
constexpr const char* kAgentCaller = "LogToVantrel::addNewAgent()";
constexpr const char* kErrorCaller = "LogToVantrel::logErrorCode()";


void objLog(LogSeverity sev, const char* caller, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void objLog(LogSeverity sev, const char* caller, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ltg.vlogLine(sev, caller, fmt, ap);
    va_end(ap);
}

const char* orEmpty(const char* s) {
    return s ? s : "";
}

bool isBlank(const char* v) {
    return v == nullptr || *v == '\0';
}

// The names of the configuration error codes, as the failure line shows
// them: every name but the first ends in a tab; codes not listed are
// "Unknown Error".
// clang-format off
const struct {
    int code;
    const char* name;
} kCfgErrorNames[] = {
    {0, "CFGNoError"},
    {1, "CFGServerNotFound\t"},
    {2, "CFGWrongProtocol\t"},
    {3, "CFGUnknownMessage\t"},
    {4, "CFGLoginIncorrect\t"},
    {5, "CFGNoDBAccess\t"},
    {6, "CFGDBError\t"},
    {7, "CFGAppSecurityViolation\t"},
    {9, "CFGNoPermission\t"},
    {10, "CFGObjectNotFound\t"},
    {11, "CFGListItemNotFound\t"},
    {12, "CFGUniquenessViolation\t"},
    {13, "CFGDependentObjects\t"},
    {14, "CFGIncompleteObjectData\t"},
    {15, "CFGIncorrectReferences\t"},
    {16, "CFGUnchangeableInfo\t"},
    {17, "CFGValueOutOfRange\t"},
    {18, "CFGUnspecifiedModification\t"},
    {19, "CFGDBResponseTimedOut\t"},
    {20, "CFGWrongAPIParameters\t"},
    {21, "CFGConnWriteError\t"},
    {22, "CFGConnReadError\t"},
    {23, "CFGConfigFileNotRead\t"},
    {24, "CFGConfigFileIncorrect\t"},
    {25, "CFGObjectPackingError\t"},
    {26, "CFGUndefinedError\t"},
    {27, "CFGHistoryLogExpired\t"},
    {28, "CFGForcedDisconnect\t"},
    {31, "CFGUnsupportedProperty\t"},
    {32, "CFGUnsupportedObject\t"},
    {33, "CFGExternalAuthenticationError\t"},
};
// clang-format on

// The AgentControl keys of the IVR object, in the order they are read.
struct AgentControlRow {
    const char* key;
    const char* present; // with the value, or with key and value when keyed
    const char* absent;  // alone, or with the key when keyed
    bool keyed;
    void (Configuration::*setter)(const char*);
};

const AgentControlRow kAgentControl[] = {
    {"LegacyMode", "LegacyMode is %s", "LegacyMode is not present", false, &Configuration::setLegacyMode},
    {"DriverReadyWorkMode", "ReadyWorkMode is %s", "readyWorkMode is not present", false,
     &Configuration::setReadyWorkMode},
    {"DriverRetryTimeout", "RetryTimeout is %s", "RetryTimeout is not present", false,
     &Configuration::setRetryTimeout},
    {"DriverIgnoreReady", "%s is %s", "%s is not present", true, &Configuration::setIgnoreReady},
};

// A filter of integer pairs.
TKVList* intFilter(std::initializer_list<std::pair<const char*, uint32_t>> pairs) {
    TKVList* f = TKVListCreate();
    if (f)
        for (const auto& p : pairs)
            TKVListAddInt(f, p.first, static_cast<int>(p.second));
    return f;
}

// The records of a synchronous read, freed with their list.
struct ObjectList {
    explicit ObjectList(int t) : type(t), list(ListCreate()) {}
    ~ObjectList() {
        if (list) {
            ConfFreeObjectList(type, list);
            ListDelete(list);
        }
    }
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    int type;
    LIST* list;
};

struct FilterHolder {
    explicit FilterHolder(TKVList* f) : filter(f) {}
    ~FilterHolder() {
        if (filter)
            TKVListFree(filter);
    }
    FilterHolder(const FilterHolder&) = delete;
    FilterHolder& operator=(const FilterHolder&) = delete;
    TKVList* filter;
};

// The port number a port's text gives: its leading decimal digits. False when
// it has none, or when they do not fit a port number.
bool portNumberOf(const char* text, ksPORT& port) {
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = strtoul(text, &end, 10);
    if (errno != 0 || n >= static_cast<unsigned long>(ksNO_PORT))
        return false;
    port = static_cast<ksPORT>(n);
    return true;
}

} // namespace

// ---- what start-up met, by DBID

// Ports and DNs are many (one each per port, often): each is a sorted array
// of small entries rather than a map with a node per entry. The server lists
// objects by DBID, so start-up appends; another order costs a move of the
// entries after the new one.
namespace {

template <typename Entry>
typename std::vector<Entry>::iterator lowerBound(std::vector<Entry>& v, uint32_t dbid) {
    return std::lower_bound(v.begin(), v.end(), dbid, [](const Entry& e, uint32_t d) { return e.dbid < d; });
}

template <typename Entry> Entry* findIn(std::vector<Entry>& v, uint32_t dbid) {
    auto it = lowerBound(v, dbid);
    return it != v.end() && it->dbid == dbid ? &*it : nullptr;
}

// The entry of dbid, made (value-initialised) when there is none.
template <typename Entry> Entry& entryIn(std::vector<Entry>& v, uint32_t dbid) {
    if (v.empty() || v.back().dbid < dbid) {
        v.push_back(Entry{});
        v.back().dbid = dbid;
        return v.back();
    }
    auto it = lowerBound(v, dbid);
    if (it == v.end() || it->dbid != dbid) {
        it = v.insert(it, Entry{});
        it->dbid = dbid;
    }
    return *it;
}

} // namespace

struct LogToVantrel::KnownObjects::Maps {
    struct Port {
        uint32_t dbid = 0;
        uint32_t dnDBID = 0;
        std::string number;
    };
    struct DN {
        uint32_t dbid = 0;
        uint32_t switchDBID = 0;
    };
    std::vector<Port> ports;
    std::vector<DN> dnSwitches;
    std::unordered_map<uint32_t, std::string> switchNames;
};

LogToVantrel::KnownObjects::~KnownObjects() {
    delete pMaps;
}

LogToVantrel::KnownObjects::Maps& LogToVantrel::KnownObjects::maps() {
    if (pMaps == nullptr)
        pMaps = new Maps;
    return *pMaps;
}

void LogToVantrel::KnownObjects::addPort(uint32_t portDBID, const char* number, uint32_t dnDBID) {
    Maps::Port& p = entryIn(maps().ports, portDBID);
    p.number = orEmpty(number);
    p.dnDBID = dnDBID;
}

void LogToVantrel::KnownObjects::removePort(uint32_t portDBID) {
    if (pMaps == nullptr)
        return;
    auto it = lowerBound(pMaps->ports, portDBID);
    if (it != pMaps->ports.end() && it->dbid == portDBID)
        pMaps->ports.erase(it);
}

void LogToVantrel::KnownObjects::addDN(uint32_t dnDBID, uint32_t switchDBID) {
    entryIn(maps().dnSwitches, dnDBID).switchDBID = switchDBID;
}

void LogToVantrel::KnownObjects::addSwitch(uint32_t switchDBID, const char* name) {
    if (name)
        maps().switchNames[switchDBID] = name;
}

const char* LogToVantrel::KnownObjects::getPortNumber(uint32_t portDBID) const {
    if (pMaps == nullptr)
        return nullptr;
    const Maps::Port* p = findIn(pMaps->ports, portDBID);
    return p == nullptr ? nullptr : p->number.c_str();
}

bool LogToVantrel::KnownObjects::getPortDN(uint32_t portDBID, uint32_t& dnDBID) const {
    if (pMaps == nullptr)
        return false;
    const Maps::Port* p = findIn(pMaps->ports, portDBID);
    if (p == nullptr)
        return false;
    dnDBID = p->dnDBID;
    return true;
}

bool LogToVantrel::KnownObjects::getDNSwitch(uint32_t dnDBID, uint32_t& switchDBID) const {
    if (pMaps == nullptr)
        return false;
    const Maps::DN* d = findIn(pMaps->dnSwitches, dnDBID);
    if (d == nullptr)
        return false;
    switchDBID = d->switchDBID;
    return true;
}

const char* LogToVantrel::KnownObjects::getSwitchName(uint32_t switchDBID) const {
    if (pMaps == nullptr)
        return nullptr;
    auto it = pMaps->switchNames.find(switchDBID);
    return it == pMaps->switchNames.end() ? nullptr : it->second.c_str();
}

const char* LogToVantrel::KnownObjects::getSwitchNameForDN(uint32_t dnDBID) const {
    uint32_t sw = 0;
    return getDNSwitch(dnDBID, sw) ? getSwitchName(sw) : nullptr;
}

void LogToVantrel::KnownObjects::clear() {
    delete pMaps;
    pMaps = nullptr;
}

// ---- the reads

bool LogToVantrel::getThisObject() {
    if (!getIVRData() || !getDNData())
        return false;
    agentList.display();
    return true;
}

bool LogToVantrel::getIVRData() {
    // The AgentControl members point into the record they came from.
    pLegacyMode = pReadyWorkMode = pRetryTimeout = pIgnoreReady = nullptr;
    if (thisIVR)
        ConfFreeObject(CFGIVR, thisIVR, 0);
    thisIVR = static_cast<CfgIVR*>(getConfigurationObjectByName(CFGIVR, ivr_name.c_str()));
    if (thisIVR == nullptr) {
        // No line end on this one, in the exit file as on the console.
        const std::string line =
            std::string("The IVR object ") + orEmpty(ivr_name.c_str()) + " could not be retrieved";
        stopProcess(line.c_str(), false, severe);
    }
    if (thisIVR->state != CFGEnabled) {
        const std::string line =
            std::string("The IVR ") + orEmpty(ivr_name.c_str()) + " is disabled, exiting\n";
        stopProcess(line.c_str(), true, severe);
    }
    objLog(debug, kIVRCaller, "The IVR object with name = %s has a DBID = %d", orEmpty(ivr_name.c_str()),
           static_cast<int>(thisIVR->DBID));
    if (currentIVR != nullptr)
        ConfFreeObject(CFGIVR, currentIVR, 0);
    currentIVR = static_cast<CfgIVR*>(ConfCopyObject(CFGIVR, thisIVR, 0));

    TKVList* ac = TKVListGetListValue(thisIVR->userProperties, "AgentControl", nullptr);
    if (ac == nullptr)
        return true;
    objLog(flow, kIVRCaller, "AgentControl is configured on the IVR object");
    const char** members[] = {&pLegacyMode, &pReadyWorkMode, &pRetryTimeout, &pIgnoreReady};
    for (size_t i = 0; i < sizeof(kAgentControl) / sizeof(kAgentControl[0]); i++) {
        const AgentControlRow& row = kAgentControl[i];
        const char* v = TKVListGetStringValue(ac, row.key, nullptr);
        if (v == nullptr) {
            if (row.keyed)
                objLog(debug, kIVRCaller, row.absent, row.key);
            else
                objLog(debug, kIVRCaller, "%s", row.absent);
            continue;
        }
        if (row.keyed)
            objLog(debug, kIVRCaller, row.present, row.key, v);
        else
            objLog(debug, kIVRCaller, row.present, v);
        (cfg.*row.setter)(v);
        cfg.addParm(row.key, v);
        *members[i] = v;
    }
    return true;
}

bool LogToVantrel::getDNData() {
    if (thisIVR == nullptr) {
        objLog(severe, kDNCaller, "Count not retrieve the DN data for the IVR %s", orEmpty(ivr_name.c_str()));
        return false;
    }
    FilterHolder filter(intFilter({{"ivr_dbid", thisIVR->DBID}}));
    ObjectList dns(CFGDN);
    if (dns.list == nullptr || filter.filter == nullptr) {
        objLog(severe, kDNCaller, "Count not retrieve the DN data for the IVR %s", orEmpty(ivr_name.c_str()));
        return false;
    }
    CfgErrorCode error = static_cast<CfgErrorCode>(0);
    if (ConfGetObjectInfo(socketId, CFGDN, filter.filter, &error, dns.list) < 0) {
        logErrorCode(error);
        return false;
    }
    objLog(debug, kDNCaller, "There are %d DN's configured in IVR %s",
           static_cast<int>(dns.list->nObjectsCount), orEmpty(ivr_name.c_str()));
    int entry = 1;
    for (NODE* n = dns.list->pNodeHead; n; n = n->pNodeNext, entry++) {
        const auto* dn = static_cast<const CfgDN*>(n->pObject);
        if (dn == nullptr)
            continue;
        objLog(debug, kDNCaller, "Entry %d DN = %s type = %d", entry, orEmpty(dn->number),
               static_cast<int>(dn->type));
        // The ports of this DN find its switch here instead of reading the DN again.
        knownObjects.addDN(dn->DBID, dn->switchDBID);
        getPortData(static_cast<int>(dn->DBID));
    }
    return true;
}

bool LogToVantrel::getPortData(int thisDNDBID) {
    if (thisIVR == nullptr)
        return false;
    FilterHolder filter(
        intFilter({{"ivr_dbid", thisIVR->DBID}, {"dn_dbid", static_cast<uint32_t>(thisDNDBID)}}));
    ObjectList ports(CFGIVRPort);
    if (ports.list == nullptr || filter.filter == nullptr) {
        objLog(
            severe, kPortCaller,
            "When attempting to retrieve the list of DN's associated with IVR %s, a null list was returned.",
            orEmpty(ivr_name.c_str()));
        return false;
    }
    CfgErrorCode error = static_cast<CfgErrorCode>(0);
    if (ConfGetObjectInfo(socketId, CFGIVRPort, filter.filter, &error, ports.list) < 0) {
        logErrorCode(error);
        return false;
    }
    objLog(debug, kPortCaller, "Retrieved a port list of size %d",
           static_cast<int>(ports.list->nObjectsCount));
    for (NODE* n = ports.list->pNodeHead; n; n = n->pNodeNext) {
        if (n->pObject == nullptr)
            continue;
        knownPorts.keep(static_cast<CfgIVRPort*>(n->pObject));
        addNewAgent(static_cast<CfgIVRPort*>(n->pObject));
    }
    return true;
}

void LogToVantrel::addNewAgent(CfgIVRPort* port) {
    if (port == nullptr)
        return;
    // A port record of a change holds only the fields that changed: its
    // number and DN are the ones start-up (or an earlier event) gave.
    std::string number = orEmpty(port->portNumber);
    uint32_t dnDBID = port->DNDBID;
    if (number.empty())
        number = orEmpty(knownObjects.getPortNumber(port->DBID));
    if (dnDBID == 0)
        knownObjects.getPortDN(port->DBID, dnDBID);
    knownObjects.addPort(port->DBID, number.c_str(), dnDBID);
    addAgentForPort(port, number.c_str(), dnDBID);
}

void LogToVantrel::addAgentForPort(CfgIVRPort* port, const char* number, uint32_t dnDBID) {
    objLog(debug, kAgentCaller, "Entry has port number %s", number);
    objLog(debug, kAgentCaller, "Entry has DBID %d", static_cast<int>(port->DBID));

    TKVList* al = TKVListGetListValue(port->userProperties, "AutoLogin", nullptr);
    if (al == nullptr) {
        objLog(debug, kAgentCaller, "Port %s has no AutoLogin section configured", number);
        return;
    }
    const char* agentId = TKVListGetStringValue(al, "AgentId", nullptr);
    if (isBlank(agentId)) {
        objLog(debug, kAgentCaller, "Port %s has no AgentId value configured", number);
        return;
    }
    objLog(debug, kAgentCaller, "Port %s AgentId value %s", number, agentId);
    const char* queue = TKVListGetStringValue(al, "Queue", nullptr);
    if (isBlank(queue)) {
        objLog(debug, kAgentCaller, "Port %s has no Queue value configured", number);
        return;
    }
    objLog(debug, kAgentCaller, "Port %s Queue value %s", number, queue);
    const char* setLoggedIn = TKVListGetStringValue(al, "SetLoggedIn", nullptr);
    if (setLoggedIn)
        objLog(debug, kAgentCaller, "Port %s SetLoggedIn value %s", number, setLoggedIn);
    const char* setReady = TKVListGetStringValue(al, "SetReady", nullptr);
    if (setReady)
        objLog(debug, kAgentCaller, "Port %s SetReady value %s", number, setReady);

    ksPORT portNum = 0;
    if (!portNumberOf(number, portNum)) {
        objLog(severe, kAgentCaller, "Port %s has no valid port number, no agent added", number);
        return;
    }
    objLog(debug, kAgentCaller, "Port %d is ready to update agent object", static_cast<int>(portNum));
    const char* password = TKVListGetStringValue(al, "Password", nullptr);
    if (password)
        objLog(debug, kAgentCaller, "Port %s Password value added", number);

    // The DN's switch: start-up noted it with the DN; otherwise the DN is read
    // (which answers nothing once the connection is asynchronous).
    uint32_t switchDBID = 0;
    bool dnKnown = knownObjects.getDNSwitch(dnDBID, switchDBID);
    if (!dnKnown && dnDBID != 0) {
        if (auto* dn = static_cast<CfgDN*>(getConfigurationObjectByDBID(CFGDN, static_cast<int>(dnDBID)))) {
            switchDBID = dn->switchDBID;
            knownObjects.addDN(dn->DBID, dn->switchDBID);
            dnKnown = true;
            ConfFreeObject(CFGDN, dn, 0);
        }
    }
    if (bInAsynchMode && (!dnKnown || knownObjects.getSwitchName(switchDBID) == nullptr)) {
        // No read answers now: the port waits for its DN and switch to be
        // answered, and its agent is made then (never with the name of a
        // switch read before for another DN).
        auto* waiting = static_cast<CfgIVRPort*>(ConfCopyObject(CFGIVRPort, port, 0));
        if (waiting != nullptr) {
            if (waiting->portNumber == nullptr || *waiting->portNumber == '\0') {
                if (waiting->portNumber != nullptr)
                    StringDelete(waiting->portNumber);
                waiting->portNumber = StringCreate(number);
            }
            waiting->DNDBID = dnDBID;
            if (!askForSwitchOf(waiting))
                pendingPorts.keep(waiting);
            ConfFreeObject(CFGIVRPort, waiting, 0);
        }
        objLog(flow, kAgentCaller, "Port %s is on DN %d, whose switch is not known yet, no agent added yet",
               number, static_cast<int>(dnDBID));
        return;
    }
    if (!dnKnown) {
        // Never a switch read for another DN: the agent waits for its DN.
        objLog(flow, kAgentCaller, "Port %s is on DN %d, which is not known yet, no agent added", number,
               static_cast<int>(dnDBID));
        return;
    }
    const bool read = getSwitch(static_cast<int>(switchDBID));
    if (knownObjects.getSwitchName(switchDBID) == nullptr)
        logNoSwitch(number, dnDBID, switchDBID, read);

    agentList.addAgent(portNum, port->DBID, agentId, queue, setLoggedIn, setReady, password,
                       pSwitchName.c_str());
    if (pSwitchName.isSet())
        switchList.addSwitch(pSwitchName.c_str());

    if (port->state == CFGDisabled || port->state == CFGDeleted) {
        if (Agent* agent = agentList.getAgentWithDBID(port->DBID)) {
            agent->setDisabled(true);
            objLog(flow, kAgentCaller, "agent on port %s has been disabled", agent->getPortString());
        }
    }
}

void LogToVantrel::logNoSwitch(const char* number, uint32_t dnDBID, uint32_t switchDBID, bool read) {
    // The agent keeps the switch read before, as the configuration has it;
    // said at a level that shows, since a port with another port's switch
    // logs in where it should not.
    char why[160];
    if (switchDBID == 0)
        snprintf(why, sizeof why, "%s", "which names no switch");
    else
        snprintf(why, sizeof why,
                 read ? "whose switch %u does not exist" : "whose switch %u could not be read",
                 static_cast<unsigned>(switchDBID));
    if (pSwitchName.isSet() && *pSwitchName.c_str() != '\0')
        objLog(standard, kAgentCaller,
               "Port %s is on DN %u, %s: its agent takes the switch read before, '%s'", number,
               static_cast<unsigned>(dnDBID), why, pSwitchName.c_str());
    else
        objLog(standard, kAgentCaller,
               "Port %s is on DN %u, %s: no switch was read before, so the port gets no agent", number,
               static_cast<unsigned>(dnDBID), why);
}

bool LogToVantrel::getSwitch(int switchDBID) {
    // Each switch is read once; its name is kept by DBID.
    if (const char* name = knownObjects.getSwitchName(static_cast<uint32_t>(switchDBID))) {
        pSwitchName.set(name);
        objLog(debug, kSwitchCaller, "Entry has switch name %s", name);
        return true;
    }
    if (bInAsynchMode) {
        // A read answers nothing now: no name rather than the one read last.
        pSwitchName.clear();
        return false;
    }
    FilterHolder filter(intFilter({{"dbid", static_cast<uint32_t>(switchDBID)}}));
    ObjectList switches(CFGSwitch);
    if (switches.list == nullptr || filter.filter == nullptr) {
        objLog(severe, kSwitchCaller, "Could not retrieve the requested switch data");
        return false;
    }
    CfgErrorCode error = static_cast<CfgErrorCode>(0);
    if (ConfGetObjectInfo(socketId, CFGSwitch, filter.filter, &error, switches.list) < 0) {
        logErrorCode(error);
        return false;
    }
    objLog(debug, kSwitchCaller, "There is(are) %d switch(es) for this DN",
           static_cast<int>(switches.list->nObjectsCount));
    for (NODE* n = switches.list->pNodeHead; n; n = n->pNodeNext) {
        const auto* sw = static_cast<const CfgSwitch*>(n->pObject);
        if (sw == nullptr)
            continue;
        pSwitchName.set(orEmpty(sw->name));
        knownObjects.addSwitch(sw->DBID, orEmpty(sw->name));
        objLog(debug, kSwitchCaller, "Entry has switch name %s", orEmpty(sw->name));
    }
    return true;
}

const char* LogToVantrel::getCfgErrorName(int error_code) {
    for (const auto& e : kCfgErrorNames)
        if (e.code == error_code)
            return e.name;
    return "Unknown Error";
}

void LogToVantrel::logErrorCode(int error_code) {
    objLog(severe, kErrorCaller,
           "When attempting to retrieve the list of DN's associated with IVR %s, the error code returned was "
           "= %s",
           orEmpty(ivr_name.c_str()), getCfgErrorName(error_code));
}
