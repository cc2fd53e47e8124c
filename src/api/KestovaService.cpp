// Servicing: ksWatch and its periodic work (connection cycle, keep-alive check,
// agent pass, statistics report), the library's pause and the raw-socket
// receive thread.
#include <poll.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "api/Guard.h"
#include "kestova/conn_api.h"
#include "api/IntegrationSeam.h"
#include "api/Kestova.h"
#include "protocol/YORHeader.h"
#include "settings/Clock.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Timer.h"
#include "settings/Utilities.h"
#include "tables/AgentActivity.h"
#include "tables/PortList.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/SocketList.h"
#include "zerrin/SocketReceive.h"
#include "zerrin/TCPIPSocket.h"

namespace {

constexpr ksRQ kNoRq = 0xFFFFFFFF;

// A setting read as a decimal number; a text that is not a number reads as 0.
int64_t settingMs(const char* text) {
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    return (end && *end == '\0') ? v : 0;
}

int64_t timeReconZr() {
    return settingMs(cfg.getTimeReconZR());
}
int64_t socketReceiveTimer() {
    return settingMs(cfg.getSocketReceiveTimer());
}

} // namespace

void Kestova::drainQueue() {
    // Answers dispatched here may be what reply waiters sleep for: they are
    // claimed and woken at once (csThread is held by the caller here).
    if (sktList.processRespMsgs() == 0 || replyWaiters.empty())
        return;
    thread_local std::vector<ReplyWaiter*> claimed;
    wakeWaiters(claimed);
    setClaimed(claimed);
}

ksRET Kestova::watch(ThreadLock& lk, long wait, bool bExternal) {
    // A driver's ksWatch waits: what its requests queued goes out first.
    if (bExternal)
        sktList.flushOutput();
    drainQueue();
    if (!bInitialized) {
        if (bExternal)
            lk.unlock();
        return 1;
    }
    // The pass at the end of every request (wait 0 from inside the library)
    // runs at most once per clock tick: its timers count milliseconds.
    if (!bExternal && wait <= 0) {
        const int64_t now = Clock::monotonicMs();
        if (now == tLastServicePass)
            return 1;
        tLastServicePass = now;
    }
    Timer timer;
    timer.set(wait > 0x7FFFFFFFL ? 0x7FFFFFFF : static_cast<int>(wait));
    const bool logWatch = bExternal && wait > 10 && Utilities::isTrue(cfg.getLogPrintKsWatch());
    if (logWatch)
        log(applicationf, ksNO_PORT, kNoRq, nullptr, "Watch wait time = %d", static_cast<int>(wait));
    ksSktComm(lk);
    while (!timer.isExceeded()) {
        log(debug, ksNO_PORT, kNoRq, nullptr, "Watch wait time = %d, about to sleep", static_cast<int>(wait));
        ksSktComm(lk);
        lk.unlock();
        pause(10);
        lk.lock();
        drainQueue();
    }
    if (bExternal) {
        if (logWatch)
            log(applicationt, ksNO_PORT, kNoRq, nullptr, "Watch rc = %d", 1);
        lk.unlock();
    }
    return 1;
}

int Kestova::ksSktComm(ThreadLock& lk) {
    const char* tag = "ksSktComm()";
    tNow = Clock::monotonicMs();
    writeCommonLibraryLines();
    const int64_t recon = timeReconZr();
    sendPendingDialOutRegistry();
    if (isTimeDiffGreater(tNow, tSktConnCheck, recon) || bNoZerrinLoggedInYet) {
        if (bNoZerrinLoggedInYet)
            log(debug, ksNO_PORT, kNoRq, tag, "Checking for initial connection to a socket");
        else
            log(debug, ksNO_PORT, kNoRq, tag, "Checking for socket connectivity every %d ms",
                static_cast<int>(recon));
        connectAllSockets();
        if (cfg.getConnectionLevel() != 65 && Utilities::isFalse(cfg.getLegacyMode())) {
            log(debug, ksNO_PORT, kNoRq, tag, "Checking agent activity every %d ms", static_cast<int>(recon));
            agentActivity.process();
        } else if (getShutdownState() != 0) {
            // Legacy mode after an exit request: the count of calls left, each
            // period, and state 3 once none is up, as with agent control.
            agentActivity.legacyShutdown();
        }
        stats.display();
        tSktConnCheck = Clock::monotonicMs();
    }
    const int64_t activity = static_cast<int64_t>(getSocketActivityTimer());
    if (activity != 0 && isTimeDiffGreater(tNow, tSktKeepAlive, activity)) {
        log(debug, ksNO_PORT, kNoRq, tag, "Checking socket activity every %d ms", static_cast<int>(activity));
        sktCheck();
        tSktKeepAlive = Clock::monotonicMs();
    }
    if (isTimeDiffGreater(tNow, tSktCfgServer, 5 * recon)) {
        // Only an open in configuration-server mode has a server to restore:
        // before any open (level 0) the check would mark event 4502 as sent
        // while no log can take it.
        if (!bCfgServerConnected && cfg.getConnectionLevel() == 70) {
            log(detail, ksNO_PORT, kNoRq, tag, "Checking Configuration Server connectivity every %d ms",
                static_cast<int>(5 * recon));
            sktCfgServer(lk);
        }
        tSktCfgServer = Clock::monotonicMs();
    }
    return 1;
}

namespace {

// The restore on the connection library's loop thread: the configuration
// client's session is driven by that thread (its connection events, its
// dispatch), so its open and registrations are made there too, never beside
// it from a driver's thread.
void RestoreOnLoop(void*) {
    integrationSeam().reInitialize();
    kestova.endCfgServerRestore();
}

} // namespace

void Kestova::endCfgServerRestore() {
    ThreadLock lk(csThread);
    bCfgServerRestoring = false;
}

// The configuration server is lost: report it once, then the integration's
// connection steps again (they take csThread themselves).
void Kestova::sktCfgServer(ThreadLock& lk) {
    if (bCfgServerConnected || bCfgServerRestoring)
        return;
    integrationSeam().issueClientUnableConnectMsg();
    log(flow, ksNO_PORT, kNoRq, nullptr, "The Configuration Server is unavailable, attempting to restore communications");
    // Every driver thread's ksWatch passes here: without the mark each of
    // them would start a restore of its own (sessions beside sessions, every
    // change dispatched twice). The mark goes once the restore has run.
    bCfgServerRestoring = true;
    if (bMainLoopThreadStarted.load() && conn_add_timer(0, RestoreOnLoop, nullptr) != 0)
        return;
    lk.unlock();
    integrationSeam().reInitialize();
    lk.lock();
    bCfgServerRestoring = false;
}

int Kestova::connectAllSockets() {
    const char* tag = "connectAllSockets()";
    const LogSeverity stateSev = Utilities::isTrue(cfg.getLogPrintLoginReq()) ? flow : debug;
    try {
        log(detail, ksNO_PORT, kNoRq, nullptr, "looking for sockets not logged in to Zerrin");
        int notLoggedIn = 0;
        // Login and connect release csThread while they wait, so the list may
        // change under the walk: each connection is held for its own step and
        // the size is read again every time.
        for (int i = 0; i < sktList.size(); ++i) {
            std::shared_ptr<TCPIPSocket> keep = sktList.getSocketShared(i);
            TCPIPSocket* skt = keep.get();
            if (!skt)
                continue;
            log(debug, ksNO_PORT, kNoRq, tag, "Processing socket %s based on state %s", skt->getSocketName(),
                skt->getStateString());
            auto logNewState = [&] {
                log(debug, ksNO_PORT, kNoRq, tag, "This socket, %s, state is now %s", skt->getSocketName(),
                    skt->getStateString());
            };
            switch (skt->getState()) {
            case DISCONNECTED:
                log(stateSev, ksNO_PORT, kNoRq, nullptr,
                    "This socket, %s, is disconnected, attempt to connect it to Zerrin",
                    skt->getSocketName());
                ++notLoggedIn;
                if (connectThisSocket(skt) == 0 && skt->getState() == DISCONNECTED)
                    skt->setState(CONNECTINPROCESS);
                logNewState();
                break;
            case CONNECTINPROCESS:
                log(stateSev, ksNO_PORT, kNoRq, nullptr,
                    "This socket, %s, has a connect in process, give the connect time to succeed and check "
                    "it's "
                    "state next time.",
                    skt->getSocketName());
                ++notLoggedIn;
                break;
            case CONNECTED:
                log(stateSev, ksNO_PORT, kNoRq, nullptr,
                    "This socket, %s, is connected, attempt to log in to Zerrin", skt->getSocketName());
                ++notLoggedIn;
                if (skt->sLoginToZerrin() && skt->getState() == CONNECTED)
                    skt->setState(LOGININPROCESS);
                logNewState();
                break;
            case LOGININPROCESS:
                ++notLoggedIn;
                if (skt->isTimeToRecycle()) {
                    log(stateSev, ksNO_PORT, kNoRq, nullptr,
                        "This socket, %s, has been waiting for a response to a login request for greater "
                        "than %d "
                        "ms, the login request has not succeeded, close this socket and create another and "
                        "attempt to connect it to Zerrin",
                        skt->getSocketName(), static_cast<int>(cfg.getOriginalTimeout()));
                    if (connectThisSocket(skt) != 0)
                        skt->setState(DISCONNECTED);
                    else if (skt->getState() == LOGININPROCESS)
                        skt->setState(CONNECTINPROCESS);
                    logNewState();
                } else {
                    log(debug, ksNO_PORT, kNoRq, tag,
                        "This socket, %s, has been waiting for a response to a login request for less than "
                        "%d ms, "
                        "give the login request time to succeed and check its state next time",
                        skt->getSocketName(), static_cast<int>(cfg.getOriginalTimeout()));
                }
                break;
            case ANOTHERLOGINREQ:
                log(stateSev, ksNO_PORT, kNoRq, nullptr,
                    "This socket, %s, has already attempted to log in to Zerrin but another login request is "
                    "required and will be attempt now",
                    skt->getSocketName());
                ++notLoggedIn;
                if (skt->sLoginToZerrin() && skt->getState() == ANOTHERLOGINREQ)
                    skt->setState(LOGININPROCESS);
                logNewState();
                break;
            case LOGGEDIN:
                log(debug, ksNO_PORT, kNoRq, tag, "This socket, %s, is logged in to Zerrin",
                    skt->getSocketName());
                break;
            default:
                break;
            }
        }
        if (notLoggedIn == 0)
            log(detail, ksNO_PORT, kNoRq, nullptr, "All sockets logged in to Zerrin");
    } catch (...) {
        log(severe, ksNO_PORT, kNoRq, nullptr, "Exception occurred while attempting to reconnect sockets");
    }
    return 0;
}

int Kestova::connectThisSocket(TCPIPSocket* skt) {
    const char* tag = "connectThisSocket()";
    log(debug, ksNO_PORT, kNoRq, tag, "Closing socket %s", skt->getSocketName());
    skt->sClose();
    if (skt->isPortReleaseRequired()) {
        portList.setPortsUsingThisSocket(skt->getHost(), static_cast<ksPORT>(skt->getPort()));
        log(flow, ksNO_PORT, kNoRq, nullptr, "Removed in progress request ids on ports using socket %s",
            skt->getSocketName());
        skt->setPortsReleased(true);
    }
    log(debug, ksNO_PORT, kNoRq, tag, "Creating socket %s", skt->getSocketName());
    if (!skt->sCreate()) {
        log(flow, ksNO_PORT, kNoRq, nullptr, "Unsuccessfully attempted to create a socket %s",
            skt->getSocketName());
        return 1;
    }
    log(debug, ksNO_PORT, kNoRq, tag, "Connecting socket %s to Zerrin", skt->getSocketName());
    if (!skt->sConnectToZerrin())
        return 1;
    skt->setLoginStartTime();
    log(debug, ksNO_PORT, kNoRq, tag, "Set login start time for socket %s", skt->getSocketName());
    return 0;
}

ULONG Kestova::getSocketActivityTimer() const {
    const int64_t ms = settingMs(cfg.getSocketActivityTimer());
    return ms > 0 ? static_cast<ULONG>(ms) : 0;
}

int Kestova::sktCheck() {
    const char* tag = "Kestova::sktCheck()";
    int idle = 0;
    try {
        log(debug, ksNO_PORT, kNoRq, tag, "KeepAlive check started with socket activity timer = %d ms",
            static_cast<int>(getSocketActivityTimer()));
        for (int i = 0; i < sktList.size(); ++i) {
            std::shared_ptr<TCPIPSocket> keep = sktList.getSocketShared(i);
            TCPIPSocket* skt = keep.get();
            if (!skt)
                continue;
            int rating = skt->isActive();
            if (rating == 0) {
                skt->setSentKeepAlive(false);
                skt->setNeedsKeepAlive(false);
                continue;
            }
            ++idle;
            skt->setNeedsKeepAlive(true);
            if (rating == 2 && skt->isKeepAliveSent()) {
                // The keep-alive sent at the first rating went unanswered.
                skt->setState(DISCONNECTED);
                continue;
            }
            if (skt->isKeepAliveSent())
                continue;
            if (rating == 1)
                log(debug, ksNO_PORT, kNoRq, tag,
                    "Socket, %s, appears to be inactive but not long enough to reconnect, sending a "
                    "KeepAlive to "
                    "Zerrin",
                    skt->getSocketName());
            else
                log(debug, ksNO_PORT, kNoRq, tag,
                    "Socket, %s, appears to be inactive long enough to reconnect but first check, sending a "
                    "KeepAlive to Zerrin",
                    skt->getSocketName());
            // Marked outstanding by sendKeepAlive, and only when it was written.
            sendKeepAlive(static_cast<SOCKET_PORT>(skt->getPort()), skt->getHost(), true);
        }
    } catch (...) {
        log(severe, ksNO_PORT, kNoRq, nullptr,
            "Exception occurred while attempting to check for socket inactivity");
    }
    return idle;
}

bool Kestova::sendKeepAlive(SOCKET_PORT serverPort, const char* host, bool request) {
    const char* tag = "Kestova::sendKeepAlive()";
    return guarded(
        OnException{"Exception occurred in Kestova sendKeepAlive", nullptr, serverPort}, false, [&] {
            const unsigned char* header =
                request ? YORHeader::requestYorHeaderData : YORHeader::responseYorHeaderData;
            // sendMsgToZerrin gives true also when nothing was written (no need,
            // a failed write): only a written frame is logged, counted and, for a
            // request, marked outstanding.
            bool written = false;
            sendMsgToZerrin(serverPort, reinterpret_cast<const char*>(header), YORHeader::kLength, true, host,
                            false, &written);
            if (!written)
                return false;
            log(debug, serverPort, kNoRq, tag, request ? "KeepAlive Request." : "KeepAlive Response.");
            if (request) {
                stats.setKeepAliveReqSentToZR();
                if (TCPIPSocket* skt = sktList.getSocketForThisPortHost(serverPort, host, false))
                    skt->setSentKeepAlive(true);
            } else {
                stats.setKeepAliveRespSentToZR();
            }
            return true;
        });
}

// --- the library's pause and the receive thread ---

void Kestova::pause(int ms) {
    if (ms <= 0)
        return;
    // Nothing this call wrote waits in the log while it pauses.
    logr.flushBatch();
    if (cfg.usingCommonLibNow() && bMainLoopThreadStarted) {
        ksSleeper(ms);
        return;
    }
    // A plain timed wait; it ends early only when the library is being unloaded.
    std::unique_lock<std::mutex> g(csSleep);
    cvStop.wait_for(g, std::chrono::milliseconds(ms), [this] { return bStopping; });
}

void Kestova::waitForAnswer(ThreadLock& lk, int64_t ms) {
    logr.flushBatch();
    if (cfg.usingCommonLibNow()) {
        sktList.waitForMessage(lk, static_cast<int>(ms));
        return;
    }
    ++iAnswerWaiters;
    cvAnswer.wait_for(lk, std::chrono::milliseconds(ms));
    --iAnswerWaiters;
}

void Kestova::wakeClaimedUnlocked(ThreadLock& lk) {
    // The lines this thread holds (those of the answers it dispatched) go out
    // first: a woken thread's lines follow them, and none waits in this
    // thread's batch while it sleeps next.
    logr.flushBatch();
    thread_local std::vector<ReplyWaiter*> claimed;
    wakeWaiters(claimed);
    if (claimed.empty())
        return;
    // The others' words are set with the lock free, so that they find it
    // free when they wake.
    lk.unlock();
    setClaimed(claimed);
    relockSpinning(lk);
}

void Kestova::waitForReply(ThreadLock& lk, ReplyWaiter& w, int64_t ms) {
    logr.flushBatch();
    if (cfg.usingCommonLibNow() && !bQueueWatched) {
        // The library road's answers are queued by the connection library's
        // thread and dispatched by the waiters: one of them watches the
        // queue, dispatches what comes in and wakes the others whose answers
        // are in; the others sleep on their words.
        bQueueWatched = true;
        // Answers another thread dispatched meanwhile.
        wakeClaimedUnlocked(lk);
        sktList.waitForMessage(lk, static_cast<int>(ms));
        bQueueWatched = false;
        sktList.processRespMsgs();
        wakeClaimedUnlocked(lk);
        return;
    }
    // No thread is reading the sockets now: what has come in is read and
    // dispatched here, and the waiter sleeps only when its answer is not
    // among it (the receive thread reads what comes later).
    if (!cfg.usingCommonLibNow() && !sktList.isReading()) {
        sktReceive.sktReceive(true);
        wakeClaimedUnlocked(lk);
        if (replyArrived(w))
            return;
    }
    // A lone waiter waits on the sockets itself: its answer wakes it from the
    // socket, not through the receive thread after that thread's own
    // wake-up (a hand-off that cost more than the rest of the round).
    if (!cfg.usingCommonLibNow() && watchSockets(lk, w, ms))
        return;
    w.claimed = false;
    w.word.arm();
    replyWaiters.push_back(&w);
    lk.unlock();
    w.word.waitFor(ms);
    relockSpinning(lk);
    if (!w.claimed) {
        // Not claimed: taken out here, so no pass sees a waiter that left.
        replyWaiters.erase(std::find(replyWaiters.begin(), replyWaiters.end(), &w));
    } else if (!w.word.isSet()) {
        // Claimed by a pass that has not set the word yet: it does so as soon
        // as it lets csThread go, which this thread must allow for.
        lk.unlock();
        w.word.waitFor(-1);
        lk.lock();
    }
}

bool Kestova::watchSockets(ThreadLock& lk, ReplyWaiter& w, int64_t ms) {
    // Only a waiter alone: with others asleep on their words, the receive
    // thread reads for all of them (a watcher would be woken for each of
    // their answers). Not while another thread reads: what it reads is in
    // the socket until it is done, and would end each wait at once.
    if (socketWatcher || !replyWaiters.empty() || sktList.isReading())
        return false;
    readableFds(watchFds);
    const int wake = sktList.watcherWakeFd();
    if (watchFds.empty() || wake < 0)
        return false;
    sktList.watcherAwake();
    watchFds.push_back(pollfd{wake, POLLIN, 0});
    socketWatcher = &w;
    sktList.setWatched(true);
    lk.unlock();
    ::poll(watchFds.data(), static_cast<nfds_t>(watchFds.size()), static_cast<int>(ms));
    relockSpinning(lk);
    socketWatcher = nullptr;
    sktList.setWatched(false);
    // Waiters that went to sleep meanwhile are the receive thread's again:
    // it is woken from its short wait at once.
    if (!replyWaiters.empty())
        sktList.wakeReader();
    if (!replyArrived(w) && !sktList.isReading()) {
        sktReceive.sktReceive(true);
        wakeClaimedUnlocked(lk);
    }
    return true;
}

void Kestova::endReplyWait(ThreadLock& lk) {
    // On the library road a waiter that stops waiting leaves the queue to
    // another: the first still waiting is woken to watch it.
    if (!cfg.usingCommonLibNow() || bQueueWatched || replyWaiters.empty())
        return;
    ReplyWaiter* next = replyWaiters.front();
    replyWaiters.erase(replyWaiters.begin());
    next->claimed = true;
    lk.unlock();
    next->word.set();
    relockSpinning(lk);
}

bool Kestova::replyArrived(const ReplyWaiter& w) {
    if (!rqIDList.isInProgress(w.rq))
        return true;
    if (!w.isRoute)
        return false;
    Port* p = portList.getPort(w.port);
    return p && p->isTreatmentReceived();
}

void Kestova::wakeWaiters(std::vector<ReplyWaiter*>& out) {
    if (iAnswerWaiters > 0)
        cvAnswer.notify_all();
    // The watcher alone clears socketWatcher (and its descriptors are its
    // own until it does); a second wake is not written.
    if (socketWatcher && replyArrived(*socketWatcher))
        sktList.wakeWatcher();
    auto keep = replyWaiters.begin();
    for (ReplyWaiter* w : replyWaiters) {
        if (replyArrived(*w)) {
            w->claimed = true;
            out.push_back(w);
        } else {
            *keep++ = w;
        }
    }
    replyWaiters.erase(keep, replyWaiters.end());
}

void Kestova::setClaimed(std::vector<ReplyWaiter*>& claimed) {
    // A waiter claimed does not leave before its word is set, so each is
    // still there.
    for (ReplyWaiter* w : claimed)
        w->word.set();
    claimed.clear();
}

bool Kestova::isStopping() {
    std::lock_guard<std::mutex> g(csSleep);
    return bStopping;
}

void Kestova::readableFds(std::vector<pollfd>& fds) {
    // Only connections the receive pass reads (login sent or logged in); the
    // descriptors are taken under csThread, and one closed or reused while
    // the lock is free only ends the wait early.
    fds.clear();
    for (int i = 0; i < sktList.size(); ++i) {
        TCPIPSocket* s = sktList.getSocket(i);
        if (s && s->getState() > CONNECTED && s->getSocketHandle() >= 0)
            fds.push_back(pollfd{s->getSocketHandle(), POLLIN, 0});
    }
}

void Kestova::waitForInput(ThreadLock& lk, int ms) {
    // While a reply waiter watches the sockets, this thread leaves them to
    // it and looks again within a millisecond (an input nobody waits for
    // then waits at most that long; the watcher reads all that comes).
    const bool yield = sktList.isWatched();
    if (yield) {
        pollFds.clear();
        ms = 1;
    } else {
        readableFds(pollFds);
    }
    const bool wait = pollFds.empty() && !yield;
    if (!wait) {
        // Queued frames are written within a millisecond, by the next pass;
        // frames queued during a longer wait end it.
        if (sktList.hasOutput() && ms > 1)
            ms = 1;
        pollFds.push_back(pollfd{sktList.outputWakeFd(), POLLIN, 0});
        sktList.setReaderWaiting(ms > 1);
    }
    lk.unlock();
    // The waiters the last pass claimed are woken now that the lock is free.
    setClaimed(recvClaimed);
    if (wait)
        pause(ms);
    else
        ::poll(pollFds.data(), static_cast<nfds_t>(pollFds.size()), ms);
    // Input has come in, mostly answers to requests a driver thread is still
    // sending: the lock is usually free again within microseconds.
    relockSpinning(lk);
    if (!wait)
        sktList.readerAwake(pollFds.back().revents & POLLIN);
}


void Kestova::runReceiveThread() {
    const char* tag = "ksSktReceive()";
    TCPIPSocket::setReadsReleaseLock(true);
    TCPIPSocket::setWritesReleaseLock(true);
    ThreadLock lk(csThread);
    log(debug, ksNO_PORT, kNoRq, tag, "Receive thread started");
    for (;;) {
        {
            std::lock_guard<std::mutex> g(csSleep);
            if (bStopping || !bReceive)
                break;
        }
        log(detail, ksNO_PORT, kNoRq, tag,
            "Receive thread is starting to poll for messages from all sockets");
        {
            // The lines of one pass go out in one write, before the waiters
            // whose answers it dispatched are woken.
            LogBatchScope batch;
            try {
                sktReceive.sktReceive(false);
            } catch (...) {
                log(severe, ksNO_PORT, kNoRq, tag, "Exception occurred while processing a %s message",
                    "ksSktReceive");
            }
        }
        wakeWaiters(recvClaimed);
        int step = static_cast<int>(socketReceiveTimer());
        log(detail, ksNO_PORT, kNoRq, tag, "Receive thread is about to sleep for %d ms", step);
        // A receive timer of 0 would spin the thread: at least 1 ms.
        waitForInput(lk, step > 0 ? step : 1);
    }
}

void Kestova::stopThreads() {
    {
        std::lock_guard<std::mutex> g(csSleep);
        bStopping = true;
    }
    cvStop.notify_all();
    stopConnMainLoop();
    if (bReceiveThreadStarted) {
        // Its wait on the sockets ends at once (the connection list still
        // exists while the thread does).
        sktList.wakeReader();
        pthread_join(receiveThread, nullptr);
        bReceiveThreadStarted = false;
    }
}
