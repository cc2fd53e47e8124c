// A configuration server whose history of changes expired while it was away
// (a long outage) cannot replay what changed meanwhile: the application, the
// IVR and the IVR's ports are read again, and what differs from what the
// library holds is applied through the handlers of live changes.
#include <cstdint>
#include <vector>

#include "api/Kestova.h"
#include "integration/LogToVantrel.h"
#include "kestova/cfgclient.h"
#include "kestova/cfgdelta.h"
#include "kestova/cfgobjects.h"
#include "kestova/kvlist.h"
#include "settings/Logger.h"

namespace {

constexpr const char* kCaller = "LogToVantrel::startReadingAgain()";

// Asks for the objects of a type that match one integer pair; the answers
// come back as events of the returned request (-1 when it could not be sent).
CfgRequestID ask(int type, const char* key, uint32_t value) {
    TKVList* filter = TKVListCreate();
    TKVListAddInt(filter, key, static_cast<int>(value));
    CfgErrorCode code = 0;
    const CfgRequestID rq = ConfGetObjectInfo(socketId, type, filter, &code, nullptr);
    TKVListFree(filter);
    if (rq < 0)
        ltg.logErrorCode(static_cast<int>(code));
    return rq;
}

// An event for a handler of live changes, carrying a record of this file.
CfgEvent eventOf(CfgEventType type, int objectType, void* object) {
    CfgEvent e{};
    e.cfgServer = socketId;
    e.cfgEventType = type;
    e.cfgObjectType = objectType;
    e.cfgObject = object;
    return e;
}

bool isAnswerTo(const CfgEvent* event, CfgRequestID rq) {
    return rq >= 0 && event->cfgRequestID == rq;
}

} // namespace

void LogToVantrel::processHistoryExpired(CfgEvent*) {
    bReadAgainWanted = true;
    bHistoryLost = true;
    // Read once the connection is registered (the event that says so may
    // come after this one).
    if (kestova.isCfgServerConnected())
        startReadingAgain();
}

void LogToVantrel::startReadingAgain() {
    bReadAgainWanted = false;
    if (thisAppl == nullptr || thisIVR == nullptr)
        return;
    logLine(flow, nullptr,
            "The Configuration Server no longer holds the changes made while it was unavailable, reading the "
            "application, IVR and port objects again to apply them");
    readPorts.clear();
    rqReadApp = ask(CFGApplication, "dbid", thisAppl->DBID);
    rqReadIVR = ask(CFGIVR, "dbid", thisIVR->DBID);
    rqReadPorts = ask(CFGIVRPort, "ivr_dbid", thisIVR->DBID);
    logLine(debug, kCaller, "Requests %d (application), %d (IVR) and %d (ports) sent",
            static_cast<int>(rqReadApp), static_cast<int>(rqReadIVR), static_cast<int>(rqReadPorts));
}

bool LogToVantrel::processReadAgain(CfgEvent* event) {
    if (event->cfgEncoding == CFG_EVENT_PACKED)
        return false;
    const bool objectInfo = event->cfgEventType == CFGObjectInfo;
    const bool end = event->cfgEventType == CFGEndObjectList;
    if (!objectInfo && !end)
        return false;

    if (isAnswerTo(event, rqReadApp)) {
        if (end) {
            rqReadApp = -1;
        } else if (auto* app = static_cast<CfgApplication*>(event->cfgObject); app != nullptr && thisAppl) {
            void* delta = nullptr;
            if (ConfDiffObject(CFGApplication, thisAppl, app, &delta) == 1 && delta != nullptr) {
                logLine(flow, nullptr,
                        "The application %s changed while the Configuration Server was unavailable",
                        app_name.c_str() ? app_name.c_str() : "");
                CfgEvent e = eventOf(CFGObjectInfoChanged, CFGApplication, delta);
                processApplicationChange(&e);
                ConfFreeObject(CFGApplication, delta, 1);
            }
        }
        return true;
    }
    if (isAnswerTo(event, rqReadIVR)) {
        if (end) {
            rqReadIVR = -1;
        } else if (auto* ivr = static_cast<CfgIVR*>(event->cfgObject); ivr != nullptr && currentIVR) {
            void* delta = nullptr;
            if (ConfDiffObject(CFGIVR, currentIVR, ivr, &delta) == 1 && delta != nullptr) {
                logLine(flow, nullptr, "The IVR %s changed while the Configuration Server was unavailable",
                        ivr_name.c_str() ? ivr_name.c_str() : "");
                CfgEvent e = eventOf(CFGObjectInfoChanged, CFGIVR, delta);
                processIVRChange(&e);
                ConfFreeObject(CFGIVR, delta, 1);
            }
        }
        return true;
    }
    if (!isAnswerTo(event, rqReadPorts))
        return false;
    if (objectInfo) {
        if (auto* port = static_cast<CfgIVRPort*>(event->cfgObject))
            readPorts.keep(port);
        return true;
    }

    // The whole list is in: ports added, changed and deleted meanwhile.
    rqReadPorts = -1;
    const std::vector<uint32_t> before = knownPorts.dbids();
    for (uint32_t dbid : readPorts.dbids()) {
        CfgIVRPort* now = readPorts.copyOf(dbid);
        if (now == nullptr)
            continue;
        CfgIVRPort* known = knownPorts.copyOf(dbid);
        if (known == nullptr) {
            logLine(flow, nullptr,
                    "The port with DBID %d was added while the Configuration Server was unavailable",
                    static_cast<int>(dbid));
            CfgEvent e = eventOf(CFGObjectAdded, CFGIVRPort, now);
            processPort(&e);
            ConfFreeObject(CFGIVRPort, now, 0);
            continue;
        }
        void* delta = nullptr;
        if (ConfDiffObject(CFGIVRPort, known, now, &delta) == 1 && delta != nullptr) {
            logLine(flow, nullptr,
                    "The port with DBID %d changed while the Configuration Server was unavailable",
                    static_cast<int>(dbid));
            CfgEvent e = eventOf(CFGObjectInfoChanged, CFGIVRPort, delta);
            processPortChange(&e);
            ConfFreeObject(CFGIVRPort, delta, 1);
        }
        ConfFreeObject(CFGIVRPort, known, 0);
        ConfFreeObject(CFGIVRPort, now, 0);
    }
    for (uint32_t dbid : before) {
        if (readPorts.holds(dbid))
            continue;
        logLine(flow, nullptr,
                "The port with DBID %d was deleted while the Configuration Server was unavailable",
                static_cast<int>(dbid));
        uint32_t gone = dbid;
        CfgEvent e = eventOf(CFGObjectDeleted, CFGIVRPort, &gone);
        removePort(&e);
    }
    readPorts.clear();
    return true;
}
