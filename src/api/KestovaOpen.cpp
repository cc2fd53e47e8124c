// Start-up and connection opening: ksInitiate, the direct-mode open with its
// login wait and fatal start-up stops, the configuration-server opens,
// and the hot-standby endpoint queries.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/Guard.h"
#include "api/IntegrationSeam.h"
#include "api/Kestova.h"
#include "kestova/kestova.h"
#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/FatalStop.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"
#include "settings/Versions.h"
#include "tables/CallidList.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"

namespace {

constexpr ksRQ kNoRq = 0xFFFFFFFF;

// Build stamp of each source module of this folder, for the start-up line.
const char* const kCompileStamps[] = {
    "KestovaOpen.cpp " __DATE__ " " __TIME__,
};

// createThread is given the address of this free function; it takes no state from its argument and
// works on the global kestova object instead.
void receiveThreadBody(void*) {
    kestova.runReceiveThread();
}

} // namespace

// Sets the engine up once per process. A second call changes nothing in the tables or the log
// set-up: it returns 0 with last error -9. csThread is held from the first line to the last, so an
// open that comes in on another thread waits and then sees either no set-up or a complete one.
BOOL Kestova::initiate(CPSTR ivrName, bool bSDK) {
    ThreadLock lk(csThread);
    lastError.setLastError(0);
    if (bInitialized) {
        log(debug, ksNO_PORT, kNoRq, "Kestova::initiate()", "Kestova is already initialized");
        lastError.setLastError(-9);
        return 0;
    }
    // The log is not open yet: these go to the exit file and standard output.
    if (!ivrName)
        fatalStop("The IVR Name is a null pointer, exiting...\n");
    // Tested after the null check, since this line reads the first character.
    if (!*ivrName)
        fatalStop("The IVR Name is a null string, exiting...\n");
    // From here a failed allocation ends the process through the fatal stop
    // (exit code -1) rather than unwinding into a catch-all.
    installOutOfMemoryStop();
    // An exception from any step in this block ends in the fatal stop, so the process does not go
    // on with half of its tables built.
    try {
        util.setConfig();
        cfg.init();
        cfg.setIVRName(ivrName);
        logr.setConfig(true);
        rqIDList.init();
        callidList.init();
        portList.init();
        sktList.init();
        // The first log line of the start-up; it has to come after logr.setConfig above.
        log(debug, ksNO_PORT, kNoRq, "Kestova::initiate()", "Processing initiate within thread id = %d",
            static_cast<int>(syscall(SYS_gettid)));
        cfg.setSDK(bSDK);
        if (Utilities::isTrue(cfg.getLogPrintName()))
            log(applicationf, ksNO_PORT, kNoRq, nullptr, "%s IVR=%s", "Initiate", ivrName);
        else
            log(applicationf, ksNO_PORT, kNoRq, nullptr, "%s", "Initiate");
        setConfig();
        // The opens test this flag before anything else, so it is raised only after the
        // configuration, the log and the lists have been set up.
        bInitialized = 1;
        // completeConnectionOpenProcessing reads this flag when the integration fails to start, to
        // tell an unreachable server from other failures.
        bCfgServerUnreachable = false;
        cfg.displayKnownKeyTable();
    } catch (...) {
        fatalStop("Exception occurred while initiating the Kestova, exiting...\n");
    }
    // One monotonic reading serves all three marks, so the intervals measured from them begin
    // together and a change of the wall clock does not shift them.
    tNow = Clock::monotonicMs();
    tSktKeepAlive = tNow;
    tSktCfgServer = tNow;
    log(applicationt, ksNO_PORT, kNoRq, nullptr, "%s rc=%s Kestova Version %s", "Initiate", "TRUE",
        kKestovaVersion);
    logCompileStat();
    return 1;
}

// Joins the stamps into a single debug line, each followed by a space. The stamps are fixed when
// this source is compiled, so a change in another module does not alter them.
void Kestova::logCompileStat() {
    std::string line = "Module compile date and time : ";
    for (const char* stamp : kCompileStamps) {
        line += stamp;
        line += ' ';
    }
    log(debug, ksNO_PORT, kNoRq, "logCompileStat()", "%s", line.c_str());
}

// Direct-mode open. The first call records the host and port, picks the road and creates the
// sockets; a later call goes straight to the shared open with firstTime false. A missing host ends
// the process, while a call before initiate only returns through kestovaNotInitB.
BOOL Kestova::connectionOpen(CPSTR host, SOCKET_PORT port, ULONG ms) {
    ThreadLock lk(csThread);
    if (!bInitialized) {
        lk.unlock();
        return kestovaNotInitB();
    }
    if (!host || !*host) {
        log(flow, ksNO_PORT, kNoRq, nullptr, "%s",
            "The Zerrin host name is either null or of zero length, exiting...\n");
        fatalStop("The Zerrin host name is either null or of zero length, exiting...\n");
    }
    bool firstTime = true;
    try {
        log(applicationf, ksNO_PORT, kNoRq, nullptr, "%s Zerrin host=%s, port=%d, time out=%d",
            "ConnectionOpen", host, static_cast<int>(port), static_cast<int>(ms));
        // The level records the mode chosen by the first open: 65 for direct, 70 for configuration
        // server. Another value here means that no open has chosen yet.
        int level = cfg.getConnectionLevel();
        // The mode cannot be switched within a process. The refusal returns 0 and leaves the last
        // error as it was.
        if (level == 70) {
            log(flow, ksNO_PORT, kNoRq, nullptr,
                "Already using Vantrel 7.0 configuration, cannot switch to 6.5 configuration");
            return 0;
        }
        if (level == 65) {
            // A repeated call: only the wait runs again; host and port are not used.
            firstTime = false;
        } else {
            cfg.setZerrinPort(port);
            cfg.setZerrinPrimaryHost(host);
            cfg.setConnectionLevel(65);
            log(debug, ksNO_PORT, kNoRq, "Kestova::connectionOpen()", "Connection Level set to 6.5");
            // TLS is carried by the connection library alone, so `tls` 1 takes
            // that road; so does `using_common_lib` true in "kestova.ini".
            const bool commonLib = zerrin::tlsRequested() || cfg.isUsingCommonLibFromIni();
            // Decided at the first direct open only. completeConnectionOpenProcessing later tests
            // the text form set on the next line: "false" leads to the socket receive thread,
            // "true" to the connection library's main loop.
            cfg.setDirectModeCommonLib(commonLib);
            cfg.setUsingCommonLib(commonLib ? "true" : "false");
            if (commonLib)
                log(debug, ksNO_PORT, kNoRq, "Kestova::connectionOpen()",
                    "Use common libraries in this mode, tls = %s", zerrin::tlsText().c_str());
            else
                log(debug, ksNO_PORT, kNoRq, "Kestova::connectionOpen()",
                    "Don't use common libraries in this mode");
            sktList.create(cfg.getIVRName(), port, host, nullptr);
            if (sktList.getSocketCount() == 0) {
                log(severe, ksNO_PORT, kNoRq, nullptr, "There are no Zerrins configured, exiting..");
                fatalStop("There are no Zerrins configured, exiting..\n");
            }
            sktList.display();
        }
    } catch (...) {
        log(severe, port, kNoRq, nullptr, "%s",
            "Exception occurred while opening a connection to the Zerrin, exiting...\n");
        fatalStop("Exception occurred while opening a connection to the Zerrin, exiting...\n");
    }
    // The shared open takes over lk still locked, so no other caller gets in between the choice of
    // the mode and the start of the threads.
    return connectionOpen(lk, ms, firstTime) ? 1 : 0;
}

// A build without the configuration-server integration refuses that mode:
// nothing changes, so the driver can still open in direct mode.
static BOOL refuseConfigServerOpen(Kestova& k, CPSTR host, SOCKET_PORT port, CPSTR appName, ULONG ms) {
    // The caller's own lock ended with its initialization check, so csThread is taken afresh here.
    ThreadLock lk(csThread);
    // The host and application name have not been checked on this path, and a null pointer must
    // not reach %s, hence the "(null)" texts.
    k.log(applicationf, ksNO_PORT, kNoRq, nullptr,
          "%s config server host=%s, port=%d, app name=%s, time out=%d", "ConnectionOpen",
          host ? host : "(null)", static_cast<int>(port), appName ? appName : "(null)", static_cast<int>(ms));
    if (cfg.getConnectionLevel() == 65) {
        k.log(flow, ksNO_PORT, kNoRq, nullptr,
              "Already using Vantrel 6.5 configuration, cannot switch to 7.0 configuration");
        return 0;
    }
    k.log(flow, ksNO_PORT, kNoRq, nullptr,
          "Configuration-server mode is not available in this build, the connection open is refused");
    // Only the refusal for want of the integration sets -1; the level 65 refusal above returns
    // before this.
    lastError.setLastError(-1);
    k.log(applicationt, ksNO_PORT, kNoRq, nullptr, "%s rc=%s", "ConnectionOpen", "FALSE");
    return 0;
}

// Configuration-server open. The initialization check has a lock scope of its own, so that
// csThread is free again when the refusal path takes it. With the integration present, a null or
// empty host or application name ends the process; without it, the same call is merely refused
// with 0.
BOOL Kestova::connectionOpen(CPSTR host, SOCKET_PORT port, CPSTR appName, ULONG ms) {
    {
        ThreadLock lk(csThread);
        if (!bInitialized) {
            lk.unlock();
            return kestovaNotInitB();
        }
    }
    if (!integrationSeam().isAvailable())
        return guarded(processing("ConnectionOpen"), 0,
                       [&] { return refuseConfigServerOpen(*this, host, port, appName, ms); });
    ThreadLock lk(csThread);
    if (!host || !*host) {
        fatalStopAs("The Cfg Server host name is either a null pointer or of zero length, exiting...\n", true, flow);
    }
    if (!appName || !*appName) {
        fatalStopAs("The application name is either a null pointer or of zero length, exiting...\n", true, flow);
    }
    bool firstTime = true;
    try {
        log(applicationf, ksNO_PORT, kNoRq, nullptr, "%s config server host=%s, port=%d, app name=%s, time out=%d",
            "ConnectionOpen", host, static_cast<int>(port), appName, static_cast<int>(ms));
        const int level = cfg.getConnectionLevel();
        if (level == 65) {
            log(flow, ksNO_PORT, kNoRq, nullptr,
                "Already using Vantrel 6.5 configuration, cannot switch to 7.0 configuration");
            return 0;
        }
        // Every call stores them, so a repeated call replaces them.
        cfg.setCfgMgrHost(host);
        cfg.setCfgMgrPort(port);
        cfg.setAppName(appName);
        // At level 70 an earlier call has already chosen this mode, so the shared open treats this
        // one as a retry.
        if (level == 70) {
            firstTime = false;
        } else {
            cfg.setConnectionLevel(70);
            log(debug, ksNO_PORT, kNoRq, "Kestova::connectionOpen()", "Connection Level set to 7., debug0");
        }
    } catch (...) {
        log(severe, port, kNoRq, nullptr, "%s",
            "Exception occurred while opening a connection to the Zerrin, exiting...\n");
        fatalStop("Exception occurred while opening a connection to the Zerrin, exiting...\n");
    }
    return connectionOpen(lk, ms, firstTime) ? 1 : 0;
}

// Stores the backup and transport endpoints, then lets the plain configuration-server open do the
// rest. They must be in cfg first, because that open reads them back when it starts the
// integration.
BOOL Kestova::connectionOpen80(CPSTR host, SOCKET_PORT port, SOCKET_PORT transportPort, CPSTR backupHost,
                               SOCKET_PORT backupPort, CPSTR appName, ULONG ms) {
    if (integrationSeam().isAvailable()) {
        ThreadLock lk(csThread);
        // Nothing is stored where the open below will turn the call down anyway: before initiate,
        // or once direct mode is in use.
        if (bInitialized && cfg.getConnectionLevel() != 65) {
            // The backup host and port go together: a backup port without a host is ignored, and
            // values from an earlier call stay in place.
            if (backupHost && *backupHost) {
                cfg.setCfgMgrBUHost(backupHost);
                cfg.setCfgMgrBUPort(backupPort);
            }
            // Port 0 means that none was given and keeps the earlier setting.
            if (transportPort != 0)
                cfg.setCfgMgrTransportPort(transportPort);
        }
    }
    // The block above has released csThread by now; this open takes it itself.
    return connectionOpen(host, port, appName, ms);
}

// Shared last part of both opens: check the timeout, refuse a needless retry, start what is not
// yet running, then wait for the login. lk is locked on entry and locked again on return, though
// the later steps release it for a time.
bool Kestova::connectionOpen(ThreadLock& lk, ULONG ms, bool bFirstTimeCalled) {
    // The signed view refuses 0 and also values above 2147483647: 4294967295 reads as -1. The
    // level is already set by now, so the next call counts as a repeat, but bNotYetStarted is
    // untouched and that call still does the full start.
    if (static_cast<int32_t>(ms) < 1) {
        log(severe, ksNO_PORT, kNoRq, nullptr, "timeout value=%d is invalid, not accepted",
            static_cast<int>(ms));
        lastError.setLastError(-7);
        return false;
    }
    // Comes before the timeouts are stored, so a refused retry leaves them unchanged.
    if (!isRetryValid(bFirstTimeCalled))
        return false;
    log(detail, ksNO_PORT, kNoRq, nullptr, "Complete common connection open processing");
    // waitForLoginResponse reads its limit back from this setting.
    cfg.setReplyTimeout(ms);
    cfg.setOriginalTimeout(ms);
    if (!completeConnectionOpenProcessing(lk, bFirstTimeCalled))
        return false;
    return waitForLoginResponse(lk);
}

// A first call passes in any case, and a repeat passes as long as no connection is open. Once one
// is open the repeat is refused, so the caller gets 0 although the connection is up; the log line
// tells the two cases apart.
bool Kestova::isRetryValid(bool bFirstTimeCalled) {
    if (bFirstTimeCalled || !bConnectionOpened)
        return true;
    if (TCPIPSocket* skt = sktList.getAnyLoggedInSocket())
        log(flow, ksNO_PORT, kNoRq, nullptr,
            "The socket connection has already successfully been opened with socket %s",
            skt->getSocketName());
    else
        log(flow, ksNO_PORT, kNoRq, nullptr, "The socket connection has already successfully been opened ");
    return false;
}

// Starts the receiving side and, in configuration-server mode, the integration. bNotYetStarted,
// not the count of calls, decides whether the full start runs, so a repeat after an early failure
// goes through all of it.
bool Kestova::completeConnectionOpenProcessing(ThreadLock& lk, bool bFirstTimeCalled) {
    if (!bFirstTimeCalled && !bNotYetStarted) {
        // Nothing is started twice, but a receive thread that could not be
        // created is tried again: without it no login answer is ever read.
        if (Utilities::isFalse(cfg.getUsingCommonLib()) && !bReceive)
            initializeSocketReceive(lk);
        return true;
    }
    const bool cfgServerMode = cfg.getConnectionLevel() == 70;
    // The result of the thread start is not passed on. After a failure bReceive is back at 0,
    // which lets a repeated open try again.
    if (Utilities::isFalse(cfg.getUsingCommonLib())) {
        if (!bReceive)
            initializeSocketReceive(lk);
    } else if (!cfgServerMode && !isConnMainLoopStarted()) {
        // In direct mode the first open on the library road starts the main
        // loop; in configuration-server mode the integration does.
        initializeConnMainLoop(lk);
    }
    // The 2^40 ms taken off below come to about 34 years, far beyond any interval the connection
    // check could be waiting for.
    tNow = Clock::monotonicMs();
    // Far enough back that the next servicing pass runs the connection cycle.
    tSktConnCheck = tNow - (int64_t{1} << 40);
    tSktKeepAlive = tNow;
    tSktCfgServer = tNow;
    if (cfgServerMode) {
        // The integration keeps its own copies of the endpoints and takes
        // csThread itself.
        const std::string host = cfg.getCfgMgrHost() ? cfg.getCfgMgrHost() : "";
        // The texts are copied while csThread is still held, because the cfg pointers may not be
        // relied on once it is released.
        const std::string port = cfg.getCfgMgrPort() ? cfg.getCfgMgrPort() : "";
        // For the optional endpoints the pointer is kept beside the copy: after the unlock it is
        // only compared with null, so that an unset value reaches the integration as a null
        // pointer and not as an empty text.
        const char* portTr = cfg.getCfgMgrTransportPort();
        const std::string transport = portTr ? portTr : "";
        const char* buHost = cfg.getCfgMgrBUHost();
        const std::string backupHost = buHost ? buHost : "";
        const char* buPort = cfg.getCfgMgrBUPort();
        const std::string backupPort = buPort ? buPort : "";
        const std::string appName = cfg.getAppName() ? cfg.getAppName() : "";
        const std::string ivrName = cfg.getIVRName() ? cfg.getIVRName() : "";
        lk.unlock();
        const bool started = integrationSeam().initialize(
            host.c_str(), port.c_str(), portTr ? transport.c_str() : nullptr, buHost ? backupHost.c_str() : nullptr,
            buPort ? backupPort.c_str() : nullptr, appName.c_str(), ivrName.c_str());
        lk.lock();
        // A failed start for another reason does not stop here; the socket count below decides
        // then.
        if (!started && bCfgServerUnreachable) {
            // With this option on, the open fails but the process lives. bNotYetStarted is not
            // cleared on this way out, so a repeated open tries the server again.
            if (Utilities::isTrue(cfg.getReturnFalseOnNoConfigServerConnectionOnly())) {
                // The driver learns why its open gave 0.
                lastError.setLastError(ksERR_NO_CONFIG_SERVER);
                return false;
            }
            // The precisions in the format bound the line: 500 + 20 + 500 characters plus about
            // 100 of fixed text, well within 2200.
            char line[2200];
            snprintf(line, sizeof line,
                     "Could not connect to config server with host = %.500s, port = %.20s, app name = %.500s, app "
                     "type = %d, exiting...\n",
                     host.c_str(), port.c_str(), appName.c_str(), 101);
            // The stop logs the line at severe itself.
            fatalStop(line);
        }
    }
    // Direct mode created its sockets before this call; in configuration-server mode they are
    // counted only after the integration has had its turn. Only a list that is not empty marks the
    // start as done.
    if (sktList.getSocketCount() > 0) {
        bNotYetStarted = false;
        return true;
    }
    log(severe, ksNO_PORT, kNoRq, nullptr, "There are no Zerrins configured, exiting...");
    fatalStop("There are no Zerrins configured, exiting...\n");
}

// Called with lk locked and returns with it locked, whether or not the thread was created. In
// between the lock is open, so the shared state may have changed when this returns.
bool Kestova::initializeSocketReceive(ThreadLock& lk) {
    // Raised before the lock is released, so that another open arriving meanwhile does not create
    // a second thread.
    bReceive = 1;
    lk.unlock();
    bool started = false;
    {
        // Cleared before the thread exists, so that it does not start under a stop flag left from
        // earlier. The flag is guarded by csSleep, not by csThread.
        std::lock_guard<std::mutex> g(csSleep);
        bStopping = false;
    }
    started = util.createThread(&receiveThreadBody);
    if (!started) {
        // logThreadFail locks and unlocks lk itself, so it must be called with lk released; the
        // lock is then taken again for the caller.
        logThreadFail(lk, "ksSktReceive");
        lk.lock();
        bReceive = 0;
        return false;
    }
    lk.lock();
    receiveThread = util.getThreadHandle();
    // Unlike bReceive, which is up during the attempt too, this flag is set only once a thread
    // exists and its handle is stored.
    bReceiveThreadStarted = true;
    // On 64-bit Linux the casts keep only the low 32 bits of the handle, so the number may be
    // negative and serves for reading the log only.
    log(flow, ksNO_PORT, kNoRq, nullptr, "Created socket receive thread, handle = %d",
        static_cast<int>(static_cast<unsigned long>(receiveThread)));
    return true;
}

// Expects lk released and leaves it released. On the first branch csLogger is taken inside
// csThread; code that needs both must keep that order.
void Kestova::logThreadFail(ThreadLock& lk, const char* threadName) {
    lk.lock();
    if (logr.isLogToVantrel()) {
        std::lock_guard<std::mutex> g(csLogger);
        logr.log(trace, 20100, threadName);
    } else {
        log(trace, ksNO_PORT, kNoRq, nullptr, "%s thread creation failed", threadName);
    }
    lk.unlock();
}

// Polls until a login has set bConnectionOpened or the time is up. With a timeout of 250 ms the
// rounds begin at about 0, 100 and 200 ms, and the wait ends near 300 ms, since the limit is
// tested only between rounds.
bool Kestova::waitForLoginResponse(ThreadLock& lk) {
    const int64_t start = Clock::monotonicMs();
    // Wall-clock seconds appear in the log line only; the limit itself is measured on the
    // monotonic clock.
    const int64_t startWall = Clock::wallMs() / 1000;
    const int64_t timeout = cfg.getReplyTimeout();
    int64_t now = start;
    while (!bConnectionOpened && now - start < timeout) {
        log(debug, ksNO_PORT, kNoRq, "bool Kestova::waitForLoginResponse()",
            "Waiting for Login Response for %d ms, now time = %d, check time = %d", static_cast<int>(timeout),
            static_cast<int>(Clock::wallMs() / 1000), static_cast<int>(startWall));
        watch(lk, 100, false);
        // The lock is open during the pause so that other threads can take csThread and bring the
        // login forward.
        lk.unlock();
        pause(100);
        lk.lock();
        now = Clock::monotonicMs();
    }
    // The flag is tested again after the loop, so a login that arrives during the last pause still
    // counts as a success.
    if (bConnectionOpened) {
        bNoZerrinLoggedInYet = false;
        log(applicationt, ksNO_PORT, kNoRq, nullptr, "%s rc=%s", "ConnectionOpen", "TRUE");
        return true;
    }
    // No Zerrin server took the login: the open's 0 says so through the last error.
    lastError.setLastError(-5);
    log(applicationt, ksNO_PORT, kNoRq, nullptr, "%s rc=%s", "ConnectionOpen", "FALSE");
    return false;
}

// --- hot-standby endpoints ---

static char* hostPortOf(TCPIPSocket* skt, char* out, size_t size) {
    // The callers hand over the result of their list lookup unchecked; a null socket becomes a
    // null answer.
    if (!skt)
        return nullptr;
    // A text longer than the buffer is cut, and still ends with a null character.
    snprintf(out, size, "%s:%d", skt->getHost(), static_cast<int>(skt->getPort()));
    return out;
}

// The returned text lies in szHostPort, which getBackup fills as well: after a call to each, both
// pointers show the backup's "host:port". A caller that needs the text for longer must copy it,
// and must not free it. Null means that hot standby is off or that there is no such socket.
char* Kestova::getPrimary() {
    ThreadLock lk(csThread);
    return guarded(processing("ksGetPrimary"), static_cast<char*>(nullptr), [&]() -> char* {
        if (Utilities::isFalse(cfg.getZerrinModeHA()))
            return nullptr;
        return hostPortOf(sktList.getPrimaryHASocket(), szHostPort, sizeof szHostPort);
    });
}

// Works as getPrimary does and overwrites the same buffer. csThread covers only the filling of it,
// not the caller's later reading.
char* Kestova::getBackup() {
    ThreadLock lk(csThread);
    return guarded(processing("ksGetBackup"), static_cast<char*>(nullptr), [&]() -> char* {
        if (Utilities::isFalse(cfg.getZerrinModeHA()))
            return nullptr;
        return hostPortOf(sktList.getBackupHASocket(), szHostPort, sizeof szHostPort);
    });
}
