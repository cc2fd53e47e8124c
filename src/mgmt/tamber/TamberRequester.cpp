// The requester side of the agent client (connections of a Vostic server or
// another tool, their registration and their paced input), the synchronous
// test connect, the code-to-text tables, the message printer and the sleep.
#include "mgmt/tamber/TamberInternal.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "kestova/conn_api.h"

namespace {

// With the default limit of 20 requests a pass, the timer alone drains at most about 1000 requests
// a second (50 passes of 20).
constexpr int kQueueTimerMs = 20;
// Used when the connection parameters give no "max-req-per-loop". A given value of zero or less
// lifts the limit instead.
constexpr int kDefaultMaxPerPass = 20;
constexpr int kDefaultConnectTimeoutSec = 60;
// RequesterPassword cuts a longer password to this length without an error.
constexpr size_t kPasswordMax = 511;
// Agents older than this do not serve requesters that are not Vostic servers.
constexpr const char* kNonVosticMinVersion = "8.1.200.01";

// What each requester connection is, and what happened to it before its
// open had recorded it.
struct RequesterConn {
    // Set from the connect callback; the loss callback leaves it alone. IsNonVostic reads it for
    // the version check at registration.
    bool nonVostic = false;
    // Set last in the open, once the registry entry and the input handler are in place. Until then
    // the callbacks leave a note here and do nothing else.
    bool recorded = false;   // in the registry
    bool earlyUp = false;    // connected before it was recorded
    bool earlyLost = false;  // lost before it was recorded
    bool vostic = false;     // the connect callback ran as a Vostic server's
};

// Guards the connection map, the timer state, the per-pass limit and the language flag. It is not
// recursive, so it is released before the dispatch function or the connection library is called.
constinit std::mutex s_ReqLock;
// Shared by the connections opened through Requester_ConnectToTamber, so the per-pass limit counts
// their requests together, not per connection.
constinit conn_queue tamber_Requester_input_queue{};
// Zero means no timer, kTimerArming means one is being added, and other values are the id of a
// pending timer.
constinit unsigned tamber_queue_check_timer = 0;
// Zero means no limit. Each open sets it again, so the latest open decides for the connections
// already there too.
constinit int max_req_per_loop = kDefaultMaxPerPass;
constinit bool isMultiLanguages = false;
std::map<int, RequesterConn>* s_Conns = nullptr; // made on first use; under s_ReqLock

using Lock = std::lock_guard<std::mutex>;

// The caller must hold s_ReqLock. The map is never deleted, so callbacks that still run while the
// process exits find it intact.
std::map<int, RequesterConn>& Conns() {
    if (!s_Conns)
        s_Conns = new std::map<int, RequesterConn>();
    return *s_Conns;
}

// Takes s_ReqLock itself, so it must not be called with the lock held. A descriptor without a
// record is no error.
void Forget(int fd) {
    Lock g(s_ReqLock);
    Conns().erase(fd);
}

// Both records go before the descriptor is closed. Once it is closed its number can be given to a
// new connection, and a later clean-up would wipe that connection's records.
void tamber_conn_close(int fd) {
    TamberRegistryDelete(fd);
    Forget(fd);
    conn_close(fd);
}

// Hands a locally made event to the connection's dispatch function, on the calling thread and
// before returning. The result is -1 if the registry has no dispatch function for the descriptor.
int send_Event_to_Self(int fd, int nEvent) {
    TamberServerEntry e = TamberRegistryGet(fd);
    if (!e.dispatch) {
        TamberTrace("ERROR: not found dispatch_func for %d\n\n", fd);
        return -1;
    }
    REvent ev;
    // Fields that this event does not use reach the dispatch function as zero or null.
    memset(&ev, 0, sizeof ev);
    ev.Event = nEvent;
    ev.Server = fd;
    e.dispatch(&ev);
    return 0;
}

// The connection's callbacks can run before its open has recorded it; they
// are then run once it is recorded.
bool RecordedOrNoted(int fd, bool up, bool nonVostic) {
    // The test of "recorded" and the note are made under one lock, as is the matching step in
    // Requester_ConnectToTamber. So either the callback sees the connection recorded and goes on,
    // or the open sees the note and has it replayed; an event cannot fall between the two.
    Lock g(s_ReqLock);
    // Creates the record if the callback comes first; the open then finds it with the note in it.
    RequesterConn& c = Conns()[fd];
    // A loss says nothing about the kind of requester, so it must not overwrite what the connect
    // callback stored.
    if (up)
        c.nonVostic = nonVostic;
    if (c.recorded)
        return true;
    if (up)
        c.earlyUp = true;
    else
        c.earlyLost = true;
    return false;
}

// Reached from the connect callback and, for a connection that came up early, again from
// RunEarlyCallbacks. The first, early call stops at the note; the second finds the connection
// recorded and registers.
void Connected(int fd, bool nonVostic) {
    if (!RecordedOrNoted(fd, true, nonVostic))
        return;
    message_t* msg = createRRequestRegisterVosticRequester(fd);
    if (!msg) {
        if (nonVostic)
            TamberTrace("ERROR: Cannot alloc RequestRegisterVosticRequester message.\n");
        return;
    }
    // Both kinds of requester send the same registration message; this attribute is what sets a
    // non-Vostic one apart.
    if (nonVostic)
        msg_add_int_attrib(msg, Attr_IamNotVostic, -1);
    // The registration is handed over before the dispatch function hears of the connection, so
    // requests sent from its handler come after it.
    sendMessage(fd, msg);
    send_Event_to_Self(fd, REventServerConnected);
    conn_flush_socket(fd);
}

void tamber_Requester_connect_callback(int fd) {
    Connected(fd, false);
}

void tamber_NonVosticRequester_connect_callback(int fd) {
    Connected(fd, true);
}

void tamber_Requester_except_callback(int fd) {
    if (!RecordedOrNoted(fd, false, false))
        return;
    // Runs without s_ReqLock, since the dispatch function may call back into code that takes it,
    // such as TamberRequesterMultiLanguages.
    send_Event_to_Self(fd, REventServerDisconnected);
    // The lost descriptor's number may be given to the next connection, whose
    // callbacks can run before its open has recorded it: left recorded, this
    // entry let them register before the new connection's name, password and
    // input handler were set.
    Lock g(s_ReqLock);
    Conns().erase(fd);
}

// Timer callback that replays what RecordedOrNoted noted. The descriptor travels inside the
// pointer argument, so there is nothing to free.
void RunEarlyCallbacks(void* arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    bool up, lost, nonVostic;
    {
        Lock g(s_ReqLock);
        // Looks the record up without creating one: if the connection was forgotten before the
        // timer ran, there is nothing to replay.
        auto it = Conns().find(fd);
        if (it == Conns().end())
            return;
        up = it->second.earlyUp;
        lost = it->second.earlyLost;
        nonVostic = it->second.nonVostic;
        // The notes are copied and cleared under the lock, so they are replayed once, and the work
        // on them is done after the lock is released.
        it->second.earlyUp = it->second.earlyLost = false;
    }
    // If both were noted, the dispatch function hears of the connection first and of its loss
    // second.
    if (up)
        Connected(fd, nonVostic);
    if (lost)
        send_Event_to_Self(fd, REventServerDisconnected);
}

// Compares dotted versions component by component as numbers (a component's
// leading digits; what follows them as text). An absent version is older.
int CompareVersions(const char* a, const char* b) {
    if (!a)
        return b ? -1 : 0;
    if (!b)
        return 1;
    for (;;) {
        char* ea;
        char* eb;
        // Numeric comparison makes "8.10" newer than "8.9" and treats "01" and "1" as equal.
        unsigned long na = strtoul(a, &ea, 10), nb = strtoul(b, &eb, 10);
        if (na != nb)
            return na < nb ? -1 : 1;
        // What follows the digits up to the next dot is compared as text. With an equal common
        // part the longer one is newer: "8.1a" is newer than "8.1".
        size_t ra = strcspn(ea, "."), rb = strcspn(eb, ".");
        int c = strncmp(ea, eb, ra < rb ? ra : rb);
        if (c != 0 || ra != rb)
            return c != 0 ? (c < 0 ? -1 : 1) : (ra < rb ? -1 : 1);
        a = ea + ra;
        b = eb + rb;
        if (!*a || !*b)
            return *a ? 1 : *b ? -1 : 0;
        ++a;
        ++b;
    }
}

// A descriptor without a record counts as a Vostic server's, so the version check is not applied
// to it.
bool IsNonVostic(int fd) {
    Lock g(s_ReqLock);
    auto it = Conns().find(fd);
    return it != Conns().end() && it->second.nonVostic;
}

// One pass over the shared queue: takes requests in turn, decodes each and gives the event to its
// connection's dispatch function. What exceeds the limit stays queued, so callers follow this with
// ScheduleLeftovers.
void processTamberRequesterInputQueue() {
    int limit;
    {
        Lock g(s_ReqLock);
        // Copied once, so an open that changes the limit during a pass affects the next pass.
        limit = max_req_per_loop;
    }
    for (int done = 0; limit <= 0 || done < limit; ++done) {
        request* r = conn_get_request_from_queue(&tamber_Requester_input_queue);
        if (!r)
            break;
        int fd = conn_request_socket(r);
        // Looked up anew for each request, because an earlier one in the same pass may have closed
        // the connection. Requests of a connection no longer registered are dropped, though they
        // still count towards the limit.
        TamberServerEntry entry = TamberRegistryGet(fd);
        if (entry.dispatch) {
            message_t* msg = nullptr;
            REvent e;
            if (TamberDecodeFrame(fd, conn_request_data(r), conn_request_length(r), &msg, &e)) {
                // The agent's version is checked when it confirms the registration. If it is too
                // old, the dispatch function does not get this event; the connection is reported
                // lost instead.
                if (e.Event == REventRegistered && IsNonVostic(fd) &&
                    CompareVersions(e.sVersion, kNonVosticMinVersion) < 0) {
                    TamberTrace("ERROR: Tamber of the version '%s' doesn't support non Vostic requesters. "
                                "Connection will be closed.\n",
                                e.sVersion ? e.sVersion : "");
                    TamberReportLost(entry.dispatch, fd, tamber_conn_close);
                } else {
                    entry.dispatch(&e);
                }
                // The event's fields and the message live only until here, so a dispatch function
                // must copy what it wants to keep.
                free_REvent_Fields(&e);
                msg_delete(msg);
            } else {
                fprintf(stderr, "ERROR: TamberDispatch_Requester: can' unpack message\n");
                TamberReportLost(entry.dispatch, fd, tamber_conn_close);
            }
        }
        // Reached on each path above, including undecodable frames and dropped requests.
        conn_free_request(r);
    }
}

void processTamberReqInputTimer(void*);

// After a pass: a timer for what is left, none for an empty queue.
// The timer is marked as being armed before it is added: it may run on the
// loop's thread before its id is known here, and an id recorded after its
// run would stand for a timer that is gone, so that no later pass armed
// another and what is left waited for good.
constexpr unsigned kTimerArming = ~0u;

// The state is changed under the lock, but timers are added and deleted outside it. A pass running
// at the same time sees a non-zero value and does not arm a second timer.
void ScheduleLeftovers() {
    bool empty = conn_queue_is_empty(&tamber_Requester_input_queue) != 0;
    unsigned stale = 0;
    bool arm = false;
    {
        Lock g(s_ReqLock);
        if (!empty && tamber_queue_check_timer == 0) {
            arm = true;
            // A timer still being armed has no known id to delete, so it is left to run; on an
            // empty queue its pass does nothing.
            tamber_queue_check_timer = kTimerArming;
        } else if (empty && tamber_queue_check_timer != 0 && tamber_queue_check_timer != kTimerArming) {
            stale = tamber_queue_check_timer;
            tamber_queue_check_timer = 0;
        }
    }
    if (stale)
        conn_delete_timer(stale);
    if (arm) {
        unsigned id = conn_add_timer(kQueueTimerMs, processTamberReqInputTimer, nullptr);
        Lock g(s_ReqLock);
        // If the timer has already run, it has set the state back to zero, and its id must not be
        // stored any more.
        if (tamber_queue_check_timer == kTimerArming)
            tamber_queue_check_timer = id;
    }
}

void processTamberReqInputTimer(void*) {
    {
        Lock g(s_ReqLock);
        // Cleared before the pass: ScheduleLeftovers arms a timer only when this is zero, so a
        // value left here would stop the leftovers from being scheduled.
        tamber_queue_check_timer = 0;
    }
    processTamberRequesterInputQueue();
    ScheduleLeftovers();
}

// Input handler of a requester connection. With 50 requests queued and a limit of 20, this call
// handles 20, the first timer pass 20 and the second the last 10, after which no timer is armed.
void TamberDispatch_Requester(int server) {
    if (!TamberReadInput(server, "TamberDispatch_Requester", tamber_conn_close))
        return;
    processTamberRequesterInputQueue();
    ScheduleLeftovers();
}

// Agent password "abc" with host "cfg1" and port "2020" gives "abc@cfg1:2020"; if host or port is
// missing, the agent password is used alone. Cutting at the limit removes the end, so the port
// goes first.
std::string RequesterPassword(const char* host, const char* port) {
    std::string pw = TamberAgentPassword();
    if (host && *host && port && *port)
        pw = pw + "@" + host + ":" + port;
    if (pw.size() > kPasswordMax)
        pw.resize(kPasswordMax);
    return pw;
}

// Shared by both kinds of open, which differ in the connect callback they pass. Returns the
// descriptor, or -1 if the connect could not be started; the connection itself comes up later and
// is announced by REventServerConnected.
int Requester_ConnectToTamber(XKVList* conn_params, Tamber_DispatchFunctionT dispatch_function,
                              const char* client_name, const char* cfgservHost, const char* cfgservPort,
                              conn_handler_proc connectionCallback) {
    std::string password = RequesterPassword(cfgservHost, cfgservPort);
    int found = 0;
    int timeout = conn_params ? XKVListGetIntValue(conn_params, "connect-timeout", &found) : 0;
    // A zero time-out counts as not given; a negative one is also replaced by the default further
    // down.
    if (found != 1 || timeout == 0)
        timeout = kDefaultConnectTimeoutSec;
    int perPass = conn_params ? XKVListGetIntValue(conn_params, "max-req-per-loop", &found) : 0;
    {
        Lock g(s_ReqLock);
        max_req_per_loop = found == 1 ? (perPass > 0 ? perPass : 0) : kDefaultMaxPerPass;
    }
    // The connection library takes the time-out in 21 bits of milliseconds.
    long long ms = static_cast<long long>(timeout < 0 ? kDefaultConnectTimeoutSec : timeout) * 1000;
    if (ms > 0x1fffff)
        ms = 0x1fffff;
    // From this call on, the callbacks may run, even before the descriptor is known here.
    int fd = conn_connect(C2K_MODE_ASYNC | C2K_TIMEOUT(static_cast<int>(ms)), conn_params, connectionCallback,
                          tamber_Requester_except_callback, &tamber_Requester_input_queue);
    if (fd < 0)
        return -1;
    // Must precede the input handler, since a pass finds the dispatch function through the
    // registry and drops requests of unregistered connections.
    TamberRegistrySet(fd, nullptr, client_name, password.empty() ? nullptr : password.c_str(), dispatch_function);
    conn_set_input_handler(fd, TamberDispatch_Requester);
    // Writing to a socket the peer has closed would otherwise end the process; ignored, the write
    // fails with EPIPE. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    bool early;
    {
        Lock g(s_ReqLock);
        RequesterConn& c = Conns()[fd];
        c.recorded = true;
        early = c.earlyUp || c.earlyLost;
    }
    // The noted callbacks are replayed from a timer callback, not on the stack of this open.
    if (early)
        conn_add_timer(0, RunEarlyCallbacks, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    return fd;
}

// Indexed by message id, so rows must stay in the order of the ids. An id added without its row
// would leave a null pointer at the end of the table instead of a compile error.
const char* const RMessageTypeNames[RMessageIDMAX + 1] = {
    "RequestRegisterApplication",
    "RequestRegisterVosticRequester",
    "RequestStartApplication",
    "RequestStopApplication",
    "RequestGetHostInfo",
    "RequestChangeAppRunMode",
    "RequestChangeCfgInfo",
    "RequestClientConnected",
    "RequestClientDisconnected",
    "RequestIamLive",
    "RequestIamExit",
    "REventRegistered",
    "REventChangeAppRunMode",
    "REventServerConnected",
    "REventServerDisconnected",
    "REventAppLiveStatusChanged",
    "REventApplicationStarted",
    "REventApplicationStopped",
    "REventApplicationRunning",
    "REventHostInfo",
    "REventCheckLife",
    "REventError",
    "RequestExecuteOSCommand",
    "RequestChangeConfservParams",
    "RequestAppStatus",
    "REventXResponse",
    "RequestExecuteXRequest",
    "RequestAppStartupInfoChanged",
    "RequestRemoveThirdParty",
    "RequestConnectServerInfo",
    "RequestAppLiveStatusChanged",
    "RequestSuspendApplication",
    "REventSuspendApplication",
    "RequestAppCustomCommand",
    "REventAppCustomCommand",
    "RequestAppCustomInfo",
    "REventAppCustomInfo",
    "RequestAppHangupConf",
    "REventAppHangupDetection",
    "REventAppAliveDetection",
    "REventInitHeartbeats",
    "REventHostUnderControl",
    "REventNoControllingVostic",
    "RequestVosticConnectionStatus",
    "RequestProcessInfo",
    "RequestNTPControlConf",
    "REventDaemonStateChanged",
    "REventMessageIDMAX",
};

// Indexed by attribute id, under the same ordering rule as the message names.
const char* const RAttr_Names[Attr_IDMAX + 1] = {
    "Attr_ReferenceID",   "Attr_AppLiveStatus",   "Attr_ErrorCode",        "Attr_Password",
    "Attr_AppID",         "Attr_AppType",         "Attr_PID",              "Attr_AutoRestart",
    "Attr_RunMode",       "Attr_CheckTimeInterval", "Attr_StartupTimeout", "Attr_ShutdownTimeout",
    "Attr_AppName",       "Attr_CmdLine",         "Attr_CmdParams",        "Attr_Version",
    "Attr_Workdir",       "Attr_CPUTime",         "Attr_PcntCPU",          "Attr_curMemorySize",
    "Attr_minMemSize",    "Attr_maxMemSize",      "Attr_ErrorParams",      "Attr_AppParams",
    "Attr_HostParams",    "Attr_TimeSecs",        "Attr_TimeMSecs",        "Attr_OS_Error_no",
    "Attr_OS_Error_string", "Attr_XKVData",       "Attr_ConfservHost",     "Attr_ConfservPort",
    "Attr_StartScript",   "Attr_StopScript",      "Attr_CustomData",       "Attr_HangupReason",
    "Attr_HeartbeatPeriod", "Attr_HeartbeatPort", "Attr_VosticAppName",    "Attr_VosticHostName",
    "Attr_VosticSocket",  "Attr_IamNotVostic",    "Attr_GiveMeThreadsInfo", "Attr_MultiLanguages",
    "Attr_IDMAX",
};

// A table's text, or its last row for a value outside it.
template <size_t N> const char* Pick(const char* const (&rows)[N], int value) {
    // For the run modes, 2 gives "EXITED", while -1 and 5 both give the last row, "UNDEFINED".
    return value >= 0 && value < static_cast<int>(N) - 1 ? rows[value] : rows[N - 1];
}

void PrintKVPairs(TKVList* list) {
    TKVListInitScanLoop(list);
    while (TKVPair* p = TKVListNextPair(list)) {
        TamberTrace("\t\t'%s'", TKVListKey(p));
        switch (TKVListType(p)) {
        case KVTypeString:
            TamberTrace("\t'%s'\n", TKVListStringValue(p));
            break;
        case KVTypeInt:
            TamberTrace("\t%d\n", p->_value._int_value);
            break;
        case KVTypeBinary: {
            const unsigned char* b = p->_value._binary_value;
            int n = p->length;
            // Shows at most four bytes: five bytes 01 to 05 print as "bin: 01 02 03 04.. (len=5)".
            // The longest such text fits the buffer, which the running offset relies on.
            char text[64] = "\tbin:";
            size_t at = strlen(text);
            for (int i = 0; i < n && i < 4; ++i)
                at += static_cast<size_t>(snprintf(text + at, sizeof text - at, " %02X", b[i]));
            if (n == 0)
                snprintf(text + at, sizeof text - at, " empty");
            else if (n > 4)
                snprintf(text + at, sizeof text - at, ".. (len=%d)", n);
            TamberTrace("%s\n", text);
            break;
        }
        case KVTypeList:
            // A nested list goes straight to stderr, not through TamberTrace like the other
            // values.
            TKVListPrint(stderr, TKVListListValue(p), "kvlist");
            break;
        default:
            break;
        }
    }
}

} // namespace

// Entry point for code outside this unit that drops a connection; it removes only the record kept
// here, not the registry entry.
void TamberRequesterForget(int fd) {
    Forget(fd);
}

int TamberRequesterMultiLanguages() {
    Lock g(s_ReqLock);
    return isMultiLanguages ? 1 : 0;
}

int Requester_OpenTamber(XKVList* conn_params, Tamber_DispatchFunctionT dispatch_function, const char* client_name,
                         const char* cfgservHost, const char* cfgservPort, int multiLanguages) {
    {
        Lock g(s_ReqLock);
        // Set before connecting, so it is in place if the connect callback runs during the open.
        // There is one flag for all connections, and a later open overwrites it.
        isMultiLanguages = multiLanguages != 0;
    }
    return Requester_ConnectToTamber(conn_params, dispatch_function, client_name, cfgservHost, cfgservPort,
                                     tamber_Requester_connect_callback);
}

// Leaves the language flag as it is. The callback passed here is what marks the connection as
// non-Vostic.
int NonVosticRequester_OpenTamber(XKVList* conn_params, Tamber_DispatchFunctionT dispatch_function,
                                  const char* client_name, const char* cfgservHost, const char* cfgservPort) {
    return Requester_ConnectToTamber(conn_params, dispatch_function, client_name, cfgservHost, cfgservPort,
                                     tamber_NonVosticRequester_connect_callback);
}

// Connects to the given port on this same host, by its own name. The connection gets no registry
// entry or callbacks, and the caller receives the library's result unchanged.
int TestSyncConnect_to_TamberDemon(int server_port) {
    char name[256] = "";
    // The last byte is kept out of the call, so the name stays terminated even if gethostname cuts
    // it short.
    if (gethostname(name, sizeof name - 1) != 0) {
        name[0] = '\0';
        TamberTrace("ERROR: Can't get hostname ... \n");
    }
    // Static, so the queue outlives this call along with a connection that refers to it; repeated
    // calls share it.
    static conn_queue queue{};
    return conn_connect_to_server(name, server_port, nullptr, &queue);
}

// ---- Code-to-text tables --------------------------------------------------------------------

const char* Translate_DeamonLiveStatus(int status) {
    static const char* const rows[] = {"HOST_STATUS_UNKNOWN",     "HOST_STATUS_DISCONNECTED", "HOST_STATUS_RUNNING",
                                       "HOST_STATUS_UNAVAILABLE", "HOST_STATUS_UNREACHABLE", "HOST_STATUS_unknown2"};
    return Pick(rows, status);
}

// Rows follow the numeric status: 6 gives "APP_STATUS_RUNNING".
const char* Translate_AppLiveStatus(int status) {
    static const char* const rows[] = {"APP_STATUS_UNKNOWN",
                                       "APP_STATUS_STOPPED",
                                       "APP_STATUS_STOP_TRANSITION",
                                       "APP_STATUS_STOP_PENDING",
                                       "APP_STATUS_START_TRANSITION",
                                       "APP_STATUS_START_PENDING",
                                       "APP_STATUS_RUNNING",
                                       "APP_STATUS_INITIALIZING",
                                       "APP_STATUS_SERVICE_UNAVAILABLE",
                                       "APP_STATUS_SUSPENDING",
                                       "APP_STATUS_SUSPENDED",
                                       "APP_STATUS_Unknown"};
    return Pick(rows, status);
}

// The numbering differs from the application table: 2 is a pending stop here but a stop transition
// there, so the two must not be swapped.
const char* Translate_ServiceStatus(int status) {
    static const char* const rows[] = {"SOL_STATUS_UNKNOWN",          "SOL_STATUS_STOPPED",
                                       "SOL_STATUS_STOP_PENDING",     "SOL_STATUS_START_PENDING",
                                       "SOL_STATUS_STOP_TRANSITION",  "SOL_STATUS_START_TRANSITION",
                                       "SOL_STATUS_RUN_PENDING",      "SOL_STATUS_RUNNING",
                                       "SOL_STATUS_STARTED",          "SOL_STATUS_Unknown"};
    return Pick(rows, status);
}

const char* Translate_AppRunMode(int mode) {
    static const char* const rows[] = {"PRIMARY", "BACKUP", "EXITED", "HotBACKUP", "WarmBACKUP", "UNDEFINED"};
    return Pick(rows, mode);
}

const char* Translate_ReactionType(int reaction) {
    static const char* const rows[] = {"Reaction_NoReaction",      "Reaction_StartApp",
                                       "Reaction_StopApp",         "Reaction_RestartApp",
                                       "Reaction_StartService",    "Reaction_StopService",
                                       "Reaction_ChangeLogLevel",  "Reaction_SendEmail",
                                       "Reaction_SendSnmpTrap",    "Reaction_SwitchToBackup",
                                       "Reaction_ExecuteOSCommamd", "Reaction_ChangeAppOption",
                                       "Reaction_Unknown"};
    return Pick(rows, reaction);
}

// ---- Printing --------------------------------------------------------------------------------

void Common_MessagePrint(message_t* msg, int nRMessageIDMAX, const char* const* names) {
    if (!msg)
        return;
    if (msg->msg_id < static_cast<uint32_t>(nRMessageIDMAX) && names)
        TamberTrace("[%s]\n", names[msg->msg_id]);
    else
        TamberTrace("MESSAGE [%d]\n", static_cast<int>(msg->msg_id));
    msg_iter_t it;
    msg_iter_init(msg, &it);
    while (attrib_t* a = msg_iter_next_attrib(&it)) {
        char unnamed[32];
        const char* name;
        // Ids beyond the table are shown by number, such as "attr_#99", instead of reading past
        // its end.
        if (a->attr_id < static_cast<uint32_t>(Attr_IDMAX)) {
            name = RAttr_Names[a->attr_id];
        } else {
            snprintf(unnamed, sizeof unnamed, "attr_#%ld", static_cast<long>(a->attr_id));
            name = unnamed;
        }
        int id = static_cast<int>(a->attr_id);
        TamberTrace("\t%s(%d)", name, id);
        // The password is never shown, nor its length, whatever its type.
        if (id == Attr_Password) {
            TamberTrace("\t%s\t'%s'\n", name, "*****");
            continue;
        }
        switch (a->attr_type) {
        case attr_int:
            TamberTrace("\t%s\t%d\n", name, a->attr_value._attr_int_value);
            break;
        case attr_string:
            TamberTrace("\t%s\t'%s'\n", name, a->attr_value._attr_string_value);
            break;
        case attr_long: {
            ulong64_t v = a->attr_value._attr_long_value;
            // Printed as two halves of eight hex digits, high half first: 0x100000002 appears as
            // 0000000100000002.
            TamberTrace("\t%s\t%08x%08x\n", name, static_cast<unsigned>(v >> 32), static_cast<unsigned>(v));
            break;
        }
        case attr_bstring: {
            const unsigned char* data = msg_get_binary_value(a);
            int n = msg_get_binary_length(a);
            // Four bytes take eleven characters and the terminator, so the limit of four in the
            // loop below must not be raised without enlarging this.
            char bytes[16] = "";
            size_t at = 0;
            for (int i = 0; i < n && i < 4; ++i)
                at += static_cast<size_t>(snprintf(bytes + at, sizeof bytes - at, i ? " %02x" : "%02x", data[i]));
            TamberTrace("\t%s\t%s ...len=%d\n", name, bytes, n + 2);
            // Binary attributes in this id range carry key-value lists and are printed pair by
            // pair as well. The test relies on the ids from Attr_ErrorParams to Attr_HostParams
            // staying adjacent.
            if (id >= Attr_ErrorParams && id <= Attr_HostParams) {
                if (TKVList* list = msg_get_kvlist_value(a)) {
                    PrintKVPairs(list);
                    // The list obtained from the attribute belongs to this code and is released
                    // after printing.
                    TKVListFree(list);
                }
            }
            break;
        }
        default:
            break;
        }
    }
    TamberTrace("\n");
}

void Tamber_MessagePrint(message_t* msg) {
    Common_MessagePrint(msg, RMessageIDMAX, RMessageTypeNames);
}

// Prints the message name alone, for traces where the attributes are not wanted.
void Tamber_MessageHeaderPrint(message_t* msg) {
    if (!msg)
        return;
    if (msg->msg_id < static_cast<uint32_t>(RMessageIDMAX))
        TamberTrace("[%s]\n", RMessageTypeNames[msg->msg_id]);
    else
        TamberTrace("MESSAGE [%d]\n", static_cast<int>(msg->msg_id));
}

void MySleepMS(int mls) {
    if (mls <= 0)
        return;
    // nanosleep needs the nanoseconds below one thousand million, hence the split: 1500 ms become
    // 1 s and 500000000 ns.
    timespec left{mls / 1000, static_cast<long>(mls % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into "left", so
    // the loop sleeps only the rest. Errors other than EINTR end the wait.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
