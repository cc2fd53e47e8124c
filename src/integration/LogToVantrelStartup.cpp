// Start-up of configuration-server mode (the steps in order, with their fatal
// stops as one table) and its re-initialisation after the configuration
// server was lost.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "api/Kestova.h"
#include "cfg/pack/cfg_aes_crypter.h"
#include "integration/LogToVantrel.h"
#include "kestova/conn.h"
#include "kestova/conn_api.h"
#include "settings/Configuration.h"
#include "settings/FatalStop.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"

namespace {

// The stop table: the line of "Kestova_exit.log" (a printf format over the
// configuration-server host, port and application where it has them),
// whether standard output keeps its line end, and the log line's severity
// (always without the line end).
struct StopRow {
    LogToVantrel::StartupStop which;
    const char* line;
    bool stdoutLineEnd;
    LogSeverity severity;
};

const StopRow kStopRows[] = {
    {LogToVantrel::StartupStop::ConnStartup, "Couldn't iniitalize the common library, exiting...\n", true, severe},
    {LogToVantrel::StartupStop::Logging,
     "Couldn't initialize logging with host=%s, port=%s, application=%s, exiting\n", false, flow},
    {LogToVantrel::StartupStop::Application, "The application name = %s could not be found by Xaq\n", false,
     severe},
    {LogToVantrel::StartupStop::Tamber, "Could not determine the host and port of Tamber, exiting\n", false, severe},
    {LogToVantrel::StartupStop::TamberConnection, "Couldn't open a connection to Tamber, exiting\n", false, severe},
    {LogToVantrel::StartupStop::Registration,
     "Couldn't register with Config Server to receive configuration changes, exiting\n", false, severe},
};

const char* orNull(const char* text) {
    return text ? text : "NULL";
}

int threadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

} // namespace

void LogToVantrel::stopProcess(const char* line, bool stdoutLineEnd, LogSeverity sev) {
    // No thread may be left blocked on the library lock while the process ends.
    csThread.unlock();
    fatalStopAs(line, stdoutLineEnd, sev);
}

void LogToVantrel::startupStop(StartupStop which) {
    const StopRow* row = &kStopRows[0];
    for (const StopRow& r : kStopRows)
        if (r.which == which)
            row = &r;
    char line[4001];
    switch (which) {
    case StartupStop::Logging:
        snprintf(line, sizeof line, row->line, orNull(cs_host.c_str()), orNull(cs_port.c_str()),
                 orNull(app_name.c_str()));
        break;
    case StartupStop::Application:
        snprintf(line, sizeof line, row->line, orNull(app_name.c_str()));
        break;
    default:
        snprintf(line, sizeof line, "%s", row->line);
        break;
    }
    stopProcess(line, row->stdoutLineEnd, row->severity);
}

void LogToVantrel::setConnStartup(bool bReinitialize) {
    if (bReinitialize || isCommonLibStarted)
        return;
    const char* tag = "LogToVantrel::setConnStartup()";
    logLine(debug, tag, "About to issue conn_startup_ex from thread id %d", threadId());
    kestova.routeCommonLibraryPrints();
    // The poll-based provider: the select-based one cannot watch descriptors
    // past 1,024.
    if (conn_startup_ex(0, nullptr, CP_POLL, 1) != 0)
        startupStop(StartupStop::ConnStartup);
    isCommonLibStarted = true;
    logLine(flow, nullptr, "conn_startup_ex successfully completed");
}

void LogToVantrel::setDefaultLogging(bool bReinitialize) {
    if (bReinitialize)
        return;
    const char* host = orNull(cs_host.c_str());
    const char* port = orNull(cs_port.c_str());
    const char* app = orNull(app_name.c_str());
    logLine(flow, nullptr, "Initializing logging with host=%s, port=%s, application=%s, IVR=%s", host, port, app,
            orNull(ivr_name.c_str()));
    // A start-up tried again after the configuration server could not be
    // reached opens the log anew: the earlier server goes first, so that no
    // second one keeps writing beside it.
    if (ptrLogServer) {
        logClose(ptrLogServer);
        ptrLogServer = nullptr;
    }
    if (openInitialLogging() != 0)
        startupStop(StartupStop::Logging);
    printf("initialized logging with host=%s, port=%s, application=%s\n", host, port, app);
    fflush(stdout);
    logLine(flow, nullptr, "Opened initial logging with host=%s, port=%s, application=%s", host, port, app);
}

void LogToVantrel::setConfiguration(bool bReinitialize) {
    if (bReinitialize)
        return;
    const char* tag = "LogToVantrel::updateConfiguration()";
    logLine(debug, tag, "Reading driver application data");
    if (!getThisApplication(app_name.c_str()))
        startupStop(StartupStop::Application);
    logLine(debug, tag, "Completed reading driver application data host=%s, port=%s, application=%s",
            orNull(cs_host.c_str()), orNull(cs_port.c_str()), orNull(app_name.c_str()));
}

void LogToVantrel::setIVRPortInfo(bool bReinitialize) {
    if (bReinitialize)
        return;
    getThisObject();
    logLine(debug, "LogToVantrel::setIVRPortInfo()", "Read the ivr object %s", orNull(ivr_name.c_str()));
}

void LogToVantrel::setTamberData(bool bReinitialize) {
    if (bReinitialize)
        return;
    logLine(debug, "LogToVantrel::setTamberData(()", "Obtaining Tamber information");
    if (!getTamberInformation())
        startupStop(StartupStop::Tamber);
    logLine(flow, nullptr, "Obtained Tamber info host=%s, port=%s, application=%s", orNull(cs_host.c_str()),
            orNull(cs_port.c_str()), orNull(app_name.c_str()));
}

void LogToVantrel::setLogging(bool bReinitialize) {
    if (bReinitialize)
        return;
    configureLogging();
    logLine(flow, nullptr, "Configured logging host=%s, port=%s, application=%s", orNull(cs_host.c_str()),
            orNull(cs_port.c_str()), orNull(app_name.c_str()));
}

void LogToVantrel::openConnectionToTamber(bool bReinitialize) {
    if (bReinitialize)
        return;
    logLine(debug, "LogToVantrel::openConnectionToTamber()", "Opening a connection to Tamber");
    if (!connectToTamber())
        startupStop(StartupStop::TamberConnection);
    logLine(flow, nullptr, "Opened a connection to Tamber host=%s, port=%s, application=%s", orNull(cs_host.c_str()),
            orNull(cs_port.c_str()), orNull(app_name.c_str()));
    logLine(flow, nullptr, "Messages will now be logged in file with name %s", orNull(cfg.getAll()));
    logLine(flow, nullptr, "%s", cfg.display());
    logr.resetPrefix();
    log(5060);
}

bool LogToVantrel::registerForNotifications(bool bReinitialize) {
    logLine(flow, nullptr, "Registering with Cfg Server for notifications with socket id %d", socketId);
    bool failed = false;
    CfgErrorCode code = 0;
    if (ConfRegisterObjectType(socketId, CFGApplication, 0, &code) < 0) {
        logLine(flow, nullptr,
                "Registration with Configuration Server to receive dynamic changes to application data failed "
                "with error code %d",
                static_cast<int>(code));
        failed = true;
    } else {
        logLine(flow, nullptr, "Registered with Configuration Server to receive dynamic changes to application data");
    }
    code = 0;
    if (ConfRegisterObjectType(socketId, CFGIVRPort, 0, &code) < 0)
        failed = true;
    else
        logLine(flow, nullptr, "Registered with Configuration Server to receive dynamic changes to port data");
    code = 0;
    if (ConfRegisterObjectType(socketId, CFGIVR, 0, &code) < 0)
        failed = true;
    else
        logLine(flow, nullptr, "Registered with Configuration Server to receive dynamic changes to ivr data");
    if (!failed) {
        registeredSocketId = socketId;
        return true;
    }
    if (bReinitialize)
        return false;
    startupStop(StartupStop::Registration);
}

void LogToVantrel::setAsynchMode() {
    logLine(debug, "LogToVantrel::setAsynchMode()", "Setting configuration library to asynch mode.");
    if (ConfSetCallMode(socketId, CFGAsync) != -1) {
        bInAsynchMode = true;
        logLine(flow, nullptr, "ConfSetCallMode to Async succeeded.");
    } else {
        logLine(flow, nullptr, "ConfSetCallMode to Async failed.");
    }
}

void LogToVantrel::setDispatchFunction() {
    logLine(flow, nullptr, "Configuring a dispatch function to receive notifications. socketId= %d ", socketId);
    if (ConfSetDispatchFunction(socketId, cfg_dispatch) == -1)
        logLine(flow, nullptr, "ConfSetDispatchFunction failed.");
}

void LogToVantrel::startCommonLibMainLoop(bool bReinitialize) {
    if (bReinitialize)
        return;
    const char* tag = "LogToVantrel::startCommonLibMainLoop()";
    logLine(debug, tag, "About to issue conn_main_loop from this thread id %d", threadId());
    int rc = conn_set_input_handler(socketId, ConfDispatch);
    logLine(debug, tag, "conn_set_input_handler returned %d.", rc);
    if (kestova.isConnMainLoopStarted())
        return;
    logLine(flow, nullptr, "conn_main_loop thread being called");
    conn_set_global_param(2, 10);
    // csThread is held by this thread; the engine's start releases it around
    // the thread's creation through a lock that adopts it.
    ThreadLock lk(csThread, std::adopt_lock);
    kestova.startConnMainLoopThread(lk);
    lk.release();
    logLine(debug, tag, "conn_main_loop thread was called");
}

bool LogToVantrel::initialize(const char* host, const char* port, const char* portTr, const char* buHost,
                              const char* buPort, const char* appName, const char* ivrName, bool bReinitialize) {
    ThreadLock lk(csThread);
    setParameters(host, port, portTr, buHost, buPort, appName, ivrName, bReinitialize);
    setConnStartup(bReinitialize);
    setDefaultLogging(bReinitialize);
    if (bReinitialize) {
        bInAsynchMode = true;
        ConfSetAsyncConnection();
        switchCfgServers();
    }
    if (!connectToConfigServer()) {
        // A registration refused for want of the password cipher's key: the
        // stop says so, not that the server could not be reached.
        const char* why =
            errorCode == CFGObjectPackingError ? cfg_aes_crypter::instance().missing_key_reason() : nullptr;
        if (why && !Utilities::isTrue(cfg.getReturnFalseOnNoConfigServerConnectionOnly())) {
            char line[2200];
            snprintf(
                line, sizeof line,
                "Could not register with config server with host = %.500s, port = %.20s, app name = %.500s: "
                "%.300s, exiting...\n",
                orNull(cs_host.c_str()), orNull(cs_port.c_str()), orNull(app_name.c_str()), why);
            stopProcess(line, true, severe);
        }
        kestova.setCfgServerUnreachable(true);
        return false;
    }
    setConfiguration(bReinitialize);
    setIVRPortInfo(bReinitialize);
    setTamberData(bReinitialize);
    setLogging(bReinitialize);
    openConnectionToTamber(bReinitialize);
    // A re-opened connection registers for changes once it is registered
    // itself (the ClientRegistered or EndHistoryLog event): asked here as
    // well, every type would be registered twice on each reconnection.
    if (!bReinitialize)
        registerForNotifications(bReinitialize);
    setAsynchMode();
    setDispatchFunction();
    startCommonLibMainLoop(bReinitialize);
    // Time for the new main-loop thread to start. A re-initialisation starts
    // none and runs on that thread itself, which must not stop for it.
    if (!bReinitialize) {
        lk.unlock();
        if (Utilities::isTrue(cfg.getUsingCommonLib()))
            ksSleeper(100);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lk.lock();
    }
    setLoggerToVantrel(bReinitialize);
    if (kestova.isCfgServerConnected())
        logLine(flow, nullptr, "%s", cfg.display());
    bStartupDone = true;
    return true;
}

bool LogToVantrel::reInitialize() {
    // Whatever the Log option "all" names: a deployment that logs to the
    // message server or the console only still gets its changes.
    if (!bStartupDone)
        return false;
    // initialize keeps its own copies: these members are overwritten on the way.
    const std::string host = orNull(cs_host.c_str()), port = orNull(cs_port.c_str());
    return initialize(host.c_str(), port.c_str(), cs_port_tr.c_str(), cs_host_bu.c_str(), cs_port_bu.c_str(),
                      app_name.c_str(), ivr_name.c_str(), true);
}
