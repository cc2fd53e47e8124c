// LoginResp handling: login outcome, DTD step-down, protocol fixing and the
// settings pushed by the server in direct mode.
#include "protocol/responses/LoginRespMsg.h"

#include <cstring>
#include <mutex>

#include "protocol/ProtocolLog.h"
#include "protocol/ProtocolSeams.h"
#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/FatalStop.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"

namespace {
// Works through a login answer in stages: version banner, Result, Status, then the pushed settings
// in direct mode. Each stage can end processing with false, and the flags then tell the caller
// whether to log in again or remove the connection. The DTD version is shared by all connections
// through cfg and the engine: until it is fixed a refusal steps it down, and afterwards a login
// made with a different version fails.
constexpr const char* kCaller = "LoginRespMsg::process()";
constexpr int kDirectMode = 65;

const char* orEmpty(const char* text) {
    return text ? text : "";
}

// 4.0 -> 3.0 -> 2.0 -> 4.0 again.
const char* nextLowerDTD(const char* version) {
    // Any text other than "4.0" and "3.0", an empty one included, leads to "4.0", so the stepping
    // recovers from an unknown configured version.
    if (strcmp(version, "4.0") == 0)
        return "3.0";
    if (strcmp(version, "3.0") == 0)
        return "2.0";
    return "4.0";
}
} // namespace

LoginRespMsg::LoginRespMsg()
    : bRemove(false), bAnotherLoginRequestReq(false), bLoginInProcess(false), bLoggedIn(false),
      bZerrinVerSet(false) {
    eCallStatus = Released;
}

LoginRespMsg::~LoginRespMsg() = default;

void LoginRespMsg::setDTDVersion(const char* version) {
    if (version)
        pDTDVersion = version;
}

void LoginRespMsg::setZerrinVer(const char* version) {
    // Raising bZerrinVerSet makes getZerrinVer() return text instead of null, so an empty version
    // must not get this far.
    if (version && *version) {
        pZerrinVer = version;
        bZerrinVerSet = true;
    }
}

void LoginRespMsg::setResult(const char* result) {
    if (result && *result)
        pResult = result;
}

void LoginRespMsg::setStatus(const char* status) {
    if (status && *status)
        pStatus = status;
}

bool LoginRespMsg::isLoggedIn() {
    protoLog(debug, ksPort, "LoginRespMsg::isLoggedIn()", "Returning bLoggedIn = %d", bLoggedIn ? 1 : 0);
    return bLoggedIn;
}

bool LoginRespMsg::isLoginInProcess() {
    protoLog(debug, ksPort, "LoginRespMsg::isLoginInProcess()", "Returning bLoginInProcess = %d",
             bLoginInProcess ? 1 : 0);
    return bLoginInProcess;
}

bool LoginRespMsg::isAnotherLoginRequestReq() {
    protoLog(debug, ksPort, "LoginRespMsg::isAnotherLoginRequestReq()",
             "Returning bAnotherLoginRequestReq = %d", bAnotherLoginRequestReq ? 1 : 0);
    return bAnotherLoginRequestReq;
}

bool LoginRespMsg::process(const char* socketName, const char* text) {
    setSocketInfo(socketName, text);
    // Clears the two outcome flags before any check can return. The other two,
    // bAnotherLoginRequestReq and bRemove, start false in the constructor and are only raised by
    // the checks.
    bLoginInProcess = false;
    bLoggedIn = false;
    if (!processAttributes())
        return false;

    const bool direct = cfg.getConnectionLevel() == kDirectMode;
    if (direct) {
        // Copies the option nodes of the answer into the store and empties the
        // node list.
        cfg.setConfig(false);
        protoLog(debug, ksPort, kCaller, "Completed processing configuration options");
        protoLog(flow, ksPort, kCaller, "Messages will now be logged in file with name %s",
                 orEmpty(cfg.getLogFileName()));
        const char* shown = cfg.display();
        protoLog(flow, ksPort, kCaller, "%s", orEmpty(shown));
        // The guard lasts to the end of this block, so resetPrefix() runs under csLogger while the
        // log calls above are made before the lock is taken.
        std::lock_guard<std::mutex> guard(csLogger);
        logr.resetPrefix();
    }
    bLoggedIn = true;
    if (direct) {
        protoLog(debug, ksPort, kCaller,
                 "This is a 65 Connection level, process the login transport options");
        // The transport options are applied once per process: the first direct login that passes
        // validate() marks cfg initialized, and later logins skip this part.
        if (cfg.isInitialized()) {
            protoLog(debug, ksPort, kCaller,
                     "These login transport options will not be processed since the configuration object is "
                     "already intialized");
        } else {
            protocolEngine().setConfig();
            logr.setConfig(true);
            protocolConnections().setConfig();
            util.setConfig();
            if (!cfg.validate(ksPort))
                return false;
            // Comes after validate(), so options that fail validation leave cfg unmarked and the
            // next direct login applies them again.
            cfg.setInitialized();
        }
    }
    // Joins what the checks stored, for example "7.2 Success OK".
    std::string answer = pZerrinVer + " " + pResult + " " + pStatus;
    setResponseText(answer);
    setSocketInfo(socketName, text);
    setTables();
    // From here on checkStatus() answers "NoSuchClient" by removing the connection instead of
    // stopping the program.
    protocolEngine().setConnectionOpened(true);
    return true;
}

bool LoginRespMsg::processAttributes() {
    const char* type = getResponseMsgType();
    const char* banner = attributeList.getAttributeValue("ZerrinVer");
    if (!banner) {
        if (protoLogToVantrel())
            protoLogEvent(trace, 20030);
        else
            protoLog(trace, ksPort, kCaller, "Zerrin version is unknown");
        return false;
    }
    cfg.setZerrinVersion(banner);
    // A banner from which no version token remains gives the empty version.
    pZerrinVer = orEmpty(cfg.getZerrinVersion());
    bZerrinVerSet = true;
    protoLog(flow, ksPort, kCaller, "Zerrin version = %s", pZerrinVer.c_str());
    protocolIntegration().setLogHeader(cfg.getLogHeader());

    const char* result = attributeList.getAttributeValue("Result");
    if (!result) {
        protoLogMissingAttribute("Result", type, ksPort, false);
        // A missing Result counts as success, which leaves the decision to the version comparison
        // and to Status.
        result = "Success";
    }
    if (!checkResult(result))
        return false;
    return checkStatus();
}

bool LoginRespMsg::checkResult(const char* result) {
    ProtocolEngine& engine = protocolEngine();
    const char* configured = orEmpty(cfg.getDTDVersion());
    bool success = strcmp(result, "Success") == 0;
    if (strcmp(result, "InvalidProtocolVer") == 0) {
        // While no version is fixed, a refusal asks for another login with the next version: "4.0"
        // refused stores "3.0", then "2.0", then "4.0" again.
        if (!engine.isProtocolSet()) {
            bLoginInProcess = true;
            bAnotherLoginRequestReq = true;
            const char* next = nextLowerDTD(configured);
            // Logged before cfg takes the new version, because configured was read from cfg and
            // must still show the refused one.
            protoLog(flow, ksPort, kCaller,
                     "The protocol is not yet set and this login attempt failed with DTD = %s, will change "
                     "DTD to %s",
                     configured, next);
            cfg.setDTDVersion(next);
            return false;
        }
        // A fixed version is not stepped down. The login went out with another version than the
        // fixed one, so it fails here without asking for a further attempt.
        if (pDTDVersion != configured) {
            protoLog(flow, ksPort, kCaller,
                     "The protocol has been set to DTD = %s and this login attempt failed with DTD = %s",
                     configured, pDTDVersion.c_str());
            return false;
        }
        // Fixed and equal to the login version: an invalid result like any other.
    }
    if (!success) {
        if (protoLogToVantrel())
            protoLogEvent(trace, 20150, result);
        else
            protoLog(trace, ksPort, kCaller, "The login response result was invalid, %s", result);
        return false;
    }
    pResult = result;
    if (engine.isProtocolSet()) {
        // Even a good result fails if the version was fixed differently in the meantime: with
        // "3.0" fixed, a login made with "4.0" returns false.
        if (pDTDVersion != configured) {
            protoLog(flow, ksPort, kCaller,
                     "The protocol has been set to DTD = %s and this login attempt failed with DTD = %s",
                     configured, pDTDVersion.c_str());
            return false;
        }
    } else {
        // The first good result fixes the version. It is stored before setProtocol() because, once
        // the protocol counts as set, every login is compared with the stored one.
        cfg.setDTDVersion(pDTDVersion.c_str());
        engine.setProtocol();
        protoLog(flow, ksPort, kCaller, "Setting DTD to %s", pDTDVersion.c_str());
    }
    return true;
}

bool LoginRespMsg::checkStatus() {
    const char* status = attributeList.getAttributeValue("Status");
    if (!status) {
        protoLogMissingAttribute("Status", getResponseMsgType(), ksPort, true);
        return false;
    }
    if (strcmp(status, "OK") == 0) {
        pStatus = status;
        return true;
    }
    if (strcmp(status, "NoSuchClient") == 0) {
        const char* name = orEmpty(cfg.getIVRName());
        protoLog(severe, ksPort, kCaller, "IVR name, %s, is not known by the Zerrin on socket %s.", name,
                 pSktName.c_str());
        if (protoLogToVantrel())
            protoLogEvent(trace, 20080, name);
        // An open connection means that some login has already succeeded, so only this connection
        // is given up and the caller sees isRemove().
        if (protocolEngine().isConnectionOpen()) {
            bRemove = true;
            return false;
        }
        // Start-up cannot go on without a server that knows the IVR.
        fatalStopf("IVR name, %s, is not known by the Zerrin on socket %s, exiting...\n", name,
                   pSktName.c_str());
    }
    protoLog(debug, ksPort, kCaller, "The Zerrin is not yet initialized, response is %s", status);
    // Any other status means the server is not ready and asks for another login. The version is
    // already fixed by checkResult(), so that login has to use the same one.
    bLoginInProcess = true;
    bAnotherLoginRequestReq = true;
    return false;
}
