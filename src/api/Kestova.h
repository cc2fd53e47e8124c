// The one library object behind the exported ks interface: start-up and
// connection state, the request pattern, the servicing of the connections and
// the threads the library starts.
#ifndef KESTOVA_API_KESTOVA_H
#define KESTOVA_API_KESTOVA_H

#include <poll.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestova/kestova_types.h"
#include "settings/Locks.h"
#include "settings/LogSeverity.h"
#include "settings/WaitWord.h"

class OvmRequestMessage;
class TCPIPSocket;

// Held for the whole call by the blocking reply functions, before csThread.
extern LibraryMutex csAPI;
// Guards only the pause's event; nothing else is taken while it is held.
extern std::mutex csSleep;


class Kestova {
public:
    Kestova();
    virtual ~Kestova();
    Kestova(const Kestova&) = delete;
    Kestova& operator=(const Kestova&) = delete;

    // --- Interface methods that do not send requests ---
    // Each takes csThread itself unless it receives the caller's lock.
    CPSTR prnError(long code, bool bAPI);
    long getLastError(ksERR_TYPE type);
    long getLastPortError(ksPORT port, ksERR_TYPE type);
    // Called with csThread held by lk; releases it before returning.
    ksRET localPrn(ThreadLock& lk, ksRQ rq, ksPORT port, const char* text);
    ksRET localPrnSelector(ThreadLock& lk, const char* selector, ksRQ rq, ksPORT port, const char* text);
    char* getParmValue(const char* key, int convert, bool bAPI);
    BOOL setVersionNumber(CPSTR version);
    BOOL setTimeout(ULONG ms);
    ULONG getTimeout();
    BOOL setLogHeader(CPSTR header);
    int getCallStatus(ksPORT port);
    ksRET getProcessingState();
    BOOL connectionClose() { return 1; }
    BOOL deInitiate() { return 1; }

    // --- Start-up and connection opening ---
    BOOL initiate(CPSTR ivrName, bool bSDK);
    BOOL connectionOpen(CPSTR host, SOCKET_PORT port, ULONG ms);
    // Configuration-server mode (level 70): refused when the integration is
    // not in the build.
    BOOL connectionOpen(CPSTR host, SOCKET_PORT port, CPSTR appName, ULONG ms);
    BOOL connectionOpen80(CPSTR host, SOCKET_PORT port, SOCKET_PORT transportPort, CPSTR backupHost,
                          SOCKET_PORT backupPort, CPSTR appName, ULONG ms);
    char* getPrimary();
    char* getBackup();

    // --- Servicing ---
    // Called with csThread held; with bExternal true it releases it before
    // returning. Pauses release it around each step.
    ksRET watch(ThreadLock& lk, long wait, bool bExternal);

    // --- Requests ---
    ksRQ noteCallStart(ksRQ rq, ksPORT port, CPSTR callId, CPSTR dnis, CPSTR ani, CPSTR cdtTag);
    ksRQ noteCallEnd(ksRQ rq, ksPORT port, bool bDisplay, const char* apiName);
    // A call whose end cannot be sent is released and counted out all the same.
    void endCallLocally(ksPORT port);
    // Waits up to the reply time-out for one request's answer. csAPI is held
    // by the caller and released here.
    ksRET getReply(std::unique_lock<LibraryMutex>& apiLock, ksRQ rq, PSTR buffer, int length);

    // --- Call-data and call-control requests (KestovaCallData.cpp) ---
    // Each takes csThread itself.
    ksRQ getCallInfo(ksRQ rq, ksPORT port, ksCI_TYPE type);
    ksRQ uDataAddKD(ksRQ rq, ksPORT port, CPSTR key, CPSTR value);
    ksRQ uDataAddList(ksRQ rq, ksPORT port, CPSTR list);
    ksRQ uDataGetKD(ksRQ rq, ksPORT port, CPSTR key);
    ksRQ uDataGetList(ksRQ rq, ksPORT port, CPSTR keyList);
    ksRQ uDataGetAll(ksRQ rq, ksPORT port);
    ksRQ uDataDelKD(ksRQ rq, ksPORT port, CPSTR key);
    ksRQ uDataDelAll(ksRQ rq, ksPORT port);
    ksRQ callInit(ksRQ rq, ksPORT port, CPSTR destDN);
    ksRQ callConference(ksRQ rq, ksPORT port, CPSTR destDN);
    ksRQ callTransferKVList(ksRQ rq, ksPORT port, CPSTR destDN, CPSTR data, bool bKVList);
    ksRQ callConsultInit(ksRQ rq, ksPORT port, CPSTR destDN);
    ksRQ callConsultComplete(ksRQ rq, ksPORT port);
    ksRQ callConsultConference(ksRQ rq, ksPORT port);
    ksRQ callConsultTransfer(ksRQ rq, ksPORT port);
    ksRQ cDT_Init(ksRQ rq, ksPORT port, CPSTR dn, CPSTR targetSwitch, CPSTR type, CPSTR tag);
    ksRQ cDT_Cancel(ksRQ rq, ksPORT port);
    ksRQ statPeek(ksRQ rq, ksPORT port, CPSTR statName);
    ksRQ toLog(ksRQ rq, ksPORT port, CPSTR service, CPSTR message);
    ksRQ version(ksRQ rq, ksPORT port, CPSTR service);
    ksRQ statGet() { return 0; }

    // --- Replies, server requests and routing (KestovaRouting.cpp) ---
    // csAPI is held by the caller and released here.
    ksRET getReplyAny(std::unique_lock<LibraryMutex>& apiLock, ksRQ* rq, PSTR buffer, int length);
    ksRQ getRequest(std::unique_lock<LibraryMutex>& apiLock, ksPORT port, PSTR buffer, int length);
    ksRET sendReply(ksRQ rq, BOOL bResult, CPSTR reply);
    ksRQ route(ksRQ rq, ksPORT port, CPSTR routePoint, const char* apiName);
    // Takes csThread itself; from a RouteResponse handler the caller released it.
    ksRQ routeAbort(ksRQ rq, ksPORT port, bool isApi);
    ksRQ routeDone() { return 0; }
    // Called with csThread held (the Cancel handler's dispatch).
    void cancelCompleted(ksPORT port);
    bool treatStatus(ksPORT port, ksRQ rq);
    bool isRequestPrereqsValidRoute(ksPORT port, bool bStarting);

    // --- Outbound dial-out and agent requests (KestovaOutbound.cpp) ---
    ksRQ getDialOutData();
    ksRQ dialOutDataInit(ksRQ rq, ksPORT port, ksRQ dialOutRq);
    ksRET callEstablished(ksPORT port);
    ksRET dialOutError(ksPORT port, ksDIALOUTERR reason);
    ksRET failure(ksPORT port, ksFAILURE reason);
    // Called with csThread held (the servicing pass); they take no lock.
    ksRQ agentLogin(const char* port, const char* queue, const char* agentId, const char* password);
    ksRQ agentLogout(const char* port, const char* queue);
    ksRQ agentReady(const char* port, const char* queue, const char* workMode);
    ksRQ agentNotReady(const char* port, const char* queue, const char* workMode);
    ksRQ agentQuery(const char* port);
    // Registers the DNs of dial_out_dns for outbound offers; csThread held.
    void dialOutRegistry(ksPORT port);
    // A login succeeded: the registration goes out on the next servicing pass,
    // once the connection counts as logged in.
    void noteLoginForDialOut();
    void sendPendingDialOutRegistry();

    // --- State kept for the lower folders ---
    void setConnectionOpened(bool opened) { bConnectionOpened = opened; }
    bool isConnectionOpen() const { return bConnectionOpened; }
    void setProtocol() { bProtocolSet = true; }
    bool isProtocolSet() const { return bProtocolSet; }
    void setLoginCallid(const char* callid);
    const char* getLoginCallid() const { return bLoginCallidSet ? pLoginCallid.c_str() : nullptr; }
    bool isLoginCallidSet() const { return bLoginCallidSet; }
    void setCfgServerUnreachable(bool b) { bCfgServerUnreachable = b; }
    bool isCfgServerUnreachable() const { return bCfgServerUnreachable; }
    // Kept by the configuration-server integration under csThread.
    void setCfgServerConnected(bool b) { bCfgServerConnected = b; }
    bool isCfgServerConnected() const { return bCfgServerConnected; }
    // Starts the main-loop thread of the connection library once (the library
    // is started by the caller). Called with csThread held by lk.
    bool startConnMainLoopThread(ThreadLock& lk);
    // Once the library's own log is a file, the common libraries' diagnostic
    // lines go into it instead of standard error (before their start-up).
    void routeCommonLibraryPrints();
    void logCommonLibraryLine(const char* line);
    // Writes the lines that wait (the servicing pass and the library's stop).
    void writeCommonLibraryLines();
    // Outbound offers may be taken once a registration was answered; once
    // true it stays true.
    void setOutBoundCallFlag(bool registered) { bOutBoundRegistered = bOutBoundRegistered || registered; }
    bool isOutBoundRegistered() const { return bOutBoundRegistered; }
    void setErrorToApp(const char* text);
    void setBitXaq(const char* selector);
    ULONG getBitXaq() const { return lBitXaq; }
    // socket_activity_timer in ms, the one reading of it (a text that is not a
    // number reads as 0, which turns the keep-alive checks off).
    ULONG getSocketActivityTimer() const;
    void setConfig();
    bool isInitialized() const { return bInitialized != 0; }
    bool isContinueRecv() const { return bReceive != 0; }
    // The configuration-server restore handed to the loop thread has run.
    void endCfgServerRestore();
    bool isConnMainLoopStarted() const { return bConnMainLoopStarted; }
    void ConnMainLoopStarted() { bConnMainLoopStarted = true; }
    // True when the keep-alive frame was written (then counted and, for a
    // request, marked outstanding on its connection).
    bool sendKeepAlive(SOCKET_PORT serverPort, const char* host, bool request);
    int32_t getShutdownState() const { return ksKestovaShutdown; }
    void setShutdownState(int32_t state) { ksKestovaShutdown = state; }

    // The send of every frame: picks the connection, checks the length,
    // writes it (and the hot-standby copy). Called with csThread held.
    bool sendMsgToZerrin(ksPORT port, const char* message, int length, bool bHeartBeat, const char* host,
                         bool bAgent);
    // The same; *pWritten tells whether the frame left on any connection (a
    // request recorded as answered when built fails when it did not).
    // A request's frame (queueFor its id) may be queued behind others on a
    // busy connection: *pWritten then tells it was accepted, and a write that
    // fails later answers the request with -5.
    bool sendMsgToZerrin(ksPORT port, const char* message, int length, bool bHeartBeat, const char* host,
                         bool bAgent, bool* pWritten, ksRQ queueFor = 0);
    // A built request sent to the Zerrin: true only when the frame left on a
    // connection. Called with csThread held.
    bool sendWritten(ksPORT port, const OvmRequestMessage& msg, bool bAgent = false);

    // Stops and joins the receive thread (before the globals it uses go).
    void stopThreads();
    // Body of the raw-socket receive thread.
    void runReceiveThread();

    // The library's pause of ms milliseconds; the caller does not hold csThread.
    void pause(int ms);
    // The receive thread's pause: at most ms, over early when a logged-in
    // connection has input. Called with csThread held; releases it meanwhile.
    void waitForInput(ThreadLock& lk, int ms);
    // Waits up to ms for an answer to arrive by either road, with csThread
    // released meanwhile.
    void waitForAnswer(ThreadLock& lk, int64_t ms);
    // A ksGetReply waiting for one request. On the raw road it first reads
    // and dispatches what has come in itself, unless another thread is
    // reading; on the library road the first waiter watches the received
    // queue and dispatches it. Otherwise it sleeps on its own word until a
    // thread that sees its request answered or gone (or, for a route, a
    // treatment arrived) claims it and sets the word (the rule is in
    // settings/Locks.h).
    struct ReplyWaiter {
        ksRQ rq = 0;
        ksPORT port = 0;
        bool isRoute = false;
        bool claimed = false; // under csThread
        WaitWord word;
    };
    // Waits up to ms for w's request, with csThread released meanwhile.
    void waitForReply(ThreadLock& lk, ReplyWaiter& w, int64_t ms);
    // After a ksGetReply's last waitForReply: hands the watch of the library
    // road's queue on to a waiter still waiting.
    void endReplyWait(ThreadLock& lk);
    // The main-loop thread's body: the connection library's loop, entered
    // again after an exception, until shutdown.
    void runConnMainLoop();
    bool isStopping();

    // One own log line, formatted with a bounded call under csLogger.
    void log(LogSeverity severity, ksPORT port, ksRQ rq, const char* tag, const char* fmt, ...)
        __attribute__((format(printf, 6, 7)));
    void vlog(LogSeverity severity, ksPORT port, ksRQ rq, const char* tag, const char* fmt, va_list args);

    // Not-initialised exits: print the notice, record -3.
    ksRQ kestovaNotInitQ();
    BOOL kestovaNotInitB();
    ksRET kestovaNotInitT();

    // Refusal exits of the request pattern; each releases lk.
    ksRQ parmError(ThreadLock& lk, const char* api, const char* parm, ksPORT port);
    ksRET parmErrorRET(ThreadLock& lk, const char* api, const char* parm, ksPORT port);
    char* parmErrorPtr(ThreadLock& lk, const char* api, const char* parm, ksPORT port);
    BOOL parmErrorBool(ThreadLock& lk, const char* api, const char* parm, ksPORT port);
    ksRET parmErrorcsAPI(ThreadLock& lk, std::unique_lock<LibraryMutex>& apiLock, const char* api,
                         const char* parm, ksPORT port);
    ksRQ connectionUnavailable(ThreadLock& lk, const char* api, ksPORT port);
    // Its lines and last error alone, for callers whose lock is released by
    // their caller.
    void noConnection(const char* api, ksPORT port);

    bool isRequestPrereqsValid(ksPORT port, int check);
    void respondToSendFailure(ksRQ rq);
    ksRET displayRCToApp(ThreadLock& lk, const char* api, ksPORT port);

private:
    bool connectionOpen(ThreadLock& lk, ULONG ms, bool bFirstTimeCalled);
    bool isRetryValid(bool bFirstTimeCalled);
    bool completeConnectionOpenProcessing(ThreadLock& lk, bool bFirstTimeCalled);
    bool initializeSocketReceive(ThreadLock& lk);
    bool initializeConnMainLoop(ThreadLock& lk);
    void stopConnMainLoop();
    bool waitForLoginResponse(ThreadLock& lk);
    void logCompileStat();
    void logThreadFail(ThreadLock& lk, const char* threadName);

    int ksSktComm(ThreadLock& lk);
    void sktCfgServer(ThreadLock& lk);
    int connectAllSockets();
    int connectThisSocket(TCPIPSocket* skt);
    int sktCheck();
    void drainQueue();
    bool writeFrame(TCPIPSocket* skt, const char* message, int length, bool bHeartBeat, bool bPartner,
                    ksRQ queueFor);

    ksRET expiredReply(ThreadLock& lk, std::unique_lock<LibraryMutex>& apiLock, const char* rqText);
    // An answer recorded when its request was built (NewCall, EndCall,
    // LogMsg) stands only once the request's frame is written: while the
    // frame is queued, or being written by another thread, its write may
    // still fail it with -5. Returns once the frame is written or failed
    // (csThread may be let go meanwhile), or after kSettleFrameMs.
    void settleFrame(ThreadLock& lk, ksRQ rq);
    static constexpr int64_t kSettleFrameMs = 10000;

    // Members in the order the object describes them.
    bool bLoginCallidSet = false;
    std::string pLoginCallid;
    ksPORT ksPortRouteAbort = 0;
    bool isRouteAbortRequired = false;
    ULONG iLPCnt = 0;
    // vlog's line, under csLogger; it keeps its size, so that most lines are
    // formatted once.
    std::string logbuf;
    static constexpr size_t kLogBufStart = 1024;
    char szHostPort[100] = {};
    bool bCfgServerUnreachable = false;
    bool bNotYetStarted = true;
    bool bConnMainLoopStarted = false;
    bool bOutBoundRegistered = false;
    ULONG lBitXaq = 0;
    bool bProtocolSet = false;
    std::string pErrorToApp;
    bool bErrorToAppSet = false;
    bool bConnectionOpened = false;
    std::string pLastError;
    // The common libraries' lines waiting to be written (under their own
    // lock, a leaf), and whether their print hook is the library's.
    std::mutex csCommonPrint;
    std::deque<std::string> commonPrintQueue;
    std::atomic<bool> bCommonPrintsWaiting{false};
    static constexpr size_t kMaxCommonPrintQueue = 1000;
    bool bCommonPrintsRouted = false;
    // The texts ksGetParmValue handed out, one copy of each (valid until
    // unload); under csThread.
    std::unordered_set<std::string> sParmTexts;
    BOOL bReceive = 0;
    BOOL bInitialized = 0;
    BOOL bDeinitiate = 0;
    BOOL bConnectionClose = 0;

    // File-level state of the engine, kept on the one object.
    int32_t ksKestovaShutdown = 0;
    int32_t ksKestovaShutdownLast = 0;
    // Servicing clocks, monotonic milliseconds.
    int64_t tNow = 0;
    int64_t tSktConnCheck = 0;
    int64_t tSktKeepAlive = 0;
    int64_t tSktCfgServer = 0;
    int64_t tLastServicePass = -1;
    bool bNoZerrinLoggedInYet = true;
    bool bCfgServerConnected = false;
    // A thread is restoring the configuration-server connection (with
    // csThread released): no other thread starts another meanwhile.
    bool bCfgServerRestoring = false;

    // The receive thread; stopThreads ends and joins it.
    pthread_t receiveThread{};
    bool bReceiveThreadStarted = false;
    pthread_t mainLoopThread{};
    std::atomic<bool> bMainLoopThreadStarted{false};
    std::vector<pollfd> pollFds; // the receive thread's alone
    std::condition_variable cvStop;
    bool bStopping = false;
    // Signalled (with csThread held) after each receive pass while anyone
    // waits on it, so that waiters look at once instead of at the end of
    // their wait step.
    std::condition_variable_any cvAnswer;
    int iAnswerWaiters = 0;
    // ksGetReply waiters on the raw road not yet claimed by a pass; under
    // csThread.
    std::vector<ReplyWaiter*> replyWaiters;
    // The waiters the receive thread claimed in its last pass, set once it
    // lets csThread go; the receive thread's alone.
    std::vector<ReplyWaiter*> recvClaimed;
    // A reply waiter watches the library road's queue (at most one at a
    // time; the others sleep on their words); under csThread.
    bool bQueueWatched = false;
    // The reply waiter that waits on the raw road's sockets itself (at most
    // one at a time; the others sleep on their words), or null; under
    // csThread. A pass of another thread that dispatches its answer wakes it
    // through the socket list's watcher wake.
    ReplyWaiter* socketWatcher = nullptr;
    std::vector<pollfd> watchFds; // the watcher's alone
    // The raw connections a receive pass reads, to wait on (csThread held).
    static void readableFds(std::vector<pollfd>& fds);
    // Waits up to ms on the raw road's sockets for w's answer, then reads
    // and dispatches what came; false when there is nothing to wait on.
    bool watchSockets(ThreadLock& lk, ReplyWaiter& w, int64_t ms);
    // After a receive pass, csThread held: wakes the waiters of ksGetReplyAny
    // and ksWatch, and claims into out the reply waiters whose answers are in.
    void wakeWaiters(std::vector<ReplyWaiter*>& out);
    // Sets the words of the claimed waiters, csThread not held, and empties
    // the list.
    static void setClaimed(std::vector<ReplyWaiter*>& claimed);
    // Writes the log lines this thread holds, then claims the reply waiters
    // whose answers are in and sets their words with csThread (held by lk)
    // let go for the while.
    void wakeClaimedUnlocked(ThreadLock& lk);
    // The answer a waiter waits for is in (or its route's treatment).
    static bool replyArrived(const ReplyWaiter& w);
};

// The current local time as "%02d/%02d/%02d %02d:%02d:%02d.%03d " in a
// process-wide buffer that the next call overwrites.
char* getTime();
const char* getTimeReconZrDefault();
// Largest frame that may be sent, header included.
int getMaximumXMLMessageLength();
// True when (now - start) is at least ms; both are monotonic milliseconds.
bool isTimeDiffGreater(int64_t now, int64_t start, int64_t ms);
// The library's pause, ended early by nothing but its own time-out in direct mode.
void ksSleeper(int ms);
void ksSleep_timer_callback(void* arg);
void ksLogLoop(void*);

// Hooks the common service start-up code expects of an application.
struct TGStartupInfo;
int g_run_app(int argc, char** argv, TGStartupInfo* pStartupInfo);
int g_shutdown_app();
int g_print_version();

extern Kestova kestova;

#endif
