// The application side of the agent client: the one application record,
// opening and closing, the 3 s reconnection, the connection's input handler,
// the dispatch of agent events, and the reports to the agent.
//
// Threads: open, close and the reports run on the caller's thread; the
// input handler, the dispatch, every callback and the "$tamberlib" timer on
// the connection library's main-loop thread. s_ApplLock guards the record,
// the handle, the timer handle and the per-connection state; it is held for
// reads and writes of them only, never across a call into the connection
// library or a callback.
#include "mgmt/tamber/TamberInternal.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "kestova/cfgrecords.h"
#include "kestova/conn_api.h"

namespace {

constexpr const char* kVersion = "8.1.300.06";
constexpr int kNoAgentBelow = 2000;

struct TAPPInfo {
    int last_connected_port;
    uint32_t nDBID;
    uint32_t nPID;
    int nAppType;
    int nPort;
    int bAutoRestart;
    int nCheckTimeInterval;
    uint32_t nStartupTimeout;
    uint32_t nShutdownTimeout;
    char sThisHostname[384];
    char sVersion[32];
    char sCmdline[256];
    char sCmdParams[256];
    char sWorkdir[256];
    char sName[256];
    char sPasswd[32];
    Tamber_DispatchFunctionT dispatch_fn;
    TamberLayer_RunModeCallbackPtrT fn_callback_app_runmode;
    TAppRunMode nRunMode;
    int isRegistered;
    char sCfgservHost[256];
    char sCfgservPort[256];
    char sThisHost_IPaddress[32];
    TAppLiveStatus nAppLiveStatus;
    TamberOpenMode nCurrentOpenMode;
    TamberLayer_AppCommandCallbackPtrT fn_appcommand_callback;
    TamberLayer_VosticConnectionStatusChangedCallbackPtrT VosticConnectionStatusChangedUserCallback;
    TamberLayer_TamberConnectionStatusChangedCallbackPtrT TamberConnectionStatusChangedUserCallback;
    TamberLayer_OSCommandExecutedCallbackPtrT OSCommandExecutedUserCallback;
    TamberLayer_ProcessInfoResponseUserCallbackT ProcessInfoResponseUserCallback;
};

constinit std::mutex s_ApplLock;
constinit TAPPInfo g_appl{};
constinit int g_tamber_serv = -1;
constinit int g_reconnectTime = 3;
constinit bool prev_attempt_status_was_connected = true;
constinit CONN_HTIMER* g_TamberReconnectTimer = nullptr;
constinit conn_queue tamber_Application_input_queue{};
// Between an open and the close: attempts and callbacks of a closed client
// do nothing.
constinit bool s_Open = false;
// The connection on which a REventRegistered with the agent's
// identification (or, with "accept-older-agent", any) arrived; cleared when
// a connection comes up or goes.
constinit int s_RegisteredOn = -1;
// An asynchronous connect under way, and the outcomes it reported early.
constinit bool s_Connecting = false;
constinit int s_EarlyUp = -1;
constinit int s_EarlyLost = -1;

using Lock = std::lock_guard<std::mutex>;

void CopyText(char* field, size_t size, const char* text) {
    field[0] = '\0';
    if (text)
        snprintf(field, size, "%s", text);
}

// What a send or a line needs of the record, taken under the lock.
struct Snapshot {
    int fd;
    int port;
    uint32_t dbid;
    uint32_t pid;
    int type;
    int autoRestart;
    int checkInterval;
    uint32_t startupTimeout;
    uint32_t shutdownTimeout;
    int runMode;
    int liveStatus;
    TamberOpenMode mode;
    std::string host, version, cmdline, cmdparams, workdir, name, password, cfgHost, cfgPort;
};

Snapshot TakeSnapshot() {
    Snapshot s;
    s.fd = g_tamber_serv;
    s.port = g_appl.nPort;
    s.dbid = g_appl.nDBID;
    s.pid = g_appl.nPID;
    s.type = g_appl.nAppType;
    s.autoRestart = g_appl.bAutoRestart;
    s.checkInterval = g_appl.nCheckTimeInterval;
    s.startupTimeout = g_appl.nStartupTimeout;
    s.shutdownTimeout = g_appl.nShutdownTimeout;
    s.runMode = g_appl.nRunMode;
    s.liveStatus = g_appl.nAppLiveStatus;
    s.mode = g_appl.nCurrentOpenMode;
    s.host = g_appl.sThisHostname;
    s.version = g_appl.sVersion;
    s.cmdline = g_appl.sCmdline;
    s.cmdparams = g_appl.sCmdParams;
    s.workdir = g_appl.sWorkdir;
    s.name = g_appl.sName;
    s.password = g_appl.sPasswd;
    s.cfgHost = g_appl.sCfgservHost;
    s.cfgPort = g_appl.sCfgservPort;
    return s;
}

Snapshot Current() {
    Lock g(s_ApplLock);
    return TakeSnapshot();
}

const char* OrNull(const std::string& s) {
    return s.empty() ? nullptr : s.c_str();
}

int connectToTamberDemon(TAPPInfo* appl);
void TamberDispatch_Application(int server);
int Dispatch(REvent* event, uint64_t unreadable);

// Every arming and every cancel starts a new generation; a timer that fires
// carries the generation it was armed in and does nothing once it is past.
// (A timer armed from another thread than the main loop's may fire before
// its handle is stored, so the handle cannot tell.)
constinit uint32_t s_ReconnectGen = 0;

void* GenCookie(uint32_t gen) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(gen));
}

int connectionTimerCallback(CONN_EVENT* event) {
    if (!event || event->event != CONN_EVENT_TIMER)
        return 1014;
    {
        Lock g(s_ApplLock);
        if (event->cookie != GenCookie(s_ReconnectGen))
            return 0; // replaced or cancelled while it fired
        ++s_ReconnectGen;
        g_TamberReconnectTimer = nullptr;
        if (!s_Open)
            return 0;
    }
    connectToTamberDemon(&g_appl);
    return 0;
}

// Arms "$tamberlib" for ms, replacing a pending one; a closed client arms nothing.
void ArmReconnect(int ms) {
    CONN_HTIMER* old;
    uint32_t gen;
    {
        Lock g(s_ApplLock);
        old = g_TamberReconnectTimer;
        g_TamberReconnectTimer = nullptr;
        gen = ++s_ReconnectGen;
        if (!s_Open)
            ++s_ReconnectGen;
    }
    if (old)
        ConnDeleteTimer(&old);
    CONN_CREATE info{};
    info.name = const_cast<char*>("$tamberlib");
    info.cookie = GenCookie(gen);
    CONN_HTIMER* t = nullptr;
    if (ConnCreateTimer(&info, connectionTimerCallback, ms, &t) != 0 || !t)
        return;
    {
        Lock g(s_ApplLock);
        // Kept while it is the current generation's; one that has fired
        // meanwhile is dead, and deleting it later does no harm.
        if (gen == s_ReconnectGen) {
            g_TamberReconnectTimer = t;
            return;
        }
    }
    ConnDeleteTimer(&t);
}

void CancelReconnect() {
    CONN_HTIMER* t;
    {
        Lock g(s_ApplLock);
        t = g_TamberReconnectTimer;
        g_TamberReconnectTimer = nullptr;
        ++s_ReconnectGen;
    }
    if (t)
        ConnDeleteTimer(&t);
}

void tamber_conn_close(int fd) {
    TamberRegistryDelete(fd);
    if (fd >= 0)
        conn_close(fd);
}

int send_Event_to_Self(int fd, int nEvent) {
    TamberServerEntry e = TamberRegistryGet(fd);
    if (!e.dispatch) {
        TamberTrace("ERROR: not found dispatch_func for %d\n\n", fd);
        return -1;
    }
    REvent ev;
    memset(&ev, 0, sizeof ev);
    ev.Event = nEvent;
    ev.Server = fd;
    e.dispatch(&ev);
    return 0;
}

int SendRegistration(int fd, const Snapshot& s) {
    return MSG_RRequestRegisterApplication(fd, static_cast<int>(s.pid), s.dbid, s.type, s.cmdline.c_str(),
                                           s.cmdparams.c_str(), s.version.c_str(), s.workdir.c_str(), s.autoRestart,
                                           s.checkInterval, static_cast<int>(s.startupTimeout),
                                           static_cast<int>(s.shutdownTimeout), s.runMode, s.liveStatus,
                                           s.cfgHost.c_str(), s.cfgPort.c_str());
}

// An asynchronous connect may report its outcome before conn_connect has
// returned the handle; the outcome is then kept and handled once the handle
// is the current one.
enum class Early { Handle, Keep, Drop };

Early TakeOrKeep(int fd, int* kept) {
    Lock g(s_ApplLock);
    if (s_Open && fd == g_tamber_serv)
        return Early::Handle;
    if (s_Open && s_Connecting && g_tamber_serv < 0) {
        *kept = fd;
        return Early::Keep;
    }
    return Early::Drop;
}

void tamber_Application_connect_callback(int fd) {
    switch (TakeOrKeep(fd, &s_EarlyUp)) {
    case Early::Keep:
        return;
    case Early::Drop:
        tamber_conn_close(fd); // a connection of a client closed meanwhile
        return;
    case Early::Handle:
        break;
    }
    Snapshot s;
    {
        Lock g(s_ApplLock);
        s = TakeSnapshot();
        s_RegisteredOn = -1;
    }
    SendRegistration(fd, s);
    send_Event_to_Self(fd, REventServerConnected);
    conn_flush_socket(fd);
}

void tamber_Application_except_callback(int fd) {
    switch (TakeOrKeep(fd, &s_EarlyLost)) {
    case Early::Keep:
        return;
    case Early::Drop:
        tamber_conn_close(fd);
        return;
    case Early::Handle:
        break;
    }
    send_Event_to_Self(fd, REventServerDisconnected);
    tamber_conn_close(fd);
}

// Connects; the handle is current (and registered for input) before any
// message can be sent on it or any answer handled. -1 when it cannot be had.
int Application_OpenTamberDemon(const Snapshot& s) {
    int fd;
    if (s.mode == _AsyncMode) {
        XKVList* params = XKVListCreate();
        XKVListAddString(params, "host", "localhost");
        XKVListAddInt(params, "port", s.port);
        {
            Lock g(s_ApplLock);
            s_Connecting = true;
            s_EarlyUp = s_EarlyLost = -1;
        }
        fd = conn_connect(C2K_MODE_ASYNC, params, tamber_Application_connect_callback,
                          tamber_Application_except_callback, &tamber_Application_input_queue);
        XKVListFree(params);
    } else {
        fd = conn_connect_to_server("localhost", s.port, nullptr, &tamber_Application_input_queue);
    }
    bool keep = false, up = false, lost = false;
    {
        Lock g(s_ApplLock);
        s_Connecting = false;
        if (fd >= 0 && s_Open) {
            keep = true;
            g_tamber_serv = fd;
            g_appl.last_connected_port = s.port;
            up = s_EarlyUp == fd;
            lost = s_EarlyLost == fd;
        }
        s_EarlyUp = s_EarlyLost = -1;
    }
    if (fd < 0)
        return -1;
    if (!keep) {
        tamber_conn_close(fd);
        return 0;
    }
    // The registry entry comes before the input handler, so that an agent
    // that speaks first finds its dispatch function.
    TamberRegistrySet(fd, "TamberDaemon", s.name.c_str(), OrNull(s.password), TamberLayer_Dispatch);
    conn_set_input_handler(fd, TamberDispatch_Application);
    signal(SIGPIPE, SIG_IGN);
    if (s.mode == _SyncMode)
        SendRegistration(fd, s);
    if (up)
        tamber_Application_connect_callback(fd);
    if (lost)
        tamber_Application_except_callback(fd);
    return fd;
}

int connectToTamberDemon(TAPPInfo* appl) {
    if (!appl)
        return 1014;
    CancelReconnect();
    Snapshot s;
    {
        Lock g(s_ApplLock);
        g_tamber_serv = -1;
        s_RegisteredOn = -1;
        s = TakeSnapshot();
    }
    if (s.port < kNoAgentBelow) {
        TamberTrace("TamberLayer: Tamber IGNORED, because TamberPort=%d (port < %d).\n", s.port, kNoAgentBelow);
        return 0;
    }
    int fd = Application_OpenTamberDemon(s);
    if (fd < 0) {
        bool first;
        {
            Lock g(s_ApplLock);
            first = prev_attempt_status_was_connected;
            prev_attempt_status_was_connected = false;
            g_appl.nCurrentOpenMode = _AsyncMode;
        }
        if (first)
            TamberTrace("Cannot connect to Tamber on host %s port %d\n", s.host.c_str(), s.port);
        ArmReconnect(g_reconnectTime * 1000);
    }
    return 0;
}

void OnDisconnect(int fd) {
    bool report;
    TamberLayer_TamberConnectionStatusChangedCallbackPtrT cb;
    Snapshot s;
    {
        Lock g(s_ApplLock);
        // A loss reported for a connection that is no longer the current one.
        if (fd != g_tamber_serv)
            return;
        s = TakeSnapshot();
        report = prev_attempt_status_was_connected;
        prev_attempt_status_was_connected = false;
        g_tamber_serv = -1;
        s_RegisteredOn = -1;
        cb = g_appl.TamberConnectionStatusChangedUserCallback;
    }
    if (report) {
        TamberTrace("TamberLayer: Connection to Tamber at host %s, port %d lost\n", s.host.c_str(), s.port);
        if (cb)
            cb(REventServerDisconnected);
    }
    ArmReconnect(g_reconnectTime * 1000);
}

// Closes the current connection after an event it had no right to send.
void Reject(int fd) {
    tamber_conn_close(fd);
    OnDisconnect(fd);
}

bool IsCurrent(int fd) {
    Lock g(s_ApplLock);
    return s_Open && fd >= 0 && fd == g_tamber_serv;
}

bool StillOpen() {
    Lock g(s_ApplLock);
    return s_Open;
}

void TamberDispatch_Application(int server) {
    Tamber_DispatchFunctionT dispatch = TamberReadInput(server, "TamberDispatch_Application", tamber_conn_close);
    if (!dispatch)
        return;
    while (request* r = conn_get_request_from_queue(&tamber_Application_input_queue)) {
        int fd = conn_request_socket(r);
        // Messages of a connection that is closed (after an unpackable or
        // unwelcome message before them) are dropped, not dispatched.
        if (IsCurrent(fd)) {
            message_t* msg = nullptr;
            REvent e;
            uint64_t unreadable = 0;
            if (TamberDecodeFrame(fd, conn_request_data(r), conn_request_length(r), &msg, &e, &unreadable)) {
                // The client's own dispatch also hears what the decoder refused.
                if (dispatch == TamberLayer_Dispatch)
                    Dispatch(&e, unreadable);
                else
                    dispatch(&e);
                free_REvent_Fields(&e);
                msg_delete(msg);
            } else {
                fprintf(stderr, "ERROR: TamberDispatch_Application: can' unpack message\n");
                TamberReportLost(dispatch, fd, tamber_conn_close);
            }
        }
        conn_free_request(r);
    }
}

// ---- What the agent sets --------------------------------------------------------------
// Every number the agent sets in the client passes this one table before a
// handler acts on it, whichever event brings it: a value that came as
// something other than an integer, or one outside its range, is refused with
// a line, and the handler acts as if the agent had not sent it (heartbeats
// stay as they are, a run mode is answered with the mode in force, a DBID is
// not taken). The members hold the wire's signed 32-bit values.
struct AgentValue {
    int event;
    int attr;
    const char* what;
    int64_t min, max;
    int32_t (*value)(const REvent&);
    bool (*applies)(const REvent&); // null: always
};

const AgentValue kAgentValues[] = {
    {REventInitHeartbeats, Attr_HeartbeatPeriod, "period", 0, TAMBER_HEARTBEAT_PERIOD_MAX,
     [](const REvent& e) { return static_cast<int32_t>(e.nHeartbeatPeriod); }, nullptr},
    // A stop (period 0) names no port.
    {REventInitHeartbeats, Attr_HeartbeatPort, "port", 1, 65535, [](const REvent& e) { return e.nHeartbeatPort; },
     [](const REvent& e) { return e.nHeartbeatPeriod != 0; }},
    {REventChangeAppRunMode, Attr_RunMode, "run mode", APP_RUNMODE_PRIMARY, APP_RUNMODE_BACKUPWARM,
     [](const REvent& e) { return static_cast<int32_t>(e.nRunMode); }, nullptr},
    {REventRegistered, Attr_AppID, "application DBID", 0, INT32_MAX,
     [](const REvent& e) { return static_cast<int32_t>(e.nAppID); }, nullptr},
};

const char* AgentEventName(int event) {
    switch (event) {
    case REventInitHeartbeats:
        return "REventInitHeartbeats";
    case REventChangeAppRunMode:
        return "REventChangeAppRunMode";
    default:
        return "REventRegistered";
    }
}

// The attribute ids of the event refused by the table (a line for each).
uint64_t RefusedValues(const REvent& e, uint64_t unreadable) {
    uint64_t refused = 0;
    for (const AgentValue& v : kAgentValues) {
        if (v.event != e.Event)
            continue;
        const uint64_t bit = TamberAttrBit(v.attr);
        if (unreadable & bit) {
            TamberTrace("TamberLayer: the %s of %s refused: not an integer\n", v.what, AgentEventName(v.event));
            refused |= bit;
            continue;
        }
        if (v.applies && !v.applies(e))
            continue;
        const int64_t n = v.value(e);
        if (n < v.min || n > v.max) {
            TamberTrace("TamberLayer: the %s of %s refused: %lld is outside %lld to %lld\n", v.what,
                        AgentEventName(v.event), static_cast<long long>(n), static_cast<long long>(v.min),
                        static_cast<long long>(v.max));
            refused |= bit;
        }
    }
    return refused;
}

void OnRegistered(const REvent* event, uint64_t refused) {
    bool match = static_cast<uint32_t>(event->nReferenceID) == TAMBER_AGENT_IDENTIFICATION;
    bool accept = match || TamberAcceptOlderAgent();
    uint32_t newDbid = 0;
    {
        Lock g(s_ApplLock);
        if (event->Server != g_tamber_serv)
            return;
        if (accept) {
            s_RegisteredOn = event->Server;
            g_appl.isRegistered = 1;
        }
        if (match) {
            if (g_appl.nDBID == 0 && event->nAppID != 0 && !(refused & TamberAttrBit(Attr_AppID)))
                newDbid = g_appl.nDBID = event->nAppID;
            prev_attempt_status_was_connected = true;
        }
    }
    if (!match) {
        TamberTrace("TamberLayer: (1) Event from another (not Tamber, or old Tamber) server! ..\n");
        if (!accept)
            Reject(event->Server);
        return;
    }
    TamberTrace("************************************\n");
    TamberTrace("TamberLayer: REventRegistered on Tamber...\n");
    TamberTrace("************************************\n");
    if (newDbid)
        TamberTrace("TamberLayer: DBID changed from 0 to %lu\n", static_cast<unsigned long>(newDbid));
}

void OnRunMode(const REvent* event, uint64_t refused) {
    TamberLayer_RunModeCallbackPtrT cb;
    {
        Lock g(s_ApplLock);
        cb = g_appl.fn_callback_app_runmode;
    }
    if (!cb)
        return;
    // A mode refused is not asked for: the agent hears the mode in force.
    int answer = refused & TamberAttrBit(Attr_RunMode) ? 0 : cb(static_cast<int>(event->nRunMode));
    Snapshot s;
    {
        Lock g(s_ApplLock);
        if (answer > 0)
            g_appl.nRunMode = static_cast<TAppRunMode>(event->nRunMode);
        s = TakeSnapshot();
    }
    MSG_RRequestChangeAppRunMode(s.fd, static_cast<int>(s.pid), s.runMode, event->nReferenceID);
}

void OnError(const REvent* event) {
    const char* text = event->sOS_Error_string ? event->sOS_Error_string : Translate_TamberErrorCode(event->nErrorCode);
    switch (event->nErrorCode) {
    case Tamber_ERROR_NOERROR:
        TamberTrace("Result of request [%d]: %s. ProcessID=%ld\n", event->nReferenceID, text,
                    static_cast<long>(event->nPID));
        break;
    case Tamber_ERROR_UNABLE_TO_EXECUTE:
        TamberTrace("Result of request [%d]: %s\n", event->nReferenceID, text);
        break;
    case Tamber_ERROR_OS_ERROR:
        TamberTrace("Result of request [%d]: %s %d: '%s'\n", event->nReferenceID,
                    Translate_TamberErrorCode(event->nErrorCode), event->nOS_Error_no,
                    event->sOS_Error_string ? event->sOS_Error_string : "");
        break;
    default:
        break;
    }
    TamberLayer_OSCommandExecutedCallbackPtrT cb;
    {
        Lock g(s_ApplLock);
        cb = g_appl.OSCommandExecutedUserCallback;
    }
    if (cb)
        cb(event->nReferenceID, static_cast<TTamber_ErrorCode>(event->nErrorCode), static_cast<long>(event->nPID),
           event->nOS_Error_no, event->sOS_Error_string);
}

void OnXResponse(const REvent* event) {
    TamberLayer_ProcessInfoResponseUserCallbackT cb;
    Snapshot s;
    {
        Lock g(s_ApplLock);
        cb = g_appl.ProcessInfoResponseUserCallback;
        s = TakeSnapshot();
    }
    if (!event->xkvData) {
        TamberTrace("TamberLIB WARNING: Empty response on RequestProcessInfo was received from Tamber <%s:%d>\n",
                    s.host.c_str(), s.port);
        return;
    }
    if (cb)
        cb(event->xkvData);
    else
        XKVListPrintXML(stdout, event->xkvData, "ProcessInfoResponse");
}

void OnCommand(const REvent* event, TApplicationCommand command) {
    bool suspend = command == Tamber_CMD_SUSPEND;
    TamberTrace(suspend ? "TamberLayer: SUSPEND command received\n" : "TamberLayer: CUSTOM command received\n");
    TamberLayer_AppCommandCallbackPtrT cb;
    {
        Lock g(s_ApplLock);
        cb = g_appl.fn_appcommand_callback;
    }
    if (!cb) {
        TamberTrace(suspend ? "SUSPEND command is not supported by application\n"
                            : "CUSTOM command is not supported by application\n");
        return;
    }
    Tamber_ApplicationCommandT cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.command = command;
    if (!suspend) {
        cmd.arg_ptr1 = event->pCustomData;
        cmd.arg_int1 = static_cast<int32_t>(event->nCustomDataSize);
        cmd.arg_int2 = event->nReferenceID;
    }
    cb(&cmd);
}

void OnVostic(const REvent* event) {
    if (event->Event == REventHostUnderControl)
        TamberTrace("TamberLayer: The local host is under control of Management Layer. Vostic '%s' has connected to "
                    "the Tamber from the host '%s' on the socket %lu.\n",
                    event->sVosticAppName ? event->sVosticAppName : "",
                    event->sVosticHostName ? event->sVosticHostName : "",
                    static_cast<unsigned long>(event->nVosticSocket));
    else
        TamberTrace("TamberLayer: No connections to Tamber from Vostics.\n");
    TamberLayer_VosticConnectionStatusChangedCallbackPtrT cb;
    {
        Lock g(s_ApplLock);
        cb = g_appl.VosticConnectionStatusChangedUserCallback;
    }
    if (cb)
        cb(event);
}

void OnInitHeartbeats(const REvent* event, uint64_t refused) {
    TamberTrace("TamberLayer: REventInitHeartbeats command received. period=%u, port=%d\n", event->nHeartbeatPeriod,
                event->nHeartbeatPort);
    // A refused period is not a 0 (the agent asked for something, but not
    // for a stop), nor is a refused port any other port: nothing changes.
    if (refused & (TamberAttrBit(Attr_HeartbeatPeriod) | TamberAttrBit(Attr_HeartbeatPort)))
        return;
    uint32_t pid;
    {
        Lock g(s_ApplLock);
        pid = g_appl.nPID;
    }
    HeartbeatUpdateParametersIf(StillOpen, pid, event->nHeartbeatPeriod, event->nHeartbeatPort);
}

// Unload: the heartbeat thread is joined and the thread table freed while
// everything they use still exists.
struct TamberUnload {
    constexpr TamberUnload() = default;
    ~TamberUnload() { TamberLayerUnload(); }
};
constinit TamberUnload s_Unload;

int Open(int nPort, unsigned appl_ID, const char* appl_name, int appl_type, const char* appl_version,
         const char* cmdline, const char* cmdparams, const char* workdir, int bAutoRestart, unsigned nStartupTimeout,
         unsigned nShutdownTimeout, int nCheckTimeInterval, int start_runmode, int nAppLiveStatus,
         TamberLayer_RunModeCallbackPtrT fn_change_runmode, const char* cfgservHost, const char* cfgservPort) {
    {
        Lock g(s_ApplLock);
        if (g_tamber_serv >= 0)
            return g_tamber_serv;
    }
    TamberTrace("Open TamberLayer on port=%d\n", nPort);
    TamberTrace("Tamber Library version %s\n", kVersion);
    ThreadTableInit();
    std::string password = TamberAgentPassword();
    char host[129] = "";
    bool hostKnown = gethostname(host, sizeof host - 1) == 0;
    if (!hostKnown) {
        host[0] = '\0';
        TamberTrace("ERROR: Can't get hostname ...\n");
    }
    {
        Lock g(s_ApplLock);
        g_appl.nRunMode = static_cast<TAppRunMode>(start_runmode);
        g_appl.nAppLiveStatus = nAppLiveStatus == Vostic_APP_STATUS_INITIALIZING ||
                                        nAppLiveStatus == Vostic_APP_STATUS_SERVICE_UNAVAILABLE
                                    ? static_cast<TAppLiveStatus>(nAppLiveStatus)
                                    : Vostic_APP_STATUS_RUNNING;
        g_appl.fn_callback_app_runmode = fn_change_runmode;
        g_appl.dispatch_fn = TamberLayer_Dispatch;
        g_appl.nPort = nPort;
        g_appl.nDBID = appl_ID;
        g_appl.nAppType = appl_type;
        g_appl.bAutoRestart = bAutoRestart;
        g_appl.nCheckTimeInterval = nCheckTimeInterval;
        g_appl.nStartupTimeout = nStartupTimeout;
        g_appl.nShutdownTimeout = nShutdownTimeout;
        g_appl.nPID = static_cast<uint32_t>(getpid());
        g_appl.isRegistered = 0;
        CopyText(g_appl.sPasswd, sizeof g_appl.sPasswd, password.c_str());
        CopyText(g_appl.sName, sizeof g_appl.sName, appl_name);
        CopyText(g_appl.sVersion, sizeof g_appl.sVersion, appl_version);
        CopyText(g_appl.sCmdline, sizeof g_appl.sCmdline, cmdline);
        CopyText(g_appl.sCmdParams, sizeof g_appl.sCmdParams, cmdparams);
        CopyText(g_appl.sWorkdir, sizeof g_appl.sWorkdir, workdir);
        CopyText(g_appl.sCfgservHost, sizeof g_appl.sCfgservHost,
                 cfgservHost && *cfgservHost ? cfgservHost : nullptr);
        CopyText(g_appl.sCfgservPort, sizeof g_appl.sCfgservPort,
                 cfgservPort && *cfgservPort ? cfgservPort : nullptr);
        CopyText(g_appl.sThisHostname, sizeof g_appl.sThisHostname, host);
        g_appl.sThisHost_IPaddress[0] = '\0';
        g_appl.nCurrentOpenMode = _SyncMode;
        // A client opened anew reports the first failure of its own.
        prev_attempt_status_was_connected = true;
        s_Open = true;
    }
    connectToTamberDemon(&g_appl);
    int fd, status;
    {
        Lock g(s_ApplLock);
        g_appl.nCurrentOpenMode = _AsyncMode;
        fd = g_tamber_serv;
        status = g_appl.nAppLiveStatus;
    }
    service_synchronize_state(status);
    return fd;
}

// How long a close waits for its good-bye to leave: the agent is on this
// host, and one that reads nothing must not hold the process's end up.
constexpr auto kExitDrain = std::chrono::milliseconds(1000);

// Writes what the connection still holds on this thread (a close discards
// what is left), until it is all out or the bound has passed. The main loop
// may be this thread: it has no pass between the send and the close.
void WriteOut(int fd) {
    auto end = std::chrono::steady_clock::now() + kExitDrain;
    for (;;) {
        conn_scan_socket_msec(fd, 0, 0x42); // write and flush, no wait
        if (conn_output_queue_length(fd) <= 0 || std::chrono::steady_clock::now() >= end)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

template <class T> void SetCallback(T TAPPInfo::*member, T fn) {
    Lock g(s_ApplLock);
    g_appl.*member = fn;
}

} // namespace

// ---- Opening and closing --------------------------------------------------------------

int Open_TamberLayerEX(int nPort, unsigned appl_ID, const char* appl_name, const char*, int appl_type,
                       const char* appl_version, const char* cmdline, const char* cmdparams, const char* workdir,
                       int bAutoRestart, unsigned nStartupTimeout, unsigned nShutdownTimeout, int nCheckTimeInterval,
                       int start_runmode, int nAppLiveStatus, TamberLayer_RunModeCallbackPtrT fn_change_runmode, int*,
                       const char* cfgservHost, const char* cfgservPort) {
    return Open(nPort, appl_ID, appl_name, appl_type, appl_version, cmdline, cmdparams, workdir, bAutoRestart,
                nStartupTimeout, nShutdownTimeout, nCheckTimeInterval, start_runmode, nAppLiveStatus,
                fn_change_runmode, cfgservHost, cfgservPort);
}

int Open_TamberLayer(int nPort, unsigned appl_ID, const char* appl_name, const char* appl_passwd, int appl_type,
                     const char* appl_version, const char* cmdline, const char* cmdparams, const char* workdir,
                     int bAutoRestart, unsigned nStartupTimeout, unsigned nShutdownTimeout, int nCheckTimeInterval,
                     int start_runmode, int nAppLiveStatus, TamberLayer_RunModeCallbackPtrT fn_change_runmode,
                     int* p_current_memory) {
    return Open_TamberLayerEX(nPort, appl_ID, appl_name, appl_passwd, appl_type, appl_version, cmdline, cmdparams,
                              workdir, bAutoRestart, nStartupTimeout, nShutdownTimeout, nCheckTimeInterval,
                              start_runmode, nAppLiveStatus, fn_change_runmode, p_current_memory, nullptr, nullptr);
}

int Open_TamberLayerCfgEX(int nTamberPort, const struct _CfgApplication* pCfgApp, int nCheckTimeInterval,
                          int start_runmode, int nAppLiveStatus, TamberLayer_RunModeCallbackPtrT fn_change_runmode,
                          int* p_current_memory, const char* cfgservHost, const char* cfgservPort) {
    if (!pCfgApp)
        return -1;
    const CfgApplication& a = *pCfgApp;
    return Open_TamberLayerEX(nTamberPort, a.DBID, a.name, a.password, static_cast<int>(a.type), a.version,
                              a.commandLine, a.commandLineArguments, a.workDirectory, a.autoRestart == CFGTrue ? 1 : 0,
                              static_cast<unsigned>(a.startupTimeout), static_cast<unsigned>(a.shutdownTimeout),
                              nCheckTimeInterval, start_runmode, nAppLiveStatus, fn_change_runmode, p_current_memory,
                              cfgservHost, cfgservPort);
}

int Open_TamberLayerCfg(int nTamberPort, const struct _CfgApplication* pCfgApp, int nCheckTimeInterval,
                        int start_runmode, int nAppLiveStatus, TamberLayer_RunModeCallbackPtrT fn_change_runmode,
                        int* p_current_memory) {
    return Open_TamberLayerCfgEX(nTamberPort, pCfgApp, nCheckTimeInterval, start_runmode, nAppLiveStatus,
                                 fn_change_runmode, p_current_memory, nullptr, nullptr);
}

int Close_TamberLayer(void) {
    int fd;
    uint32_t pid, dbid;
    CONN_HTIMER* timer;
    {
        Lock g(s_ApplLock);
        fd = g_tamber_serv;
        timer = g_TamberReconnectTimer;
        g_TamberReconnectTimer = nullptr;
        ++s_ReconnectGen;
        g_tamber_serv = -1;
        s_RegisteredOn = -1;
        s_Open = false;
        pid = g_appl.nPID;
        dbid = g_appl.nDBID;
    }
    // Closed while disconnected, the client still stops its attempts and its heartbeats.
    if (timer)
        ConnDeleteTimer(&timer);
    bool alive = fd >= 0 && conn_alive(fd) == 1;
    if (alive) {
        MSG_RRequestIamExit(fd, static_cast<int>(pid), dbid);
        WriteOut(fd);
        tamber_conn_close(fd);
    }
    HeartbeatUpdateParameters(pid, 0, 0);
    ThreadTableCleanup();
    return alive ? 0 : -1;
}

int Close_TamberDemon(int socket) {
    if (socket < 0 || conn_alive(socket) != 1)
        return -1;
    // A requester's connection too: a record of it left behind would count
    // the next connection of that number as set up before its open had
    // named it and given it its input handler, and the agent's answer to its
    // registration would find no handler.
    TamberRequesterForget(socket);
    tamber_conn_close(socket);
    return 0;
}

void TamberLayerUnload() {
    {
        Lock g(s_ApplLock);
        s_Open = false;
        g_tamber_serv = -1;
        g_TamberReconnectTimer = nullptr;
        ++s_ReconnectGen;
    }
    TamberHeartbeatShutdown();
    ThreadTableDestroy();
}

// ---- Dispatch ----------------------------------------------------------------------------

int TamberLayer_Dispatch(REvent* event) {
    return Dispatch(event, 0);
}

namespace {

// unreadable: the attribute ids the decoder refused for their type.
int Dispatch(REvent* event, uint64_t unreadable) {
    if (!event)
        return -1;
    const uint64_t refused = RefusedValues(*event, unreadable);
    switch (event->Event) {
    case REventServerConnected: {
        Snapshot s;
        TamberLayer_TamberConnectionStatusChangedCallbackPtrT cb;
        {
            Lock g(s_ApplLock);
            s = TakeSnapshot();
            prev_attempt_status_was_connected = true;
            cb = g_appl.TamberConnectionStatusChangedUserCallback;
        }
        TamberTrace("TamberLayer: Connected to Tamber at host %s, port %d\n", s.host.c_str(), s.port);
        if (cb)
            cb(REventServerConnected);
        return 0;
    }
    case REventServerDisconnected:
        OnDisconnect(event->Server);
        return 0;
    case REventRegistered:
        OnRegistered(event, refused);
        return 0;
    default:
        break;
    }
    bool registered, current;
    {
        Lock g(s_ApplLock);
        current = event->Server == g_tamber_serv && g_tamber_serv >= 0;
        registered = current && s_RegisteredOn == event->Server;
    }
    if (!current)
        return 0; // from a connection that is no longer the agent's
    if (!registered) {
        TamberTrace("TamberLayer: (2) Event from another (not Tamber server)! Closing Connection ..\n");
        Reject(event->Server);
        return 0;
    }
    switch (event->Event) {
    case REventChangeAppRunMode:
        OnRunMode(event, refused);
        break;
    case REventCheckLife:
        TamberTrace("TamberLayer: I am Live ... \n");
        MSG_RRequestIamLive(event->Server, event->nReferenceID, 0);
        break;
    case REventError:
        OnError(event);
        break;
    case REventXResponse:
        OnXResponse(event);
        break;
    case REventSuspendApplication:
        OnCommand(event, Tamber_CMD_SUSPEND);
        break;
    case REventAppCustomCommand:
        OnCommand(event, Tamber_CMD_CUSTOM);
        break;
    case REventInitHeartbeats:
        OnInitHeartbeats(event, refused);
        break;
    case REventHostUnderControl:
    case REventNoControllingVostic:
        OnVostic(event);
        break;
    default:
        TamberTrace("TamberLayer: Unknown event %d received\n", event->Event);
        break;
    }
    return 0;
}

} // namespace

// ---- Reporting and requests ----------------------------------------------------------------

int TamberLayer_AppLiveStatusChanged(int nAppLiveStatus) {
    switch (nAppLiveStatus) {
    case Vostic_APP_STATUS_RUNNING:
    case Vostic_APP_STATUS_SERVICE_UNAVAILABLE:
    case Vostic_APP_STATUS_SUSPENDING:
    case Vostic_APP_STATUS_SUSPENDED:
        break;
    default:
        return 0;
    }
    Snapshot s;
    {
        Lock g(s_ApplLock);
        g_appl.nAppLiveStatus = static_cast<TAppLiveStatus>(nAppLiveStatus);
        s = TakeSnapshot();
    }
    service_synchronize_state(nAppLiveStatus);
    if (s.fd < 0)
        return -1;
    return MSG_RRequestAppLiveStatusChanged(s.fd, s.dbid, static_cast<int>(s.pid), s.type, nAppLiveStatus, s.runMode,
                                            s.name.c_str(), s.cfgHost.c_str(), s.cfgPort.c_str(), 0);
}

void TamberLayer_AutoRestartChanged(int nMode) {
    TamberTrace("TamberLayer_AutoRestartChanged to %d\n", nMode);
    Snapshot s;
    {
        Lock g(s_ApplLock);
        g_appl.bAutoRestart = nMode;
        s = TakeSnapshot();
    }
    if (s.fd >= 0)
        MSG_RRequestChangeCfgInfo(s.fd, static_cast<int>(s.pid), nMode, s.dbid, s.name.c_str(), nullptr, nullptr, 0);
}

void TamberLayer_ConfigServerChanged(const char* hostname, const char* port) {
    if (!hostname || !port)
        return;
    Snapshot s = Current();
    bool sameHost = s.cfgHost == hostname || (!s.cfgHost.empty() && conn_hostcmp(s.cfgHost.c_str(), hostname) == 0);
    if (sameHost && s.cfgPort == port)
        return;
    TamberTrace("TamberLayer_ConfigServerChanged <%s, %s)\n", hostname, port);
    {
        Lock g(s_ApplLock);
        CopyText(g_appl.sCfgservHost, sizeof g_appl.sCfgservHost, hostname);
        CopyText(g_appl.sCfgservPort, sizeof g_appl.sCfgservPort, port);
        s.fd = g_tamber_serv;
    }
    if (s.fd >= 0)
        MSG_RRequestChangeConfservParams(s.fd, hostname, port, 0);
}

void TamberLayer_ChangePort(const char* hostname, int nPort) {
    if (!hostname)
        return;
    Snapshot s = Current();
    if (s.host != hostname && conn_hostcmp(s.host.c_str(), hostname) != 0)
        return;
    TamberTrace("TamberLayer_ChangePort( %d )\n", nPort);
    bool registered;
    int lastPort;
    {
        Lock g(s_ApplLock);
        g_appl.nPort = nPort;
        s.fd = g_tamber_serv;
        registered = s.fd >= 0 && s_RegisteredOn == s.fd;
        lastPort = g_appl.last_connected_port;
    }
    if (s.fd < 0 && nPort >= kNoAgentBelow) {
        // Connecting now, as the other attempts do: from the main loop.
        ArmReconnect(0);
    } else if (s.fd > 0 && registered) {
        TamberTrace("TamberLayer: Changing TamberPort IGNORED... App already connected (socket=%d) to Tamber on "
                    "port=%d.\n",
                    s.fd, lastPort);
    } else {
        TamberTrace("TamberLayer: Connect to Tamber  '%s' IGNORED, because TamberPort=%d.\n", s.host.c_str(), nPort);
        CancelReconnect();
    }
}

void TamberLayer_SendCustom(const void* data, int size, int reference) {
    Snapshot s = Current();
    MSG_RRequestAppCustomInfo(s.fd, static_cast<int>(s.pid), data, size, reference);
}

int TamberLayer_RequestVosticConnectionStatus(void) {
    message_t* msg = msg_create(RequestVosticConnectionStatus);
    if (!msg)
        return -1;
    return sendMessage(TamberLayer_GetSocket(), msg);
}

int TamberLayer_ExecuteOSCommand(const char* workDir, const char* commandLine, const char* cmdParams, int refID) {
    return MSG_RRequestExecuteOSCommand(TamberLayer_GetSocket(), commandLine, cmdParams, workDir, refID);
}

int TamberLayer_RequestProcessInfo(unsigned dbid, int pid, int giveMeThreadInfo) {
    if (dbid == 0 && pid == 0)
        return -1;
    message_t* msg = msg_create(RequestProcessInfo);
    if (!msg)
        return -1;
    if (dbid != 0)
        msg_add_int_attrib(msg, Attr_AppID, static_cast<int>(dbid));
    else
        msg_add_int_attrib(msg, Attr_PID, pid);
    msg_add_int_attrib(msg, Attr_GiveMeThreadsInfo, giveMeThreadInfo);
    return sendMessage(TamberLayer_GetSocket(), msg);
}

void TamberLayer_SetRunMode(int newRunMode) {
    Lock g(s_ApplLock);
    g_appl.nRunMode = static_cast<TAppRunMode>(newRunMode);
}

int TamberLayer_GetRunMode(void) {
    Lock g(s_ApplLock);
    return g_appl.nRunMode;
}

int TamberLayer_GetLiveStatus(void) {
    Lock g(s_ApplLock);
    return g_appl.nAppLiveStatus;
}

int TamberLayer_GetSocket(void) {
    Lock g(s_ApplLock);
    return g_tamber_serv;
}

const char* TamberLayer_GetVersion(void) {
    return kVersion;
}

const char* tamberlib_get_version_info(void) {
    return kVersion;
}

void TamberLayer_SetAppCommandCallback(TamberLayer_AppCommandCallbackPtrT fn) {
    SetCallback(&TAPPInfo::fn_appcommand_callback, fn);
}

void TamberLayer_SetVosticConnectionStatusChangedCallback(TamberLayer_VosticConnectionStatusChangedCallbackPtrT fn) {
    SetCallback(&TAPPInfo::VosticConnectionStatusChangedUserCallback, fn);
}

void TamberLayer_SetTamberConnectionStatusChangedCallback(TamberLayer_TamberConnectionStatusChangedCallbackPtrT fn) {
    SetCallback(&TAPPInfo::TamberConnectionStatusChangedUserCallback, fn);
}

void TamberLayer_SetOSCommandExecutedCallback(TamberLayer_OSCommandExecutedCallbackPtrT fn) {
    SetCallback(&TAPPInfo::OSCommandExecutedUserCallback, fn);
}

void TamberLayer_SetProcessInfoResponseUserCallback(TamberLayer_ProcessInfoResponseUserCallbackT fn) {
    SetCallback(&TAPPInfo::ProcessInfoResponseUserCallback, fn);
}
