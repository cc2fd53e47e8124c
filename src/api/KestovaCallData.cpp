// The call-data and call-control requests: call information, user data, call
// control, access numbers, statistics, the server-side log and version texts.
// All follow the request pattern; the family runs through one helper.
#include <cstring>
#include <string>

#include "api/Guard.h"
#include "api/Kestova.h"
#include "api/RequestText.h"
#include "protocol/requests/AccessNumCancelReqMsg.h"
#include "protocol/requests/AccessNumGetReqMsg.h"
#include "protocol/requests/CallInfoReqMsg.h"
#include "protocol/requests/CompleteConfReqMsg.h"
#include "protocol/requests/CompleteXferReqMsg.h"
#include "protocol/requests/DialOutOffer.h"
#include "protocol/requests/InitConfReqMsg.h"
#include "protocol/requests/LogMsgReqMsg.h"
#include "protocol/requests/MakeCallReqMsg.h"
#include "protocol/requests/OneStepConfReqMsg.h"
#include "protocol/requests/OneStepXferReqMsg.h"
#include "protocol/requests/PeekStatReqReqMsg.h"
#include "protocol/requests/RetrieveCallReqMsg.h"
#include "protocol/requests/UDataDelReqMsg.h"
#include "protocol/requests/UDataGetAllReqMsg.h"
#include "protocol/requests/UDataGetReqMsg.h"
#include "protocol/requests/UDataSetReqMsg.h"
#include "protocol/requests/VersionReqMsg.h"
#include "settings/Configuration.h"
#include "settings/KeyValuePairList.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Utilities.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"

using reqtext::callState;

namespace {

// Stands for "no prerequisite check in runRequest". The checks used in these requests are numbered
// 0, 1, 2 and 4, so a negative value cannot collide with one of them.
constexpr int kNoCheck = -1;

// What differs between requests before their body runs: the name used in error and result reports,
// the exception handling passed to guarded(), which sockets count as available, and the
// prerequisite check. A request fills only the leading members it needs and leaves the rest at
// their defaults.
struct Family {
    const char* api;
    OnException onException;
    // When true, a connection that has been diverted does not count as available. Of the
    // runRequest users only version() sets it; callInit makes the same test in its own code.
    bool nonDiverted = false;
    // The check number given to isRequestPrereqsValid. Requests that leave it at kNoCheck either
    // make no such check or, like getCallInfo and toLog, make it inside their body because the
    // outcome selects a path instead of simply ending the request.
    int prereq = kNoCheck;
};

// The request pattern: lock, initialisation, argument checks (refused() names
// the first refused parameter, or null), connection, id, call state, then the
// body builds, logs and sends. Returns 0 when the port's last error is negative.
template <typename Refused, typename Body>
ksRQ runRequest(const Family& f, ksRQ rq, ksPORT port, Refused&& refused, Body&& body) {
    // The lock comes first, so resetting the port's last error, drawing the id and reading the
    // error back at the end form one unit. Without it another thread working on the same port
    // could change the error between those steps.
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!kestova.isInitialized()) {
        // This path does not hand lk to a helper, so it releases the lock itself before producing
        // the answer.
        lk.unlock();
        return kestova.kestovaNotInitQ();
    }
    return guarded(f.onException, ksRQ{0}, [&]() -> ksRQ {
        // Arguments are checked before the connection and before an id is drawn. A bad argument is
        // therefore reported even when no socket is available, and it leaves nothing behind in
        // rqIDList.
        if (const char* parm = refused())
            return kestova.parmError(lk, f.api, parm, port);
        const bool available =
            f.nonDiverted ? sktList.isAnyNonDivertedSocketAvailable() : sktList.isAnySocketAvailable();
        if (!available)
            return kestova.connectionUnavailable(lk, f.api, port);
        // From here on the id exists in rqIDList, so a path that gives up on the request has to
        // remove it again.
        ksRQ id = rqIDList.getNextRequestID(rq);
        // A failed prerequisite drops the id and skips the body altogether. Whether the caller
        // then gets 0 depends on the port's last error read below, not on this branch. The call
        // state is read only after the check has passed.
        if (f.prereq != kNoCheck && !kestova.isRequestPrereqsValid(port, f.prereq))
            rqIDList.removeElement(id);
        else
            body(id, callState(port));
        kestova.displayRCToApp(lk, f.api, port);
        // The body has no return value and reports failure only through the port's last error. For
        // example, a bad type in getCallInfo sets -7, so the caller gets 0 although an id had been
        // drawn. The value is read before the unlock, while no other request can reset it.
        ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
        lk.unlock();
        return result;
    });
}

// Sends a built request; onSent runs after its frame was written or queued,
// else the request is removed with -5. Requests recorded as answered when
// built (LogMsg) count as sent only then.
template <typename Msg, typename OnSent> void sendRequest(ksPORT port, ksRQ id, Msg& msg, OnSent&& onSent) {
    // Success needs both a true return and this flag. If the call returns true but written stays
    // false, the request still goes to respondToSendFailure, so neither the sent log line nor the
    // statistics count it. onSent is called before this function returns, which is why callers may
    // capture their locals by reference.
    bool written = false;
    if (kestova.sendMsgToZerrin(port, msg.getMsgToSend(), msg.length(), false, nullptr, false, &written,
                                id) &&
        written)
        onSent();
    else
        kestova.respondToSendFailure(id);
}

// The refused() callback for requests that have no argument to check; null means nothing was
// refused.
const char* noArgs() {
    return nullptr;
}

// A text the request carries: refused when null, when empty if `empty` is
// refused too, and when no frame could carry it.
bool refusedText(const char* s, bool empty = true) {
    // The null test has to stay first, because the two tests after it read the text. With empty
    // set to false, "" is accepted and only null or an oversized text is refused.
    return !s || (empty && !*s) || reqtext::tooLongForAFrame(s);
}

// Records on the port whether a consultation is under way. It is called only from onSent
// callbacks: true after a conference, transfer or consult start, false after the requests that end
// one. A request that could not be sent leaves the flag as it was, and a port without an entry is
// ignored.
void setConsult(ksPORT port, bool on) {
    if (Port* p = portList.getPort(port))
        p->setCCIReceived(on);
}

// The label serves the log lines and is also the validity test: getCallInfo refuses a type for
// which this returns null. The numbers have gaps, so 103 is refused while 111 gives "CalledNum". A
// new type needs a case here before it can be requested.
const char* callInfoLabel(ksCI_TYPE type) {
    switch (static_cast<int>(type)) {
    case 100:
        return "All";
    case 101:
        return "ConnId";
    case 102:
        return "QDCallId";
    case 111:
        return "CalledNum";
    case 112:
        return "ANI";
    case 113:
        return "DNIS";
    case 121:
        return "PortDN";
    case 122:
        return "PortTrunk";
    case 123:
        return "PortQueue";
    case 131:
        return "OtherDN";
    case 132:
        return "OtherTrunk";
    case 133:
        return "OtherQueue";
    case 151:
        return "LastEvent";
    case 152:
        return "FirstHomeLocation";
    case 153:
        return "UUID";
    case 154:
        return "ThirdPartyDN";
    default:
        return nullptr;
    }
}

// The access-number type sent for the driver's type text: the first word the
// text is a prefix of decides.
const char* cdtTypeSent(const char* type) {
    // The order of the entries matters, because a short text can be a prefix of several words.
    // "Direct" fits the last three and takes the first of them, giving "DirectNotoken", while
    // "DirectT" first fits "DirectTO" and gives "Direct". An empty text is a prefix of every word
    // and so gives "Route".
    static const struct {
        const char* word;
        const char* sent;
    } kTypes[] = {
        {"Indirect", "Route"}, {"DirectNT", "DirectNotoken"}, {"DirectTO", "Direct"}, {"DirectTI", "Direct"}};
    const size_t n = strlen(type);
    for (const auto& t : kTypes)
        if (n <= strlen(t.word) && strncmp(t.word, type, n) == 0)
            return t.sent;
    // A text that fits no word is sent unchanged; the comparison is case-sensitive, so "direct"
    // ends up here. The result is either a literal or the caller's own pointer, so it must not be
    // used longer than type is valid.
    return type;
}

// The list's log form: its delimiter replaced by the log delimiter.
std::string logForm(const char* list) {
    // The converted text belongs to util until releaseCvtDelimiter, so it is copied into a string
    // before the release. A null result becomes an empty string.
    const char* cvt = util.cvtDelimiter(list);
    std::string out = cvt ? cvt : "";
    util.releaseCvtDelimiter();
    return out;
}

} // namespace

// --- call information ---

ksRQ Kestova::getCallInfo(ksRQ rq, ksPORT port, ksCI_TYPE type) {
    // Ends in one of four ways: a bad type fails with -7, a call that meets the prerequisites is
    // asked about over the connection, a port that is known but fails them is answered locally,
    // and an unknown port fails with -1. The prerequisite check sits in the body because its
    // failure may still lead to an answer.
    const char* api = "GetCallInfo";
    const char* tag = "Kestova::getCallInfo()";
    return runRequest(
        Family{api, processing(api, port)}, rq, port, []() -> const char* { return nullptr; },
        // The call state is read after the prerequisites, as the lines have always shown it.
        [&](ksRQ id, const std::string&) {
            const char* label = callInfoLabel(type);
            if (!label) {
                std::string reason = reqtext::format(
                    "Cannot process this API request with bad type argument = %d", static_cast<int>(type));
                log(debug, port, id, tag, "%s", reason.c_str());
                setErrorToApp(reason.c_str());
                // The request ends here without a message, so its id is taken back. The -7 set
                // next makes runRequest return 0.
                rqIDList.removeElement(id);
                lastError.setLastError(-7, port);
            } else if (isRequestPrereqsValid(port, 0)) {
                CallInfoReqMsg msg(id, port, type);
                log(applicationf, port, id, nullptr, "%s Type = \"%s\" with Call State = %s", api, label,
                    callState(port).c_str());
                sendRequest(port, id, msg, [&] {
                    log(zerrint, port, id, nullptr, "%s", "CallInfoReq");
                    stats.setCallInfoReq();
                });
            } else if (Port* p = portList.getPort(port)) {
                // Known but not yet ringing: answered here, nothing is sent.
                std::string text;
                // The last event is the one item that can be given locally, and only when the call
                // status is not 0. Any other item gets a fixed text chosen by the Compat65
                // setting; "NULL" is those four letters, not a null pointer.
                if (type == ksCI_LAST_EVENT_NAME && p->getCallStatus() != 0)
                    text = p->getLastEvent();
                else
                    text = Utilities::isTrue(cfg.getCompat65()) ? "Not Available" : "NULL";
                {
                    // This message is built but never passed to sendRequest. The inner block ends
                    // its life before the local answer is recorded below.
                    CallInfoReqMsg msg(id, port, type);
                    log(applicationf, port, id, nullptr, "%s Type = \"%s\" with Call State = %s", api, label,
                        callState(port).c_str());
                }
                rqIDList.setKsCiType(id, type);
                // This branch is reached through a failed prerequisite check, yet the request
                // succeeds. Any error and error text left from that check are cleared, since a
                // negative last error would make runRequest return 0 instead of the id.
                lastError.setLastError(0, port);
                bErrorToAppSet = false;
                pErrorToApp.clear();
                // The return code and text are stored before the request is marked as answered, so
                // the answer is complete by the time it counts as received.
                rqIDList.setReturnCode(id, 0);
                rqIDList.setResponseText(id, text.c_str());
                rqIDList.setResponseReceived(id);
            } else {
                // The port has no entry, so there is nothing to answer from: the id is removed and
                // -1 makes the caller get 0.
                const char* reason = "Cannot process this API request with a call not established";
                rqIDList.removeElement(id);
                log(debug, port, id, tag, "%s", reason);
                setErrorToApp(reason);
                lastError.setLastError(-1, port);
            }
        });
}

// --- user data ---

ksRQ Kestova::uDataAddKD(ksRQ rq, ksPORT port, CPSTR key, CPSTR value) {
    // Sends a single pair by writing it as a one-pair list and using the same message as
    // uDataAddList. The setting for showing user data is read once, so that the line before
    // sending and the line after it make the same choice.
    const char* api = "UDataAddKD";
    const bool printUD = reqtext::printUData();
    return runRequest(
        Family{api, OnException{"Exception occurred in Kestova uDataAddKD", nullptr, port}, false, 0}, rq,
        port,
        [&]() -> const char* {
            if (refusedText(key))
                return "Key";
            return reqtext::tooLongForAFrame(value) ? "Value" : nullptr;
        },
        [&](ksRQ id, const std::string& state) {
            // The list starts, separates and ends with the character 0x1E. Key "A" with value "5"
            // becomes 0x1E A 0x1E 5 0x1E, and a null value is written as an empty one, leaving two
            // delimiters in a row.
            const std::string list = std::string("\x1E") + key + "\x1E" + (value ? value : "") + "\x1E";
            // The escaped text is copied at once into a string of our own, so later calls on util
            // cannot affect what is sent. The log text below is made from the unescaped list.
            const char* esc = util.setEscapeChars(list.c_str(), true, true);
            const std::string wire = esc ? esc : "";
            UDataSetReqMsg msg(id, port, wire.c_str());
            const std::string shown = printUD ? logForm(list.c_str()) : std::string();
            // Keys and values reach the log only when the setting allows it; otherwise the line
            // carries just the request name.
            if (printUD)
                log(applicationf, port, id, nullptr, "%s key-value pairs = \"%s\" with Call State = %s", api,
                    shown.c_str(), state.c_str());
            else
                log(applicationf, port, id, nullptr, "%s ", api);
            sendRequest(port, id, msg, [&] {
                if (printUD)
                    log(zerrint, port, id, nullptr, "%s key-value pairs = \"%s\" ", "UDataSet",
                        shown.c_str());
                else
                    log(zerrint, port, id, nullptr, "%s", api);
                stats.setUDataSetReq();
            });
        });
}

// Does not use runRequest because its checks run in another order: the list is examined before
// initialisation, so a bad list is reported as such even when the library is not initialised. The
// prerequisites come last, after the pairs have been counted.
ksRQ Kestova::uDataAddList(ksRQ rq, ksPORT port, CPSTR list) {
    const char* api = "UDataAddList";
    const char* tag = "Kestova::uDataAddKD()";
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    return guarded(processing(api, port), ksRQ{0}, [&]() -> ksRQ {
        if (!list || reqtext::tooLongForAFrame(list))
            return parmError(lk, api, "List", port);
        const bool printUD = reqtext::printUData();
        // Two characters or fewer cannot hold a delimited pair. A list of three passes this test
        // and is left to the pair count further down.
        if (strlen(list) <= 2) {
            log(debug, port, 0, tag,
                "UDataAddlist input data = <%s> is an invalid key-value pair, it must contain a key and "
                "value",
                Utilities::uDataShown(list).c_str());
            return parmError(lk, api, "List", port);
        }
        if (!bInitialized) {
            lk.unlock();
            return kestovaNotInitQ();
        }
        if (!sktList.isAnySocketAvailable())
            return connectionUnavailable(lk, api, port);
        ksRQ id = rqIDList.getNextRequestID(rq);
        int pairs = 0;
        {
            // The list is parsed only to count its valid pairs, and the parsed form is then
            // dropped. What gets sent is derived from the caller's text, not from kvl.
            KeyValuePairList kvl;
            pairs = kvl.addElement(list, true);
        }
        if (pairs <= 0) {
            // The id was drawn before the pairs were counted, so this refusal, unlike the earlier
            // ones, has to remove it.
            rqIDList.removeElement(id);
            log(flow, port, id, nullptr, "UDataAddlist input data = <%s> has no valid key-value pairs",
                Utilities::uDataShown(list).c_str());
            return parmError(lk, api, "List", port);
        }
        // Two conversions in a fixed order: first the caller's delimiter is replaced, then the
        // result is escaped. Each result is copied before the next util call. The log form starts
        // from the original list, so it shows neither change.
        const char* rep = util.repDelimiter(list);
        const std::string replaced = rep ? rep : "";
        const char* esc = util.setEscapeChars(replaced.c_str(), true, true);
        const std::string wire = esc ? esc : "";
        if (isRequestPrereqsValid(port, 0)) {
            UDataSetReqMsg msg(id, port, wire.c_str());
            const std::string shown = printUD ? logForm(list) : std::string();
            if (printUD)
                log(applicationf, port, id, nullptr, "%s key-value pairs = \"%s\" with Call State = %s", api,
                    shown.c_str(), callState(port).c_str());
            else
                log(applicationf, port, id, nullptr, "%s ", api);
            sendRequest(port, id, msg, [&] {
                if (printUD)
                    log(zerrint, port, id, nullptr, "%s key-value pairs = \"%s\" ", "UDataSet",
                        shown.c_str());
                else
                    log(zerrint, port, id, nullptr, "%s", api);
                stats.setUDataSetReq();
            });
        } else {
            // Same rule as in runRequest: a request whose prerequisites fail gives its id back,
            // and the last error decides the return value.
            rqIDList.removeElement(id);
        }
        displayRCToApp(lk, api, port);
        ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
        lk.unlock();
        return result;
    });
}

// Asks for the value of one key. The escaped key goes into the message, while the log lines show
// the key as the caller wrote it. A null, empty or oversized key is refused.
ksRQ Kestova::uDataGetKD(ksRQ rq, ksPORT port, CPSTR key) {
    const char* api = "UDataGetKD";
    return runRequest(
        Family{api, processing("UDataGet", port), false, 0}, rq, port,
        [&] { return refusedText(key) ? "Key" : nullptr; },
        [&](ksRQ id, const std::string& state) {
            // Copied straight away, for the same reason as in uDataAddKD; a null result is sent as
            // an empty key.
            const char* esc = util.setEscapeChars(key, false);
            const std::string escaped = esc ? esc : "";
            UDataGetReqMsg msg(id, port, escaped.c_str());
            if (logr.isAnyLogging(applicationf))
                log(applicationf, port, id, nullptr, "%s key = \"%s\" with Call State = %s", api, key,
                    state.c_str());
            sendRequest(port, id, msg, [&] {
                if (logr.isAnyLogging(zerrint))
                    log(zerrint, port, id, nullptr, "%s key = \"%s\" ", "UDataGet", key);
                stats.setUDataGetReq();
            });
        });
}

// Sends the same message as uDataGetAll, with no keys in it, and keeps the wanted keys with the
// request id instead. Since the list never travels in a frame, it is not checked for frame length.
// The checks are in the order of uDataAddList, with the argument ahead of initialisation.
ksRQ Kestova::uDataGetList(ksRQ rq, ksPORT port, CPSTR keyList) {
    const char* api = "UDataGetList";
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    return guarded(processing(api, port), ksRQ{0}, [&]() -> ksRQ {
        if (!keyList)
            return parmError(lk, api, "KeyList", port);
        const bool printUD = reqtext::printUData();
        // One character cannot be both a delimiter and a key. From two characters on the list is
        // accepted without being parsed here.
        if (strlen(keyList) <= 1) {
            log(flow, port, 0, "Kestova::uDataGetList()",
                "UDataGetList input data = <%s> is an invalid list of key(s), it must contain a delimited "
                "key "
                "list",
                Utilities::uDataShown(keyList).c_str());
            return parmError(lk, api, "KeyList", port);
        }
        if (!bInitialized) {
            lk.unlock();
            return kestovaNotInitQ();
        }
        if (!sktList.isAnySocketAvailable())
            return connectionUnavailable(lk, api, port);
        ksRQ id = rqIDList.getNextRequestID(rq);
        if (isRequestPrereqsValid(port, 0)) {
            UDataGetAllReqMsg msg(id, port);
            const std::string shown = printUD ? logForm(keyList) : std::string();
            if (printUD)
                log(applicationf, port, id, nullptr, "%s key(s) = \"%s\" with Call State = %s", api,
                    shown.c_str(), callState(port).c_str());
            else
                log(applicationf, port, id, nullptr, "%s ", api);
            // The keys are stored before the message goes out, so they are already in place
            // whenever the answer is handled.
            rqIDList.setGetListKeys(id, keyList);
            sendRequest(port, id, msg, [&] {
                if (printUD)
                    log(zerrint, port, id, nullptr, "%s key(s) = \"%s\" ", "UDataGetList", shown.c_str());
                else
                    log(zerrint, port, id, nullptr, "%s", "UDataGetList");
                stats.setUDataGetAllReq();
            });
        } else {
            rqIDList.removeElement(id);
        }
        displayRCToApp(lk, api, port);
        ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
        lk.unlock();
        return result;
    });
}

// Shares its message and its statistic with uDataGetList; the difference is that no key list is
// stored for the id.
ksRQ Kestova::uDataGetAll(ksRQ rq, ksPORT port) {
    const char* api = "UDataGetAll";
    return runRequest(Family{api, processing(api, port), false, 0}, rq, port, noArgs,
                      [&](ksRQ id, const std::string& state) {
                          UDataGetAllReqMsg msg(id, port);
                          log(applicationf, port, id, nullptr, "%s with Call State = %s", api, state.c_str());
                          sendRequest(port, id, msg, [&] {
                              log(zerrint, port, id, nullptr, "%s", "UDataGetAll");
                              stats.setUDataGetAllReq();
                          });
                      });
}

// Deletes one key, escaped in the message and shown as given in the log. Leaving the key out of
// UDataDelReqMsg, as uDataDelAll does, makes it the request for all data, so an empty key must be
// refused here.
ksRQ Kestova::uDataDelKD(ksRQ rq, ksPORT port, CPSTR key) {
    const char* api = "UDataDelKD";
    return runRequest(
        Family{api, processing(api, port), false, 0}, rq, port,
        [&] { return refusedText(key) ? "Key" : nullptr; },
        [&](ksRQ id, const std::string& state) {
            const char* esc = util.setEscapeChars(key, false);
            const std::string escaped = esc ? esc : "";
            UDataDelReqMsg msg(id, port, escaped.c_str());
            log(applicationf, port, id, nullptr, "%s key = \"%s\" with Call State = %s", api, key,
                state.c_str());
            sendRequest(port, id, msg, [&] {
                log(zerrint, port, id, nullptr, "%s key = \"%s\" ", "UDataDel", key);
                stats.setUDataDelReq();
            });
        });
}

// Uses the form of UDataDelReqMsg without a key and counts in the same statistic as uDataDelKD.
ksRQ Kestova::uDataDelAll(ksRQ rq, ksPORT port) {
    const char* api = "UDataDelAll";
    return runRequest(Family{api, processing("UDataDel", port), false, 0}, rq, port, noArgs,
                      [&](ksRQ id, const std::string& state) {
                          UDataDelReqMsg msg(id, port);
                          log(applicationf, port, id, nullptr, "%s with Call State = %s", api, state.c_str());
                          sendRequest(port, id, msg, [&] {
                              log(zerrint, port, id, nullptr, "%s", "UDataDel");
                              stats.setUDataDelReq();
                          });
                      });
}

// --- call control ---

ksRQ Kestova::callInit(ksRQ rq, ksPORT port, CPSTR destDN) {
    // Written out instead of using runRequest because it may have to end an earlier call on the
    // port first, which means giving up the lock midway. It has no prerequisite check, as it
    // starts a call instead of acting on one, and it requires a socket that is not diverted.
    const char* api = "CallInit";
    ThreadLock lk(csThread);
    lastError.setLastError(0, port);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitQ();
    }
    return guarded(OnException{"Exception occurred while processing a %s message", api, port}, ksRQ{0},
                   [&]() -> ksRQ {
                       if (refusedText(destDN))
                           return parmError(lk, api, "DestDN", port);
                       if (!sktList.isAnyNonDivertedSocketAvailable())
                           return connectionUnavailable(lk, api, port);
                       ksRQ id = rqIDList.getNextRequestID(rq);
                       // The state is taken for the log line before the old entry is removed,
                       // since it could not be read afterwards. A port without an entry is shown
                       // as "Unknown".
                       std::string status = "Unknown";
                       if (Port* p = portList.getPort(port)) {
                           status = p->getCallStatusString();
                           // True when the previous call was announced but its end was not. The
                           // end is then sent before the new call, so the two do not overlap on
                           // one port.
                           if (p->isNewCallSent() && !p->isEndCallSent()) {
                               // The lock is free while noteCallEnd runs, so other threads may
                               // change the port list. The pointer p must not be used after this,
                               // and the code below goes by port number only.
                               lk.unlock();
                               noteCallEnd(rq, port, false, "NoteCallEnd");
                               lk.lock();
                               // MakeCall uses the id drawn here, after the old call's end has
                               // been handled and the lock is held again.
                               id = rqIDList.getNextRequestID(rq);
                           }
                           // The replaced call's dial-out offer entry goes with it.
                           DialOutOffer::release(port);
                           portList.removeElement(port);
                       }
                       {
                           // The port comes before the id in this constructor, the reverse of the
                           // other messages built here.
                           MakeCallReqMsg msg(port, id, destDN);
                           log(applicationf, port, id, nullptr, "%s DestDN = \"%s\" with Call State = %s",
                               api, destDN, status.c_str());
                           sendRequest(port, id, msg, [&] {
                               log(zerrint, port, id, nullptr, "%s DestDN = \"%s\"", "MakeCall", destDN);
                               // Looked up again because the old entry was removed above. The mark
                               // set here is what the next callInit on this port tests to decide
                               // whether a call end is still due.
                               if (Port* p = portList.getPort(port))
                                   p->setNewCallSent();
                               stats.setMakeCallReq();
                           });
                       }
                       displayRCToApp(lk, api, port);
                       ksRQ result = lastError.getLastError(port) < 0 ? 0 : id;
                       lk.unlock();
                       return result;
                   });
}

// A conference in one step: on success the port is marked as being in a consultation, as after
// callConsultInit.
ksRQ Kestova::callConference(ksRQ rq, ksPORT port, CPSTR destDN) {
    const char* api = "CallConference";
    return runRequest(
        Family{api, processing(api, port), false, 1}, rq, port,
        [&] { return refusedText(destDN) ? "DestDN" : nullptr; },
        [&](ksRQ id, const std::string& state) {
            OneStepConfReqMsg msg(id, port, destDN);
            log(applicationf, port, id, nullptr, "%s Dest DN = \"%s\" with Call State = %s ", api, destDN,
                state.c_str());
            sendRequest(port, id, msg, [&] {
                // The state is read anew here, so this line shows the state after sending, while
                // the line before it shows the state from before the message was built.
                log(zerrint, port, id, nullptr, "%s with Call State %s", "OneStepConf",
                    callState(port).c_str());
                setConsult(port, true);
                stats.setOneStepConfReq();
            });
        });
}

ksRQ Kestova::callTransferKVList(ksRQ rq, ksPORT port, CPSTR destDN, CPSTR data, bool bKVList) {
    // One body serves two requests. With bKVList false the data argument is neither checked nor
    // sent, and the request is reported as CallTransfer.
    const char* api = bKVList ? "CallTransferKVList" : "CallTransfer";
    return runRequest(
        Family{api, processing(api, port), false, 1}, rq, port,
        [&]() -> const char* {
            if (refusedText(destDN))
                return "DestDN";
            // refusedText runs first, so strlen never sees a null pointer. A list of two
            // characters or fewer is refused, the same limit as in uDataAddList.
            if (bKVList && (refusedText(data) || strlen(data) <= 2))
                return "List";
            return nullptr;
        },
        [&](ksRQ id, const std::string& state) {
            OneStepXferReqMsg msg(id, port, destDN, bKVList ? data : nullptr);
            // The user data is shown only if the setting allows it, otherwise a substitute text is
            // logged. The strings made inside the call last until log returns, so passing their
            // c_str() is valid.
            if (!bKVList)
                log(applicationf, port, id, nullptr, "%s Dest DN = \"%s\" with Call State = %s", api, destDN,
                    state.c_str());
            else
                log(applicationf, port, id, nullptr,
                    "%s Dest DN = \"%s\", user Data = \"%s\" with Call State = %s", api, destDN,
                    reqtext::printUData() ? logForm(data).c_str() : Utilities::uDataNotLogged().c_str(),
                    state.c_str());
            sendRequest(port, id, msg, [&] {
                log(zerrint, port, id, nullptr, "%s", "OneStepXfer");
                setConsult(port, true);
                stats.setOneStepXferReq();
            });
        });
}

// Opens a consultation and marks the port once the message is sent. The callConsult requests that
// go through consultEnd clear that mark again.
ksRQ Kestova::callConsultInit(ksRQ rq, ksPORT port, CPSTR destDN) {
    const char* api = "CallConsultInit";
    return runRequest(
        Family{api, processing(api, port), false, 1}, rq, port,
        [&] { return refusedText(destDN) ? "DestDN" : nullptr; },
        [&](ksRQ id, const std::string& state) {
            InitConfReqMsg msg(id, port, destDN);
            log(applicationf, port, id, nullptr, "%s Dest DN = \"%s\" with Call State = %s", api, destDN,
                state.c_str());
            sendRequest(port, id, msg, [&] {
                log(zerrint, port, id, nullptr, "%s", "InitConf");
                setConsult(port, true);
                stats.setInitConfReq();
            });
        });
}

namespace {

// The three requests that end a consultation.
template <typename Msg, typename Count>
ksRQ consultEnd(const char* api, const char* message, ksRQ rq, ksPORT port, Count&& count) {
    // Msg can be any message built from just an id and a port. Check 4 is used only by this group.
    // The function is not a member of Kestova, hence the calls through the kestova object.
    return runRequest(Family{api, processing(api, port), false, 4}, rq, port, noArgs,
                      [&](ksRQ id, const std::string& state) {
                          Msg msg(id, port);
                          kestova.log(applicationf, port, id, nullptr, "%s with Call State = %s", api,
                                      state.c_str());
                          sendRequest(port, id, msg, [&] {
                              kestova.log(zerrint, port, id, nullptr, "%s", message);
                              // Cleared only after a successful send, so a failed attempt leaves
                              // the port marked as still consulting.
                              setConsult(port, false);
                              count();
                          });
                      });
}

} // namespace

ksRQ Kestova::callConsultComplete(ksRQ rq, ksPORT port) {
    // Completing a consultation this way sends RetrieveCall, which takes up the held call again;
    // the two requests below finish it as a conference or as a transfer.
    return consultEnd<RetrieveCallReqMsg>("CallConsultComplete", "RetrieveCall", rq, port,
                                          [] { stats.setRetrieveCallReq(); });
}

ksRQ Kestova::callConsultConference(ksRQ rq, ksPORT port) {
    return consultEnd<CompleteConfReqMsg>("CallConsultConference", "CompleteConf", rq, port,
                                          [] { stats.setCompleteConfReq(); });
}

ksRQ Kestova::callConsultTransfer(ksRQ rq, ksPORT port) {
    return consultEnd<CompleteXferReqMsg>("CallConsultTransfer", "CompleteXfer", rq, port,
                                          [] { stats.setCompleteXferReq(); });
}

// --- access numbers ---

ksRQ Kestova::cDT_Init(ksRQ rq, ksPORT port, CPSTR dn, CPSTR targetSwitch, CPSTR type, CPSTR tag) {
    // The arguments are checked in order and the first bad one is named. The tag appears only in
    // the log lines and is not given to the message, so it may be empty and its length is not
    // checked.
    const char* api = "CDT_Init";
    return runRequest(
        Family{api, processing(api, port), false, 1}, rq, port,
        [&]() -> const char* {
            if (refusedText(dn))
                return "DestDN";
            if (refusedText(targetSwitch))
                return "Target Switch";
            // An empty type is allowed here, because cdtTypeSent turns it into "Route". Null has
            // to be refused, as that function measures the text.
            if (refusedText(type, false))
                return "Type of Request";
            if (!tag)
                return "Tag";
            return nullptr;
        },
        [&](ksRQ id, const std::string& state) {
            // Translated once, so the message and both log lines carry the same type text.
            const char* sent = cdtTypeSent(type);
            AccessNumGetReqMsg msg(id, port, dn, targetSwitch, sent);
            log(applicationf, port, id, nullptr,
                "%s cpDN = \"%s\", szTargetSwitchName = \"%s\", szTypeCDTReq = \"%s\", szTag = \"%s\" with "
                "Call "
                "State = %s",
                api, dn, targetSwitch, sent, tag, state.c_str());
            sendRequest(port, id, msg, [&] {
                log(zerrint, port, id, nullptr,
                    "%s cpDN = \"%s\", szTargetSwitchName = \"%s\", szTypeCDTReq = \"%s\", szTag = \"%s\"",
                    "AccessNumGet", dn, targetSwitch, sent, tag);
                stats.setAccessNumGetReq();
            });
        });
}

// Uses the same prerequisite check as cDT_Init. The message carries no number, only the id and the
// port.
ksRQ Kestova::cDT_Cancel(ksRQ rq, ksPORT port) {
    const char* api = "CDT_Cancel";
    return runRequest(Family{api, processing("AccessNumCancel", port), false, 1}, rq, port, noArgs,
                      [&](ksRQ id, const std::string& state) {
                          AccessNumCancelReqMsg msg(id, port);
                          log(applicationf, port, id, nullptr, "%s with Call State = %s", api, state.c_str());
                          sendRequest(port, id, msg, [&] {
                              log(zerrint, port, id, nullptr, "%s", "AccessNumCancel");
                              stats.setAccessNumCancelReq();
                          });
                      });
}

// --- statistics, server log, version ---

ksRQ Kestova::statPeek(ksRQ rq, ksPORT port, CPSTR statName) {
    // Uses prerequisite check 2, the one toLog applies before sending to the server.
    const char* api = "StatPeek";
    return runRequest(
        Family{api, OnException{"Exception occurred in Kestova statPeek", nullptr, port}, false, 2}, rq, port,
        [&] { return refusedText(statName) ? "Stat Name" : nullptr; },
        [&](ksRQ id, const std::string& state) {
            PeekStatReqReqMsg msg(id, port, statName);
            log(applicationf, port, id, nullptr, "%s stat name = \"%s\" with Call State = %s", api, statName,
                state.c_str());
            sendRequest(port, id, msg, [&] {
                log(zerrint, port, id, nullptr, "%s ", "PeekStatReq");
                stats.setPeekStatReq();
            });
        });
}

ksRQ Kestova::toLog(ksRQ rq, ksPORT port, CPSTR service, CPSTR message) {
    const char* api = "ToLog";
    return runRequest(
        Family{api, processing("LogMsg", port)}, rq, port,
        [&] { return refusedText(message) ? "Message" : nullptr; },
        [&](ksRQ id, const std::string&) {
            // Comes before the choice between local and server log, so both need a call on the
            // port. Without one the id is removed and -1 makes the caller get 0.
            if (!portList.getPort(port)) {
                rqIDList.removeElement(id);
                log(applicationf, port, id, nullptr,
                    "%s service = \"%s\" with Call State = %s is rejected, the port has no call on it", api,
                    service ? service : "", "Unknown");
                lastError.setLastError(-1, port);
                return;
            }
            const char* ivr = cfg.getIVRName();
            // The service matches when it is a prefix of the configured IVR name. With the name
            // "IVR1", both "IVR" and "IVR1" go to the server, while "IVR12" is logged locally. The
            // test for an empty service is needed because comparing zero characters would match
            // every name.
            const bool toServer = service && *service && ivr && strncmp(ivr, service, strlen(service)) == 0;
            if (!toServer) {
                // For the local log the message is only built, not sent. If building it throws,
                // the exception is handled here so that the text is still written to the log
                // below; the -1 then makes the caller get 0.
                try {
                    LogMsgReqMsg msg(id, port, message);
                } catch (...) {
                    lastError.setLastError(-1, port);
                }
                log(flow, port, id, nullptr, "%s", message);
                return;
            }
            // Checked here and not through Family, because the local path above has to work
            // without it.
            if (!isRequestPrereqsValid(port, 2)) {
                rqIDList.removeElement(id);
                return;
            }
            LogMsgReqMsg msg(id, port, message);
            log(applicationf, port, id, nullptr, "%s service = \"%s\" with Call State = %s", api, service,
                callState(port).c_str());
            sendRequest(port, id, msg, [&] {
                log(zerrint, port, id, nullptr, "%s", "LogMsg");
                stats.setLogMsgReq();
            });
        });
}

// No frame is sent: the body ends once the message has been built and the log line written, so
// there is no sent line and no statistic. The service may be null and is passed on as it is.
ksRQ Kestova::version(ksRQ rq, ksPORT port, CPSTR service) {
    const char* api = "Version";
    return runRequest(Family{api, processing(api, port), true}, rq, port, noArgs,
                      [&](ksRQ id, const std::string&) {
                          VersionReqMsg msg(id, port, service);
                          // Null gets its own line, because passing a null pointer for %s is
                          // undefined.
                          if (service)
                              log(applicationf, port, id, nullptr, "%s Service = \"%s\"", api, service);
                          else
                              log(applicationf, port, id, nullptr, "%s Service = NULL", api);
                      });
}
