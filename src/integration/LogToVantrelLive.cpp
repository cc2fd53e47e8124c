// Live configuration changes: the configuration-server event function with its
// table of event and object types, and the handlers of application, IVR and
// IVR-port changes.
#include "integration/LogToVantrel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "api/Kestova.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgobjects.h"
#include "kestova/cfgrecords.h"
#include "kestova/gsafe.h"
#include "kestova/kvlist.h"
#include "settings/Configuration.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "tables/Agent.h"
#include "tables/AgentList.h"
#include "tables/SwitchList.h"
#include "tables/TablesSeams.h"
#include "zerrin/SocketList.h"
#include "zerrin/TCPIPSocket.h"

namespace {

// A row for every object type not named by an earlier row of its event.
constexpr int32_t kAnyObject = -1;
// The event-type enumeration of the configuration client's schema.
constexpr int kEventTypeEnumeration = 32;

// Caller names for logLine. kNewPortCaller is shared by processPort and askForSwitchOf, so a line
// under processNewPort() can come from either of them.
constexpr const char* kApplCaller = "LogToVantrel::processApplicationChange()";
constexpr const char* kIVRCaller = "LogToVantrel::processIVRChange()";
constexpr const char* kNewPortCaller = "LogToVantrel::processNewPort()";
constexpr const char* kRemoveCaller = "LogToVantrel::removePort()";
constexpr const char* kPortChangeCaller = "LogToVantrel::processPortChange()";
constexpr const char* kAgentCaller = "LogToVantrel::changeAgentProperties()";

using Handler = void (*)(CfgEvent*);

// The dispatch table holds plain function pointers, which cannot point at member functions, so
// each on... function passes its event on to the one object ltg. This one serves two rows: a port
// added, and a port sent as object information.
void onPortAdded(CfgEvent* e) {
    ltg.processPort(e);
}
void onPortDeleted(CfgEvent* e) {
    ltg.removePort(e);
}
void onPortChanged(CfgEvent* e) {
    ltg.processPortChange(e);
}
void onApplicationChanged(CfgEvent* e) {
    ltg.processApplicationChange(e);
}
void onIVRChanged(CfgEvent* e) {
    ltg.processIVRChange(e);
}
void onDNAnswered(CfgEvent* e) {
    ltg.processDNInfo(e);
}
void onSwitchAnswered(CfgEvent* e) {
    ltg.processSwitchInfo(e);
}
void onServerLost(CfgEvent*) {
    kestova.setCfgServerConnected(false);
    // With -1 here the comparison in onServerBack fails for whatever connection comes next, even
    // one that gets the same socket number, so the changes are registered for again.
    ltg.registeredSocketId = -1;
}
// ClientRegistered, or the end of the history after a reconnection. A
// restored session brings both: the connection registers for changes once.
void onServerBack(CfgEvent*) {
    kestova.setCfgServerConnected(true);
    ltg.issueClientConnectedMsg();
    // Two events can lead here for one reconnection. The first finds another value in
    // registeredSocketId and registers; one that finds this socket already registered goes
    // straight on to the waiting ports.
    if (ltg.registeredSocketId != socketId) {
        // A new session after an expired history: nothing is replayed.
        if (ltg.bHistoryLost)
            ltg.bReadAgainWanted = true;
        ltg.registerForNotifications(true);
    }
    // Questions asked on the lost connection are not answered: ask again.
    ltg.retryPendingPorts(0, true);
    // Tested after the registration block because that block may have set the flag just now. The
    // flag may also have been set before this event.
    if (ltg.bReadAgainWanted)
        ltg.startReadingAgain();
}

// What the event function does for an event type and object type: the line it
// logs (after "cfg_dispatch "), then the handler.
struct DispatchRow {
    // Together with objectType this is the key rowOf searches by; an objectType of kAnyObject
    // accepts whatever object type the event carries.
    int32_t eventType;
    int32_t objectType;
    const char* line;
    bool withErrorCode; // the event's error code follows the line
    Handler handler;    // null: the line is all
};

// clang-format off
const DispatchRow kDispatch[] = {
    {CFGRegistered, CFGIVRPort, "Kestova has been registered to receive dynamically updated CFGIVRPort configuration data from Config Server", false, nullptr},
    {CFGRegistered, CFGIVR, "Kestova has been registered to receive dynamically updated CFGIVR configuration data from Config Server", false, nullptr},
    {CFGRegistered, CFGApplication, "Kestova has been registered to receive dynamically updated cfgObjectType configuration data from Config Server", false, nullptr},
    {CFGRegistered, kAnyObject, "Kestova has been registered to receive dynamically updated configuration data from Config Server", false, nullptr},
    {CFGObjectAdded, CFGIVRPort, "Event received, Added Port Configuration Object", false, onPortAdded},
    {CFGObjectDeleted, CFGIVRPort, "Event received, Deleted Port Configuration Object", false, onPortDeleted},
    {CFGObjectInfoChanged, CFGIVRPort, "Event received, Changed Port Configuration Object", false, onPortChanged},
    {CFGObjectInfoChanged, CFGApplication, "Event received, Changed Application Configuration Object", false, onApplicationChanged},
    {CFGObjectInfoChanged, CFGIVR, "Event received, Changed IVR Configuration Object", false, onIVRChanged},
    {CFGObjectInfo, CFGIVRPort, "Event received, Port Configuration Object", false, onPortAdded},
    {CFGObjectInfo, CFGDN, "Event received, DN Configuration Object", false, onDNAnswered},
    {CFGObjectInfo, CFGSwitch, "Event received, Switch Configuration Object", false, onSwitchAnswered},
    {CFGEndObjectList, CFGIVRPort, "Event received, Changed Port Configuration Object", false, onPortChanged},
    {CFGServerDisconnected, kAnyObject, "Configuration Server is unavailable returning error = ", true, onServerLost},
    {CFGClientRegistered, kAnyObject, "This client has been registered with the Configuration Server", false, onServerBack},
    {CFGUnknownEvent, kAnyObject, "A message received form the Configuration Server cannot be recognized", false, nullptr},
    {CFGEndHistoryLog, kAnyObject, "A CFGEndHistoryLog event has been received from Configuration Server indicating that the reconnection has been successful", false, onServerBack},
    {CFGOperationalModeSet, kAnyObject, "The operation mode of Configuration Server has been set according to the client request by Kestova", false, nullptr},
};
// clang-format on

const DispatchRow* rowOf(int32_t eventType, int32_t objectType) {
    // The first matching row wins, so within one event type the rows for a named object must stand
    // before its kAnyObject row. CFGRegistered with CFGIVR takes the second row of the table,
    // while CFGRegistered with CFGSwitch runs on to the fourth.
    for (const DispatchRow& r : kDispatch)
        if (r.eventType == eventType && (r.objectType == objectType || r.objectType == kAnyObject))
            return &r;
    // Reached by a known event type that has no row for this object, such as CFGObjectDeleted for
    // a DN; cfg_dispatch then logs the event's name and does nothing more.
    return nullptr;
}

// The event types of the configuration client's table this function knows
// (0 to 38; there is no 32).
bool isKnownEventType(int32_t type) {
    // Relies on the numeric order of the enumeration. A type that fails here is logged by number,
    // so ConfGetPairName is asked only for the names of types inside this range.
    return type >= CFGError && type <= CFGPasswordChanged && type != 32;
}

// 2 and 3 both count as disabled, so a port going from one to the other stays disabled and
// changeAgentProperties does not queue its agent a second time.
bool isStateDisabled(int32_t state) {
    return state == 2 || state == 3;
}

// Read from cfg at each call and not remembered, so a change made by switchLegacyMode holds from
// the next test on, within the same event too.
bool isLegacy() {
    return Utilities::isTrue(cfg.getLegacyMode());
}

// A delta may lack any of its property lists, so null in gives null out and callers need to test
// only the section they get back.
TKVList* sectionOf(TKVList* properties, const char* name) {
    if (properties == nullptr)
        return nullptr;
    TKVResult r = KVResultNotFound;
    return TKVListGetListValue(properties, name, &r);
}

// The text of a key of the section; null when the section or the key is
// missing or the value is not a text.
const char* valueOf(TKVList* section, const char* key) {
    // Accepts the null that sectionOf gives, so the two can be chained without a test between
    // them.
    if (section == nullptr)
        return nullptr;
    TKVResult r = KVResultNotFound;
    return TKVListGetStringValue(section, key, &r);
}

// The "AgentControl" keys of the IVR and their setters; the values a deletion
// restores are the option table's.
struct AgentControlRow {
    // Serves as the key looked up in the delta, the key of the default table and the name under
    // which cfg.addParm records the value.
    const char* key;
    void (Configuration::*setter)(const char*); // null: the legacy switch
};

// The rows are named objects and the order tables point at them, so there is one row for each key,
// and processIVRChange can recognise kIgnoreReady by its address.
const AgentControlRow kReadyWorkMode{"DriverReadyWorkMode", &Configuration::setReadyWorkMode};
const AgentControlRow kRetryTimeout{"DriverRetryTimeout", &Configuration::setRetryTimeout};
const AgentControlRow kIgnoreReady{"DriverIgnoreReady", &Configuration::setIgnoreReady};
const AgentControlRow kLegacyMode{"LegacyMode", nullptr};
// Deletions are taken in this order, changes and additions in the second.
const AgentControlRow* const kDeletionOrder[] = {&kReadyWorkMode, &kRetryTimeout, &kIgnoreReady,
                                                 &kLegacyMode};
// LegacyMode stands last in both orders: applying it may send the login again, and by then the
// other keys of the same section are already stored in cfg.
const AgentControlRow* const kChangeOrder[] = {&kReadyWorkMode, &kIgnoreReady, &kRetryTimeout, &kLegacyMode};

// The port record an agent is made anew from. A delta holds the port's DBID
// and what changed only: the AutoLogin values it does not bring come from the
// agent in the table.
CfgIVRPort* portRecordFor(const Agent& agent, const CfgIVRPort& delta, const char* agentId, const char* queue,
                          const char* setLoggedIn, const char* setReady, const char* password) {
    // The caller owns the returned record and frees it with ConfFreeObject. The agent must still
    // be in the table, since its values are read here; processPortChange therefore calls this
    // before it removes the agent.
    auto* rec = static_cast<CfgIVRPort*>(ConfAllocObject(CFGIVRPort, 0));
    rec->DBID = delta.DBID;
    rec->tenantDBID = delta.tenantDBID;
    // The number and the DN, when the delta lacks them, are the start-up
    // store's (addNewAgent takes them from there).
    if (delta.portNumber != nullptr)
        rec->portNumber = StringCreate(delta.portNumber);
    // The delta's own IVRDBID is used only when there is no IVR record to take it from.
    rec->IVRDBID = ltg.thisIVR != nullptr ? ltg.thisIVR->DBID : delta.IVRDBID;
    rec->DNDBID = delta.DNDBID;
    // A state of 0 means that the delta brought none, so the agent's own flag decides: with state
    // 0 and a disabled agent the new record is CFGDisabled.
    rec->state = delta.state != 0 ? delta.state : (agent.getDisabled() ? CFGDisabled : CFGEnabled);
    TKVList* autoLogin = TKVListCreate();
    // Only null falls back to the agent's value. An empty text counts as given and goes into the
    // record as it is.
    TKVListAddString(autoLogin, "AgentId", agentId != nullptr ? agentId : agent.getNextAgentID());
    TKVListAddString(autoLogin, "Queue", queue != nullptr ? queue : agent.getNextQueue());
    // The agent holds these two as booleans, but the AutoLogin section carries texts, so they are
    // written back as "true" or "false".
    TKVListAddString(autoLogin, "SetLoggedIn",
                     setLoggedIn != nullptr ? setLoggedIn : (agent.getLoggedIn() ? "true" : "false"));
    TKVListAddString(autoLogin, "SetReady",
                     setReady != nullptr ? setReady : (agent.getReady() ? "true" : "false"));
    TKVListAddString(autoLogin, "Password", password != nullptr ? password : agent.getNextPassword());
    // The list is made only when the allocated record has none; the AutoLogin section needs one to
    // go into.
    if (rec->userProperties == nullptr)
        rec->userProperties = TKVListCreate();
    TKVListInsertList(rec->userProperties, "AutoLogin", autoLogin);
    return rec;
}

// A port's new number or DN goes to the start-up store, so that an agent made
// for the port later takes them.
void keepPortCurrent(const CfgIVRPort& delta) {
    // An empty number counts as no number. When the delta brings neither a number nor a DN, the
    // stored entry is left untouched.
    const bool newNumber = delta.portNumber != nullptr && *delta.portNumber != '\0';
    if (!newNumber && delta.DNDBID == 0)
        return;
    // addPort takes number and DN together, so the one the delta lacks is read back first. For a
    // port stored as number 12 on DN 500, a delta with only DN 510 must store "12" and 510, not an
    // empty number and 510.
    const char* known = ltg.knownObjects.getPortNumber(delta.DBID);
    // Copied into a string because the text from getPortNumber is valid only until the next add or
    // remove, and the addPort below is such an add.
    const std::string number = newNumber ? delta.portNumber : (known != nullptr ? known : "");
    uint32_t dn = delta.DNDBID;
    if (dn == 0)
        ltg.knownObjects.getPortDN(delta.DBID, dn);
    ltg.knownObjects.addPort(delta.DBID, number.c_str(), dn);
}

} // namespace

// Holds csThread for the whole event, so the handlers run with it held, as the knownObjects and
// port-record stores require. An event is tested in a fixed order: an answer to the objects read
// again, an expired history, an unknown type, a row of kDispatch, and last a known type without a
// row, which is only logged.
void cfg_dispatch(CfgEvent* event) {
    std::lock_guard<LibraryMutex> lock(csThread);
    logr.logfLocked(ksNO_PORT, 0, nullptr, debug, "cfg_dispatch called");
    if (event != nullptr) {
        const int32_t type = event->cfgEventType;
        const int32_t objectType = event->cfgObjectType;
        bool bReadAgain = false;
        try {
            // Asked before the table because an answer to a read carries the same types as a live
            // event: a port read again would otherwise go to onPortAdded.
            bReadAgain = ltg.processReadAgain(event);
        } catch (...) {
            // After an exception the event counts as used. Left at false, it would go on to the
            // table and a half-processed answer would be handled a second time.
            bReadAgain = true;
            logr.logfLocked(ksNO_PORT, 0, nullptr, severe,
                            "cfg_dispatch Caught exception while processing the answer to request %d",
                            static_cast<int>(event->cfgRequestID));
        }
        if (bReadAgain) {
            // An answer to the objects read again after an expired history.
        } else if (type == CFGError && event->cfgErrorCode == CFGHistoryLogExpired) {
            // CFGError has no row in kDispatch, so the expired history has to be caught here; a
            // CFGError with another code falls through to the last branch and is only logged.
            logr.logfLocked(
                ksNO_PORT, 0, nullptr, flow,
                "cfg_dispatch The history of changes of the Configuration Server has expired, the "
                "changes made while it was unavailable are lost from it");
            ltg.processHistoryExpired(event);
        } else if (!isKnownEventType(type)) {
            logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                            "cfg_dispatch An unknown event %d with object type %d has been received from "
                            "Configuration Server but not processed by Kestova",
                            static_cast<int>(type), static_cast<int>(objectType));
        } else if (const DispatchRow* row = rowOf(type, objectType)) {
            // The line of such a row ends in "= ", so the code is appended directly to it.
            if (row->withErrorCode)
                logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "cfg_dispatch %s%d", row->line,
                                static_cast<int>(event->cfgErrorCode));
            else
                logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "cfg_dispatch %s", row->line);
            if (row->handler != nullptr) {
                // Nothing may leave through the configuration client's loop.
                try {
                    row->handler(event);
                } catch (...) {
                    logr.logfLocked(
                        ksNO_PORT, 0, nullptr, severe,
                        "cfg_dispatch Caught exception while processing event %d with object type %d",
                        static_cast<int>(type), static_cast<int>(objectType));
                }
            }
        } else {
            // The name from ConfGetPairName comes without its prefix, which is why the format
            // supplies CFG.
            logr.logfLocked(ksNO_PORT, 0, nullptr, flow,
                            "cfg_dispatch A CFG%s event has been received from Configuration Server but not "
                            "processed by Kestova",
                            ConfGetPairName(kEventTypeEnumeration, type));
        }
    }
    // Done after each call, a null event included, because a handler may have changed the options
    // the header is made from. It still runs under the lock taken at the top.
    ltg.setLogHeader(cfg.getLogHeader());
}

// Brings thisAppl up to date, then feeds the added, the changed and the deleted options to the
// option code in that order. The caller, cfg_dispatch, holds csThread.
void LogToVantrel::processApplicationChange(CfgEvent* event) {
    auto* delta = static_cast<CfgDeltaApplication*>(event->cfgObject);
    if (delta == nullptr || delta->deltaApplication == nullptr)
        return;
    const uint32_t dbid = delta->deltaApplication->DBID;
    logLine(debug, kApplCaller, "Obtained an application changed event with DBID %d ",
            static_cast<int>(dbid));
    // Events of other applications can arrive as well; only the one whose DBID is that of the
    // record read at start-up is applied.
    if (thisAppl == nullptr || dbid != thisAppl->DBID)
        return;
    logLine(debug, kApplCaller, "Obtained an application changed event with DBID which is pertinent");
    // Merged before the options are handled, so whatever looks at thisAppl from there on sees the
    // new record. The pointer returned replaces the old one, which must not be used afterwards.
    thisAppl = static_cast<CfgApplication*>(ConfUpdateObject(CFGApplication, thisAppl, delta));
    if (delta->deltaApplication->options != nullptr)
        getApplicationProperties(delta->deltaApplication->options);
    if (delta->changedOptions != nullptr)
        getApplicationProperties(delta->changedOptions);
    // Deletions come last, so an option named in both a changed and a deleted list ends at its
    // default. processIVRChange works the other way round: there a changed value overrides the
    // restored default.
    if (delta->deletedOptions != nullptr)
        setDefaultsForDeletedItems(delta->deletedOptions);
    logLine(flow, nullptr, "%s", cfg.display());
    if (bLogFileValid)
        logr.setLogToVantrel(true);
}

// Compares what the two texts mean, not the texts themselves. Only a real change of mode takes the
// agents and switches down and logs in again; otherwise just the text is stored.
void LogToVantrel::switchLegacyMode(const char* value) {
    const bool now = isLegacy();
    const bool next = Utilities::isTrue(value);
    if (now != next) {
        // Stored before the steps below, so anything they run that asks for the mode already gets
        // the new one.
        cfg.setLegacyMode(value);
        // Switches first: an agent is made unknown only while its switch is down.
        switchList.setAllSwitchesDown();
        agentList.setAllAgentsUnknown();
        resendLogin();
    }
    // Needed for the case without a change of mode, where the text may still differ from the one
    // held.
    cfg.setLegacyMode(value);
}

void LogToVantrel::resendLogin() {
    // The login goes out on one socket only. When there is none, nothing is sent and nothing is
    // remembered for later.
    if (TCPIPSocket* socket = sktList.getSocketForNewCall(0))
        socket->sLoginToZerrin();
}

// Applies the AgentControl section of this IVR in three rounds: deleted keys go back to their
// defaults, then changed values, then added ones. A key found in several rounds ends with the
// value of the last.
void LogToVantrel::processIVRChange(CfgEvent* event) {
    auto* delta = static_cast<CfgDeltaIVR*>(event->cfgObject);
    if (delta == nullptr || delta->deltaIVR == nullptr || thisIVR == nullptr ||
        delta->deltaIVR->DBID != thisIVR->DBID)
        return;
    // Follows the last DriverIgnoreReady applied. If a deletion restores a value that is not true,
    // this becomes true; a changed value of true in the same event sets it back to false. The
    // queueing waits until all rounds are done, so it happens at most once.
    bool bRequeue = false;
    auto apply = [&](const AgentControlRow& row, const char* value) {
        if (row.setter == nullptr) {
            switchLegacyMode(value);
        } else {
            (cfg.*row.setter)(value);
            // Reads the value back from cfg instead of testing the text passed in, so the decision
            // rests on what the setter really stored.
            if (&row == &kIgnoreReady)
                bRequeue = !Utilities::isTrue(cfg.getIgnoreReady());
        }
        cfg.addParm(row.key, value);
    };

    if (TKVList* deleted = sectionOf(delta->deletedUserProperties, "AgentControl")) {
        for (const AgentControlRow* row : kDeletionOrder) {
            TKVResult r = KVResultNotFound;
            // Looks for the pair and not for its text, since a deleted key counts whatever its
            // value is.
            if (TKVListGetPair(deleted, row->key, &r) == nullptr)
                continue;
            const char* deflt = getDeletedOptionDefault("AgentControl", row->key);
            // No default means that deleting the key restores nothing: the value in use stays.
            if (deflt == nullptr)
                continue;
            logLine(debug, kIVRCaller, "AgentControl %s option deleted, reverting to default value %s",
                    row->key, deflt);
            apply(*row, deflt);
        }
    }
    // Changed values first, then the added ones, each handled alike.
    TKVList* const changes[] = {sectionOf(delta->changedUserProperties, "AgentControl"),
                                sectionOf(delta->deltaIVR->userProperties, "AgentControl")};
    // A key present in both sections is applied twice, and the added value stands at the end.
    for (TKVList* section : changes) {
        if (section == nullptr)
            continue;
        for (const AgentControlRow* row : kChangeOrder) {
            const char* value = valueOf(section, row->key);
            if (value == nullptr)
                continue;
            // A blank would otherwise reach the setter or, for LegacyMode, be judged as a mode.
            // Skipping it leaves the present value in force.
            if (*value == '\0') {
                logLine(flow, kIVRCaller,
                        "AgentControl %s option cannot be changed to blank, ignoring this change", row->key);
                continue;
            }
            logLine(debug, kIVRCaller, "AgentControl %s option changed to %s", row->key, value);
            apply(*row, value);
        }
    }
    logLine(flow, nullptr, "%s", cfg.display());
    if (bRequeue)
        agentList.addPort(-1);
    // Runs for each change of this IVR, also one that touches no AgentControl key, so the copy
    // misses nothing.
    if (currentIVR != nullptr)
        currentIVR = static_cast<CfgIVR*>(ConfUpdateObject(CFGIVR, currentIVR, delta));
}

// Handles a new port and a port sent as object information alike. It ends in one of four ways:
// ignored, an existing agent disabled, kept waiting for its DN or switch, or made into an agent
// and queued.
void LogToVantrel::processPort(CfgEvent* event) {
    // In a packed event cfgObject is not a CfgIVRPort record, so the cast below would read
    // something else.
    if (event->cfgEncoding == CFG_EVENT_PACKED)
        return;
    auto* port = static_cast<CfgIVRPort*>(event->cfgObject);
    if (port == nullptr)
        return;
    // Stands before the legacy test on purpose: knownPorts follows this IVR's ports in legacy mode
    // too, and disabled ones as well.
    if (thisIVR != nullptr && port->IVRDBID == thisIVR->DBID)
        knownPorts.keep(port);
    if (isLegacy())
        return;
    logLine(debug, kNewPortCaller, "Received a new port object changed event for ivr port DBID %d",
            static_cast<int>(port->DBID));
    // The 0 is there only for the log line below; without thisIVR the port is refused whatever its
    // IVRDBID is.
    const uint32_t ivrDbid = thisIVR != nullptr ? thisIVR->DBID : 0;
    if (thisIVR == nullptr || port->IVRDBID != ivrDbid) {
        logLine(debug, kNewPortCaller,
                "Received a new port object but it's IVRDBID %d does not match this IVR's DBID %d, not "
                "adding it to the list of agents",
                static_cast<int>(port->IVRDBID), static_cast<int>(ivrDbid));
        return;
    }
    if (isStateDisabled(port->state)) {
        logLine(debug, kNewPortCaller, "Received a port object event for ivr port DBID %d but it's disabled",
                static_cast<int>(port->DBID));
        // A disabled port that has no agent gets none. One that has an agent keeps it, marked as
        // disabled and queued so that the state machine acts on it.
        if (Agent* agent = agentList.getAgentWithDBID(port->DBID)) {
            agent->setDisabled(true);
            logLine(flow, kNewPortCaller, "agent on port %s has been disabled", agent->getPortString());
            agentList.addPort(static_cast<int32_t>(agent->getPort()));
        }
        return;
    }
    // Before the connection is asynchronous a read answers at once, so there is nothing to wait
    // for; the left side of the test then keeps askForSwitchOf from sending any request.
    if (bInAsynchMode && !askForSwitchOf(port)) {
        // The store keeps its own copy, so the event's record is not needed once this returns.
        pendingPorts.keep(port);
        return;
    }
    addAndQueue(port);
}

// The agent is looked up again by DBID because addNewAgent returns nothing and may have added
// none; in that case nothing is queued.
void LogToVantrel::addAndQueue(CfgIVRPort* port) {
    addNewAgent(port);
    if (Agent* agent = agentList.getAgentWithDBID(port->DBID))
        agentList.addPort(static_cast<int32_t>(agent->getPort()));
}

// Works one step at a time, called again after each answer. For a port on DN 500 the first call
// asks for DN 500; the answer names switch 7 and processDNInfo has this called again, which asks
// for switch 7. Once the switch's name has arrived, retryPendingPorts adds the agent.
bool LogToVantrel::askForSwitchOf(const CfgIVRPort* port) {
    // A port on no DN has nothing to wait for: the agent's add decides.
    if (port->DNDBID == 0)
        return true;
    uint32_t switchDBID = 0;
    const bool dnKnown = knownObjects.getDNSwitch(port->DNDBID, switchDBID);
    if (dnKnown && switchDBID == 0) {
        // DBID 0 names no object: nothing to ask for.
        logLine(standard, kNewPortCaller,
                "Port %s is on DN %u, which names no switch: its agent waits until the DN names one",
                port->portNumber != nullptr ? port->portNumber : "", static_cast<unsigned>(port->DNDBID));
        // False keeps the port in pendingPorts with no request under way; it is looked at again
        // when another DN or switch answer arrives or the connection is new.
        return false;
    }
    if (dnKnown && knownObjects.getSwitchName(switchDBID) != nullptr)
        return true;
    // Asked, not read: the answer comes back as an event of its own.
    const int type = dnKnown ? CFGSwitch : CFGDN;
    // Must be chosen by the same test as the type: a DN's DBID sent with CFGSwitch would ask for
    // an unrelated object.
    const uint32_t dbid = dnKnown ? switchDBID : port->DNDBID;
    TKVList* filter = TKVListCreate();
    TKVListAddInt(filter, "dbid", static_cast<int>(dbid));
    CfgErrorCode code = 0;
    const CfgRequestID rq = ConfGetObjectInfo(socketId, type, filter, &code, nullptr);
    // The filter belongs to this method and is freed whether or not the request was accepted.
    TKVListFree(filter);
    logLine(flow, kNewPortCaller, "The agent of port %s waits for its %s %d (request %d)",
            port->portNumber != nullptr ? port->portNumber : "", dnKnown ? "switch" : "DN",
            static_cast<int>(dbid), static_cast<int>(rq));
    // A negative id means the request was not sent. The result is false all the same, so the port
    // stays waiting and is asked for again after a reconnection.
    if (rq < 0)
        logErrorCode(static_cast<int>(code));
    return false;
}

void LogToVantrel::processDNInfo(CfgEvent* event) {
    auto* dn = static_cast<CfgDN*>(event->cfgObject);
    if (dn == nullptr || event->cfgEncoding == CFG_EVENT_PACKED)
        return;
    // Stored before the retry, because the retry looks the DN up in knownObjects and would
    // otherwise still find it unknown.
    knownObjects.addDN(dn->DBID, dn->switchDBID);
    retryPendingPorts(dn->DBID);
}

void LogToVantrel::processSwitchInfo(CfgEvent* event) {
    auto* sw = static_cast<CfgSwitch*>(event->cfgObject);
    if (sw == nullptr || event->cfgEncoding == CFG_EVENT_PACKED)
        return;
    knownObjects.addSwitch(sw->DBID, sw->name != nullptr ? sw->name : "");
    // 0 because no DN was answered: ports whose switch now has a name get their agents, and the
    // others go back to waiting without a new request.
    retryPendingPorts(0);
}

// Empties pendingPorts and sorts each port anew: forgotten, made into an agent, or put back. With
// 20 ports waiting on 20 DNs, the answer for one DN sends one more request, for that DN's switch,
// instead of 20.
void LogToVantrel::retryPendingPorts(uint32_t answeredDN, bool bAskAgain) {
    // takeAll accepts a plain function, so the lambda below cannot capture anything; the two
    // arguments travel through its context pointer in this struct.
    struct Retry {
        uint32_t dn;
        bool bAskAgain;
    } retry{answeredDN, bAskAgain};
    pendingPorts.takeAll(
        [](CfgIVRPort* port, void* context) {
            const Retry& r = *static_cast<Retry*>(context);
            uint32_t switchDBID = 0;
            const bool dnKnown = ltg.knownObjects.getDNSwitch(port->DNDBID, switchDBID);
            if (isLegacy()) {
                // Legacy mode manages no agents: the port is forgotten.
            } else if (dnKnown && ltg.knownObjects.getSwitchName(switchDBID) != nullptr) {
                ltg.addAndQueue(port);
            } else {
                // Only the answer for this port's own DN asks for more (its
                // switch), or a new connection, whose answers are all to come.
                if (r.bAskAgain || (dnKnown && port->DNDBID == r.dn))
                    ltg.askForSwitchOf(port);
                // Puts a fresh copy into the store.
                ltg.pendingPorts.keep(port);
            }
            // The record taken out is owned here on each of the branches, also after keep, which
            // made a copy of its own.
            ConfFreeObject(CFGIVRPort, port, 0);
        },
        &retry);
}

// Logs the agent out if it is not logged out already, then takes it from the table. Agent pointers
// to this port must not be used after the call.
void LogToVantrel::removeAgent(int port) {
    const ksPORT ksPort = static_cast<ksPORT>(port);
    // The log-out is sent before the agent goes: queued, it would find no agent.
    if (Agent* agent = agentList.getAgent(ksPort);
        agent != nullptr && agent->getCurrentState() != Agent::LoggedOut)
        tablesEngine().agentLogout(agent->getPortString(), agent->getQueue());
    agentList.removeAgent(ksPort);
}

void LogToVantrel::removePort(CfgEvent* event) {
    // A deletion brings only the DBID of the port, not a port record, so the cast differs from
    // that in the other handlers.
    auto* dbid = static_cast<uint32_t*>(event->cfgObject);
    if (dbid == nullptr)
        return;
    // Before the legacy test, as in processPort, so that knownPorts does not go on listing a port
    // that is gone.
    knownPorts.drop(*dbid);
    if (isLegacy())
        return;
    logLine(debug, kRemoveCaller, "Received a port object removed event for ivr port DBID %d",
            static_cast<int>(*dbid));
    // Left in the store, the port would be given an agent by a later DN or switch answer although
    // it no longer exists.
    pendingPorts.drop(*dbid);
    knownObjects.removePort(*dbid);
    if (Agent* agent = agentList.getAgentWithDBID(*dbid))
        removeAgent(static_cast<int>(agent->getPort()));
}

// A change takes one of two ways. A port still waiting has its stored copy changed and is tried
// again; for another port the agent's properties are changed, and a new number or DN then replaces
// the agent by a new one.
void LogToVantrel::processPortChange(CfgEvent* event) {
    auto* delta = static_cast<CfgDeltaIVRPort*>(event->cfgObject);
    if (delta == nullptr || delta->deltaIVRPort == nullptr)
        return;
    knownPorts.update(delta);
    if (isLegacy())
        return;
    const CfgIVRPort& changed = *delta->deltaIVRPort;
    logLine(debug, kPortChangeCaller, "Received a port object changed event for ivr port DBID %d",
            static_cast<int>(changed.DBID));
    uint32_t oldDN = 0;
    // Must be read before keepPortCurrent stores the new DN; after it the old and the new DN would
    // be equal and a move would go unnoticed.
    knownObjects.getPortDN(changed.DBID, oldDN);
    keepPortCurrent(changed);
    // A port still waiting for its DN or switch has no agent yet: its copy
    // takes the change, and what it now waits for is asked.
    if (pendingPorts.holds(changed.DBID)) {
        pendingPorts.update(delta);
        // True, because the request already sent may have been for the port's old DN. It makes
        // each port that still waits ask again, not only this one.
        retryPendingPorts(0, true);
        return;
    }
    changeAgentProperties(delta);
    // A new number or DN moves the agent: logged out where it was, made
    // anew (and logged in) on the port's new number or DN.
    Agent* agent = agentList.getAgentWithDBID(changed.DBID);
    // Looked up only after changeAgentProperties, which may have deleted the agent (AgentId or
    // Queue deleted) or made it anew, so a pointer taken earlier could be stale.
    if (agent == nullptr)
        return;
    ksPORT newNumber = agent->getPort();
    // The first character has to be a digit because strtoul turns other text into 0, which would
    // look like a move to port 0. For an agent on port 12, "14" is a move, while "12", "" and "A3"
    // are not.
    const bool numberMoved = changed.portNumber != nullptr && *changed.portNumber >= '0' &&
                             *changed.portNumber <= '9' &&
                             static_cast<ksPORT>(std::strtoul(changed.portNumber, nullptr, 10)) != newNumber;
    if (numberMoved)
        newNumber = static_cast<ksPORT>(std::strtoul(changed.portNumber, nullptr, 10));
    // DN 0 means that the delta brought none. With old DN 500, a delta with 510 is a move and one
    // with 500 or 0 is not.
    const bool dnMoved = changed.DNDBID != 0 && changed.DNDBID != oldDN;
    if (!numberMoved && !dnMoved)
        return;
    logLine(flow, kPortChangeCaller, "The agent on port %d moves to port %d on DN %d",
            static_cast<int>(agent->getPort()), static_cast<int>(newNumber),
            static_cast<int>(dnMoved ? changed.DNDBID : oldDN));
    // Built while the agent still exists, since its login values come from there. If only the
    // number moved, DNDBID stays 0 here: askForSwitchOf then returns true at once and addNewAgent
    // takes the DN from the store, which keepPortCurrent has already updated.
    CfgIVRPort* moved = portRecordFor(*agent, changed, nullptr, nullptr, nullptr, nullptr, nullptr);
    removeAgent(static_cast<int>(agent->getPort()));
    // As a port added: made at once when its DN's switch is known, else once
    // it is answered.
    if (bInAsynchMode && !askForSwitchOf(moved))
        pendingPorts.keep(moved);
    else
        addAndQueue(moved);
    // Freed on both paths, as pendingPorts keeps a copy and not this record.
    ConfFreeObject(CFGIVRPort, moved, 0);
}

// Gathers the new values in five pointers over three passes (deleted, changed, added), where the
// first pass to fill a pointer wins. Only then does it act: log out if needed, delete the agent or
// store the values, and queue the port.
void LogToVantrel::changeAgentProperties(CfgDeltaIVRPort* delta) {
    CfgIVRPort* port = delta->deltaIVRPort;
    const uint32_t dbid = port->DBID;
    Agent* agent = agentList.getAgentWithDBID(dbid);
    if (agent == nullptr)
        return;
    // Null in these five means that the delta says nothing about the value. They point into the
    // delta or at agentList's defaults, so they serve only for the length of this call.
    const char* agentId = nullptr;
    const char* queue = nullptr;
    const char* setLoggedIn = nullptr;
    const char* setReady = nullptr;
    const char* password = nullptr;
    bool bDeleteAgent = false;
    bool bReLoginAgent = false;
    // Captures agent by reference and asks at each call, since agent is pointed at a new object
    // when an added AgentId makes the agent anew.
    auto portNo = [&] { return static_cast<int>(agent->getPort()); };
    auto doneLine = [&](const char* what) {
        logLine(debug, kAgentCaller, "%s on port %s with DBID %d, bReLoginAgent=%d, bDeleteAgent=%d", what,
                agent->getPortString(), static_cast<int>(dbid), bReLoginAgent ? 1 : 0, bDeleteAgent ? 1 : 0);
    };

    logLine(debug, kAgentCaller, "A change has been received for agent on port %s with DBID %d",
            agent->getPortString(), static_cast<int>(dbid));
    agent->setConfiguredStateReset();
    logLine(flow, kAgentCaller, "A dynamic change has been received for an agent");
    agent->display();

    if (isStateDisabled(port->state)) {
        // Only the step from enabled to disabled is logged and queued; a further change to a port
        // already disabled does not repeat it.
        if (!agent->getDisabled()) {
            agent->setDisabled(true);
            logLine(flow, kAgentCaller, "agent on port %s with DBID %d has been disabled with port state %d",
                    agent->getPortString(), static_cast<int>(dbid), static_cast<int>(port->state));
            // Out of service: the agent pass takes it out of the calls (NotReady).
            agentList.addPort(static_cast<int32_t>(agent->getPort()));
        }
    } else if (agent->getDisabled()) {
        // An agent back in service has to log in, so this is treated like a change of login data.
        agent->setDisabled(false);
        bReLoginAgent = true;
    }

    // Deletions: an AgentId or a Queue deletes the agent; otherwise the
    // defaults of the agent table come back.
    if (TKVList* deleted = sectionOf(delta->deletedUserProperties, "AutoLogin")) {
        // Tests that the key is there, whatever the type of its value; a deleted key need not
        // carry a text.
        auto has = [deleted](const char* key) {
            TKVResult r = KVResultNotFound;
            return TKVListGetPair(deleted, key, &r) != nullptr;
        };
        // valueOf gives null for a value that is not a text. The empty text is printable by %s
        // and, not being null, also stops the later passes from filling the same pointer.
        auto orEmpty = [](const char* v) { return v != nullptr ? v : ""; };
        if (has("AgentId")) {
            agentId = orEmpty(valueOf(deleted, "AgentId"));
            logLine(debug, kAgentCaller, "Port %d AgentId value %s deleted", portNo(), agentId);
            bDeleteAgent = true;
        } else if (has("Queue")) {
            queue = orEmpty(valueOf(deleted, "Queue"));
            logLine(debug, kAgentCaller, "Port %d Queue value %s deleted", portNo(), queue);
            bDeleteAgent = true;
        } else {
            if (has("SetLoggedIn")) {
                setLoggedIn = agentList.getSetLoggedInDefaultValue();
                logLine(debug, kAgentCaller, "Port %d SetLoggedIn value deleted and changed to default %s",
                        portNo(), setLoggedIn);
                bReLoginAgent = true;
            }
            if (has("SetReady")) {
                setReady = agentList.getSetReadyDefaultValue();
                logLine(debug, kAgentCaller, "Port %d SetReady value deleted and changed to default %s",
                        portNo(), setReady);
                bReLoginAgent = true;
            }
            if (has("Password")) {
                password = agentList.getPasswordDefaultValue();
                // The Password lines give the port but not the value; keep it that way in new
                // lines. bReLoginAgent is also left alone, so a new password alone logs nobody out
                // and is used at the next login.
                logLine(debug, kAgentCaller, "Port %d Password value deleted and changed to default",
                        portNo());
            }
        }
    }
    doneLine("Done processing deletions");

    // Changed values, then added ones; a value already taken stays.
    struct Working {
        // The value member points at one of the local pointers above, so one loop can fill all
        // five. readWhenAdded is false for Queue alone, which the additions pass therefore skips.
        const char* key;
        const char** value;
        bool readWhenAdded;
    };
    const Working working[] = {{"AgentId", &agentId, true},
                               {"Queue", &queue, false},
                               {"SetLoggedIn", &setLoggedIn, true},
                               {"SetReady", &setReady, true},
                               {"Password", &password, true}};
    auto isPassword = [&](const Working& w) { return w.value == &password; };
    if (TKVList* changed = sectionOf(delta->changedUserProperties, "AutoLogin")) {
        for (const Working& w : working) {
            const char* value = valueOf(changed, w.key);
            // A value the deletions pass has set is kept: with SetReady in both the deleted and
            // the changed section, the default stays.
            if (*w.value != nullptr || value == nullptr)
                continue;
            *w.value = value;
            if (isPassword(w)) {
                logLine(debug, kAgentCaller, "Port %d Password value changed", portNo());
            } else {
                logLine(debug, kAgentCaller, "Port %d %s value changed to %s", portNo(), w.key, value);
                bReLoginAgent = true;
            }
        }
    }
    doneLine("Done processing changes");

    if (TKVList* added = sectionOf(port->userProperties, "AutoLogin")) {
        for (const Working& w : working) {
            const char* value = valueOf(added, w.key);
            if (!w.readWhenAdded || *w.value != nullptr || value == nullptr)
                continue;
            *w.value = value;
            if (isPassword(w)) {
                logLine(debug, kAgentCaller, "Port %d Password value added", portNo());
                continue;
            }
            logLine(debug, kAgentCaller, "Port %d %s value added %s", portNo(), w.key, value);
            bReLoginAgent = true;
            // AgentId is the first row, so at this point the pointers hold only what deletions and
            // changes brought. Values added for the later rows are read after this and are set on
            // the new agent at the end.
            if (w.value == &agentId) {
                // The port's agent is made anew; the rest applies to the new one.
                CfgIVRPort* full =
                    portRecordFor(*agent, *port, agentId, queue, setLoggedIn, setReady, password);
                addNewAgent(full);
                ConfFreeObject(CFGIVRPort, full, 0);
                // The old pointer may no longer be valid after addNewAgent, and no agent may have
                // come of it, so the table is asked again before the loop goes on.
                agent = agentList.getAgentWithDBID(dbid);
                if (agent == nullptr)
                    return;
            }
        }
    }
    doneLine("Done processing additions");

    // A disabled agent is not logged out just to log in again, but a deletion goes ahead even
    // then. A change of Password alone sets neither flag and passes by.
    if (bDeleteAgent || (bReLoginAgent && !agent->getDisabled())) {
        logLine(debug, kAgentCaller, "The agent on port %d must be logged out", portNo());
        agent->setForceLogout();
        agentList.addPort(static_cast<int32_t>(agent->getPort()));
    }
    if (bDeleteAgent) {
        logLine(flow, kAgentCaller, "The agent on port %d must be deleted", portNo());
        // removeAgent sends its own log-out if the agent is still logged in. The return is needed
        // because agent must not be touched after it, and there is nothing left to store the
        // gathered values in.
        removeAgent(static_cast<int>(agent->getPort()));
        return;
    }
    // The login data takes effect at the agent's next login: a logged-in
    // agent is logged out (step above) with the values it logged in with.
    if (agentId != nullptr || queue != nullptr || password != nullptr)
        agent->setLoginData(agentId, queue, password);
    if (setLoggedIn != nullptr)
        agent->setLoggedIn(setLoggedIn);
    if (setReady != nullptr)
        agent->setReady(setReady);
    // A disabled agent has taken the new values but is not queued; they wait until the port is
    // enabled again.
    if (!agent->getDisabled()) {
        logLine(debug, kAgentCaller, "The agent on port %d configuration data has been changed", portNo());
        agent->display();
        agentList.addPort(static_cast<int32_t>(agent->getPort()));
    }
    logLine(flow, kAgentCaller,
            "The dynamic change has been delivered for processing for the agent on port %d", portNo());
}
