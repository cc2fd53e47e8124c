// The send path of one Zerrin connection: the frame written at once or in the
// steps that wait for the peer, the readiness checks, and the log of sent frames.
#include "zerrin/TCPIPSocket.h"

#include "conn/ConnWriteFlush.h"
#include "kestova/conn_api.h"
#include "protocol/ProtocolLog.h"
#include "settings/Locks.h"
#include "tables/RqIDList.h"
#include "tables/Statistics.h"
#include "zerrin/LibraryRoad.h"
#include "zerrin/SocketIo.h"
#include "zerrin/SocketList.h"
#include "zerrin/ZerrinEnv.h"
#include "zerrin/ZerrinSeams.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

using zerrin::log;
using zerrin::io::addrWord;
using zerrin::io::threadId;

namespace {

constexpr int kSecondWaitMs = 1000;
// A frame whose peer stops draining is given up after this long without progress.
constexpr int kSendStallMs = 5000;

int pollOne(int fd, short events, int timeoutMs, short& revents) {
    pollfd p{fd, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR && timeoutMs == 0);
    revents = p.revents;
    return rc;
}

// Exceptional conditions: an error, an invalid descriptor, or a hang-up that
// leaves nothing to read (a hang-up with data is left to the read to find).
bool isExceptional(short revents, bool forRead) {
    if (revents & (POLLERR | POLLNVAL))
        return true;
    if (revents & POLLHUP)
        return !forRead || !(revents & POLLIN);
    return false;
}

} // namespace

// ----------------------------------------------------------- send, readiness
//
// Requests' frames on the raw road are coalesced: a frame given while the
// connection is idle (nothing queued, no write within loneUs) is written at
// once, inside its request's call, as every frame was before; a frame given
// in a burst is appended to outBuf and goes out with the others in one send
// when the caller next waits (ksGetReply, ksGetReplyAny, ksWatch), on each
// pass of the receive thread, once kFlushBytes are queued, and otherwise
// within a millisecond (the receive thread is woken for it). Every other
// frame (sSend) writes what is queued before itself, so frames leave in the
// order they were given. A queued frame that is never written - its write
// failed, the connection closed - answers its request with -5, which the
// caller gets from ksGetReply or ksGetReplyAny. Only while no debug or detail
// line is written: with those on, every frame takes the logged send steps.
// All of it under csThread, except the write of a batch by the receive thread
// or by a ksGetReply about to wait: that one send is made with csThread
// released (the batch is the writer's alone by then, writeLock guards the
// descriptor against a close, bSendInProgress makes the frames given
// meanwhile queue behind it, and the writer then writes those too). A batch
// whose connection closed before it was written whole fails its requests.
// Until a batch is written or failed its requests are pending (writingRqs):
// an answer recorded when such a request was built is not reported before.
//
// The connection library's road follows the same rule with the same outBuf:
// a lone frame is handed to the library and flushed within its call, a burst
// is handed over whole (one conn_write and one flush) at the same points,
// and the millisecond bound is kept by a timer of the library's loop, armed
// when the output goes from empty to queued (at most one armed at a time).
// A waiting caller hands its batch over with csThread released, as on the
// raw road; a close waits for that hand-over (writeLibraryBatch).
// A queued frame the library refuses, or one still queued when the library
// reports the connection gone, answers its request with -5 in the same way.

namespace {

// A connection written to less recently than this (microseconds) is idle.
std::atomic<int64_t> loneUs{100};
// Queued bytes that are written at once. A burst goes out in pieces of about
// this size while the caller is still giving frames, so that the server works
// on the first ones while the rest are built: held back whole until the
// caller waited, a burst of 64 requests left the server idle for as long as
// they took to build, and the answers came only after.
constexpr size_t kFlushBytes = 4096;
// A written batch's storage is kept for the next one up to this size.
constexpr size_t kKeptBatchBytes = 4 * kFlushBytes;

thread_local bool tlWritesReleaseLock = false;

int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void TCPIPSocket::setWritesReleaseLock(bool release) {
    tlWritesReleaseLock = release;
}

bool TCPIPSocket::writesReleaseLock() {
    return tlWritesReleaseLock;
}

void TCPIPSocket::setIdleAfterUs(int64_t us) {
    loneUs.store(us, std::memory_order_relaxed);
}

bool TCPIPSocket::isQueued(ksRQ rq) const {
    for (const auto& f : outFrames)
        if (f.first == rq)
            return true;
    return false;
}

bool TCPIPSocket::isPending(ksRQ rq) const {
    return isQueued(rq) || std::find(writingRqs.begin(), writingRqs.end(), rq) != writingRqs.end();
}

bool TCPIPSocket::mayQueue(int length) {
    const bool open = zerrin::usingCommonLib() ? fd >= 0 : sktZerrin >= 0;
    return length > 0 && open && socketState == LOGGEDIN && !zerrin::logs(debug) && !zerrin::logs(detail);
}

bool TCPIPSocket::sQueue(const char* frame, int length, ksRQ rq) {
    if (!frame || !mayQueue(length))
        return sSend(frame, length);
    if (outBuf.empty() && !bSendInProgress &&
        steadyUs() - lastWriteUs >= loneUs.load(std::memory_order_relaxed))
        return sSend(frame, length);
    const bool wasEmpty = appendOutput(frame, length, rq);
    if (outBuf.size() >= kFlushBytes && !bSendInProgress)
        return flushOutput(rq);
    if (wasEmpty)
        notePending();
    return true;
}

bool TCPIPSocket::appendOutput(const char* frame, int length, ksRQ rq) {
    const bool wasEmpty = outBuf.empty();
    outBuf.insert(outBuf.end(), frame, frame + length);
    outFrames.emplace_back(rq, static_cast<uint32_t>(outBuf.size()));
    return wasEmpty;
}

void TCPIPSocket::notePending() {
    if (zerrin::usingCommonLib())
        armLibraryFlush();
    else
        sktList.noteOutputPending();
}

bool TCPIPSocket::flushOutput(ksRQ own) {
    // A writer that let csThread go writes what was queued meanwhile too, a
    // few rounds at most.
    for (int round = 0;; ++round) {
        bool outside = false;
        if (!flushBatch(own, outside))
            return false;
        if (!outside || round == 3 || outBuf.empty() || bSendInProgress)
            return true;
        own = 0;
    }
}

bool TCPIPSocket::flushBatch(ksRQ own, bool& outside) {
    // A frame half-written by a thread waiting for the peer goes on first;
    // the next flush takes these.
    if (outBuf.empty() || bSendInProgress)
        return true;
    auto self = weak_from_this().lock();
    std::vector<char> bytes;
    std::vector<std::pair<ksRQ, uint32_t>> frames;
    // Taken out whole: while a slow peer makes the write wait with csThread
    // released, later frames queue behind this batch.
    bytes.swap(outBuf);
    frames.swap(outFrames);
    // Once the batch is done, its storage serves the next one (unless frames
    // queued meanwhile have storage of their own), so that a steady stream
    // of bursts does not allocate and grow a buffer for each.
    struct KeepStorage {
        TCPIPSocket& s;
        std::vector<char>& bytes;
        std::vector<std::pair<ksRQ, uint32_t>>& frames;
        ~KeepStorage() {
            if (s.outBuf.empty() && s.outBuf.capacity() < bytes.capacity() &&
                bytes.capacity() <= kKeptBatchBytes) {
                bytes.clear();
                s.outBuf.swap(bytes);
            }
            if (s.outFrames.empty() && s.outFrames.capacity() < frames.capacity() &&
                frames.capacity() * sizeof(frames[0]) <= kKeptBatchBytes) {
                frames.clear();
                s.outFrames.swap(frames);
            }
        }
    } keep{*this, bytes, frames};
    // Until this batch is written or failed, csThread may be let go (the
    // write outside it, the waits for a slow peer): its requests are pending.
    struct Writing {
        std::vector<ksRQ>& rqs;
        const std::vector<std::pair<ksRQ, uint32_t>>& frames;
        Writing(std::vector<ksRQ>& r, const std::vector<std::pair<ksRQ, uint32_t>>& f) : rqs(r), frames(f) {
            for (const auto& [rq, end] : frames)
                if (rq != 0)
                    rqs.push_back(rq);
        }
        // Only this batch's: another batch's may have joined meanwhile.
        ~Writing() {
            for (const auto& [rq, end] : frames)
                if (auto it = std::find(rqs.begin(), rqs.end(), rq); rq != 0 && it != rqs.end())
                    rqs.erase(it);
        }
    } writing(writingRqs, frames);
    const int length = static_cast<int>(bytes.size());
    // The batch is written by this thread with csThread released: frames
    // given meanwhile queue behind it; cleared once csThread is held again
    // (declared before the release, so destroyed after it).
    struct WritingOutside {
        TCPIPSocket& s;
        WritingOutside(TCPIPSocket& t, bool& outside) : s(t) {
            outside = true;
            s.bSendInProgress = true;
            s.bWritingOutside = true;
        }
        ~WritingOutside() {
            s.bSendInProgress = false;
            s.bWritingOutside = false;
        }
    };
    bool ok;
    if (zerrin::usingCommonLib() && fd >= 0 && tlWritesReleaseLock) {
        // As on the raw road: the batch is this thread's alone, handed to the
        // library with csThread released (a close waits for it), the frames
        // given meanwhile queuing behind it.
        const int fdWrite = fd;
        const uint32_t closes = libraryCloses(fdWrite);
        int rc;
        {
            WritingOutside marked(*this, outside);
            LockReleasedSpinning unlocked;
            rc = writeLibraryBatch(fdWrite, closes, bytes.data(), length);
        }
        if (rc == kClosedMeanwhile) {
            failQueued(frames, own);
            return false;
        }
        ok = libraryWriteDone(rc);
    } else if (zerrin::usingCommonLib()) {
        ok = handToLibrary(bytes.data(), length);
    } else {
        ssize_t rc = -1;
        if (sktZerrin >= 0 && tlWritesReleaseLock) {
            // The batch is this thread's alone now: it is written with
            // csThread released, and the frames given meanwhile queue behind
            // it (bSendInProgress).
            const int fdWrite = sktZerrin;
            const uint32_t generation = socketGeneration;
            bool same;
            {
                // Declared in this order, writeLock is let go before csThread
                // is taken again.
                WritingOutside marked(*this, outside);
                LockReleasedSpinning unlocked;
                std::lock_guard<std::mutex> write(writeLock);
                same = generation == socketGeneration;
                if (same) {
                    do
                        rc = ::send(fdWrite, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    while (rc < 0 && errno == EINTR);
                }
            }
            if (!same || (rc != length && generation != socketGeneration)) {
                // Closed by another thread meanwhile, before the batch was
                // written whole: it is failed as a closing connection fails
                // what it had not written (the rest never goes on a
                // descriptor opened since).
                failQueued(frames, own);
                return false;
            }
        } else if (sktZerrin >= 0) {
            do
                rc = ::send(sktZerrin, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            while (rc < 0 && errno == EINTR);
        }
        ok = rc == length;
        if (!ok && sktZerrin >= 0)
            ok = sendWithoutUsingCommonLibs(bytes.data(), length, rc > 0 ? static_cast<int>(rc) : 0, true);
    }
    if (!ok) {
        // The send steps marked the connection (unless it was rebuilt meanwhile).
        failQueued(frames, own);
        return false;
    }
    lastWriteUs = steadyUs();
    const int64_t sentMs = zerrin::nowMs();
    uint32_t start = 0;
    for (const auto& [rq, end] : frames) {
        logSentMessage(bytes.data() + start, static_cast<int>(end - start));
        stats.setSentMessages(sentMs);
        start = end;
    }
    return true;
}

void TCPIPSocket::failQueued(const std::vector<std::pair<ksRQ, uint32_t>>& frames, ksRQ own) {
    for (const auto& [rq, end] : frames) {
        if (rq == 0 || rq == own || !rqIDList.isActive(rq))
            continue;
        log(flow, rqIDList.getPort(rq), rq, nullptr,
            "The frame of request id = %08x could not be written to Zerrin on socket %s, its reply is -5", rq,
            getSocketName());
        rqIDList.setResponseText(rq, "");
        rqIDList.setReturnCode(rq, -5);
        rqIDList.setResponseReceived(rq);
    }
}

// A connection that closes fails what it had not written yet.
void TCPIPSocket::dropOutput() {
    if (outBuf.empty())
        return;
    std::vector<std::pair<ksRQ, uint32_t>> frames;
    frames.swap(outFrames);
    outBuf.clear();
    failQueued(frames, 0);
}

bool TCPIPSocket::sSend(const char* frame, int length) {
    auto self = weak_from_this().lock();
    if (bSendInProgress && bWritingOutside && frame && mayQueue(length)) {
        // Another thread writes a batch with csThread released: this frame
        // queues behind it, and that writer or the next flush writes it.
        if (appendOutput(frame, length, 0))
            notePending();
        return true;
    }
    if (bSendInProgress) {
        // Another thread is part-way through a frame on this connection and
        // waits for the peer to drain; writing now would cut into its frame.
        log(flow, ksNO_PORT, 0, nullptr,
            "A frame is still being written on socket %s, this frame of %d bytes was not sent",
            getSocketName(), length);
        return false;
    }
    // What was queued before leaves first; once that fails the connection is
    // gone for this frame too.
    if (!outBuf.empty() && !flushOutput())
        return false;
    switch (sendAtOnce(frame, length)) {
    case AtOnce::Written:
        stats.setSentMessages();
        return true;
    case AtOnce::Failed:
        return false;
    case AtOnce::NotTried:
        break;
    }
    const uint32_t generation = socketGeneration;
    if (!sSelect(CHKT_SEND, true, true)) {
        if (generation != socketGeneration)
            return false;
        log(debug, ksNO_PORT, 0, "TCPIPSocket::sSend()",
            "Could not attempt to send a message to Zerrin, the select method failed indicating the socket, "
            "%s, is "
            "disconnected",
            getSocketName());
        socketState = DISCONNECTED;
        return false;
    }
    if (length <= 0 || !frame)
        return true;
    bool ok = zerrin::usingCommonLib() ? sendUsingCommonLibs(frame, length)
                                       : sendWithoutUsingCommonLibs(frame, length);
    if (ok)
        stats.setSentMessages();
    return ok;
}

bool TCPIPSocket::sendUsingCommonLibs(const char* frame, int length) {
    const char* caller = "TCPIPSocket::sendUsingCommonLibs()";
    try {
        // The connection library copies the frame into its output queue: it
        // is handed over as it is. The text itself is logged by logSentMessage
        // below, under its masking rules (a password or user data is never
        // written here in the clear).
        // A lone frame of every request comes this way: the trace is looked at once.
        const bool tracing = zerrin::logs(debug);
        if (tracing) {
            log(debug, ksNO_PORT, 0, caller, "sSend saved %d bytes of data into pBufWrite", length);
            log(debug, ksNO_PORT, 0, caller, "About to issue conn_write");
            log(debug, ksNO_PORT, 0, caller, "About to issue conn_write from thread id %d",
                static_cast<int>(threadId()));
        }
        if (!handToLibrary(frame, length))
            return false;
        logSentMessage(frame, length);
        if (tracing)
            log(debug, ksNO_PORT, 0, caller, "%s Sent %d bytes of data", getSocketName(), length);
        if (zerrin::logs(detail))
            log(detail, ksNO_PORT, 0, caller, "%s Completed send loop", getSocketName());
        return true;
    } catch (...) {
        log(flow, ksNO_PORT, 0, nullptr, "conn_write exception, about to set socket state to DISCONNECTED");
        socketState = DISCONNECTED;
        return false;
    }
}

bool TCPIPSocket::handToLibrary(const char* bytes, int length) {
    // The write-and-flush scan writes what the socket takes at once, on
    // this thread, and runs no callback of the connection here.
    int rc = -1;
    if (fd >= 0) {
        CallingWithThreadLock held;
        rc = conn_write_flush(fd, bytes, length);
    }
    return libraryWriteDone(rc);
}

bool TCPIPSocket::libraryWriteDone(int rc) {
    log(debug, ksNO_PORT, 0, "TCPIPSocket::sendUsingCommonLibs()",
        "Returned from conn_write + conn_scan_socket write+flush ");
    if (rc < 0) {
        handleSocketError(rc);
        // A connection the library refuses to write to carries no request
        // any more: it is rebuilt, as a raw socket whose write fails is.
        socketState = DISCONNECTED;
        return false;
    }
    lastWriteUs = steadyUs();
    return true;
}

namespace {

// One flush timer of the library's loop at a time.
std::atomic<bool> libraryFlushArmed{false};

void libraryFlushTimer(void*) {
    // The loop's thread does not wait for csThread: a holder may be waiting
    // for the connection's lock, which the loop may hold. Busy, it tries again
    // a millisecond later (the holder's own wait may flush meanwhile).
    std::unique_lock<LibraryMutex> g(csThread, std::try_to_lock);
    if (!g.owns_lock()) {
        if (!libraryRoadUp.load() || conn_add_timer(1, libraryFlushTimer, nullptr) == 0)
            libraryFlushArmed.store(false);
        return;
    }
    libraryFlushArmed.store(false);
    try {
        sktList.flushOutput();
    } catch (...) {
        // Nothing may leave a callback of the connection library.
    }
}

} // namespace

void TCPIPSocket::armLibraryFlush() {
    if (libraryFlushArmed.exchange(true))
        return;
    if (!libraryRoadUp.load() || conn_add_timer(1, libraryFlushTimer, nullptr) == 0) {
        // No loop to flush it: written at once instead.
        libraryFlushArmed.store(false);
        flushOutput();
    }
}

void TCPIPSocket::handleSocketError(int rc) {
    const char* caller = "TCPIPSocket::handleSocketError()";
    int code = 0;
    if (conn_thread_data* d = conn_get_errno())
        code = d->m_conn_errno;
    if (code < 0) {
        const char* text = "unknown error";
        switch (code) {
        case -9:
            text = "connection is locked by another thread";
            break;
        case -8:
            text = "session protocol error";
            break;
        case -7:
            text = "unknown error";
            break;
        case -6:
            text = "socket closed";
            break;
        case -5:
            text = "output queue was corrupted";
            break;
        case -4:
            text = "output queue was not set";
            break;
        case -3:
            text = "incorrect connection type";
            break;
        case -2:
            text = "incorrect file descriptor used";
            break;
        default:
            break;
        }
        log(debug, ksNO_PORT, 0, caller, "Return code = %d, for socket, %s, %s, error code = %d", rc,
            getSocketName(), text, code);
    } else {
        log(debug, ksNO_PORT, 0, caller, "Return code = %d, system errno, %d, returned for socket, %s", rc,
            code, getSocketName());
    }
}

bool TCPIPSocket::isSocketOpen() {
    int err = 0;
    socklen_t len = sizeof err;
    if (sktZerrin < 0 || ::getsockopt(sktZerrin, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        log(debug, ksNO_PORT, 0, "TCPIPSocket::isSocketOpen()", "getsockopt says the socket is closed");
        log(flow, ksNO_PORT, 0, nullptr, "GetSockOpt says to set socket quiesced");
        socketState = DISCONNECTED;
        return false;
    }
    log(detail, ksNO_PORT, 0, "TCPIPSocket::isSocketOpen()", "getsockopt says the socket is connected");
    return true;
}

void TCPIPSocket::handleSendError(int error) {
    log(debug, ksNO_PORT, 0, "TCPIPSocket::handleSendError()",
        "The attempt to send data on socket, %s, returned with error code %d ", getSocketName(), error);
    socketState = DISCONNECTED;
}

bool TCPIPSocket::waitWritable(int timeoutMs) {
    const int fdWaited = sktZerrin;
    const uint32_t generation = socketGeneration;
    short revents = 0;
    int rc;
    bSendInProgress = true;
    {
        LockReleased unlocked;
        rc = pollOne(fdWaited, POLLOUT, timeoutMs, revents);
    }
    bSendInProgress = false;
    // Closed (and perhaps reopened) by another thread while we waited.
    if (generation != socketGeneration || sktZerrin != fdWaited)
        return false;
    return rc > 0 && (revents & POLLOUT) && !isExceptional(revents, false);
}

// The common case of the raw road, a frame the socket takes whole at once,
// without the readiness poll and the pending-error read before it: a socket
// with an error refuses the write itself, and a write refused for any reason
// (nothing of the frame left) goes the whole way of the steps below, with
// their logs, as if it had not been tried. Only while no debug or detail line
// would be written: those steps log each of their checks.
TCPIPSocket::AtOnce TCPIPSocket::sendAtOnce(const char* frame, int length) {
    if (length <= 0 || !frame || sktZerrin < 0 || zerrin::usingCommonLib() || zerrin::logs(debug) ||
        zerrin::logs(detail))
        return AtOnce::NotTried;
    ssize_t rc;
    do
        rc = ::send(sktZerrin, frame, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return AtOnce::NotTried;
    lastWriteUs = steadyUs();
    logSentMessage(frame, length);
    if (rc == length)
        return AtOnce::Written;
    // Part of it went: the rest as the send loop writes every later piece.
    return sendWithoutUsingCommonLibs(frame, length, static_cast<int>(rc)) ? AtOnce::Written : AtOnce::Failed;
}

// A batch of queued frames (batch true) logs no sent line here: flushOutput
// logs each of its frames once all of it is written.
bool TCPIPSocket::sendWithoutUsingCommonLibs(const char* frame, int length, int alreadySent, bool batch) {
    const char* caller = "TCPIPSocket::sendWithoutUsingCommonLibs()";
    log(debug, ksNO_PORT, 0, caller, "about to send %d bytes of data", length);
    try {
        int sent = alreadySent;
        bool logged = alreadySent > 0 || batch;
        int64_t stallStart = zerrin::nowMs();
        const uint32_t generation = socketGeneration;
        while (sent < length) {
            if (generation != socketGeneration || !isSocketOpen())
                return false;
            log(detail, ksNO_PORT, 0, caller,
                "About to send %d bytes of data on socket and increment amount sent", length - sent);
            ssize_t rc = ::send(sktZerrin, frame + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
            if (rc < 0) {
                int e = errno;
                if (e == EINTR)
                    continue;
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    // The peer is slow to drain: wait (lock released) rather
                    // than drop a healthy connection, but not for ever.
                    int64_t waited = zerrin::nowMs() - stallStart;
                    if (waited < kSendStallMs && waitWritable(static_cast<int>(kSendStallMs - waited)))
                        continue;
                    if (generation != socketGeneration)
                        return false; // rebuilt meanwhile: not this frame's connection any more
                    log(flow, ksNO_PORT, 0, nullptr,
                        "The socket, %s, did not become writable within %d ms, %d of %d bytes sent",
                        getSocketName(), kSendStallMs, sent, length);
                }
                handleSendError(e);
                return false;
            }
            if (!logged) {
                logSentMessage(frame, length);
                logged = true;
            }
            sent += static_cast<int>(rc);
            lastWriteUs = steadyUs();
            stallStart = zerrin::nowMs();
            log(debug, ksNO_PORT, 0, caller, "%s Sent %d of %d bytes of data", getSocketName(), sent, length);
        }
        log(detail, ksNO_PORT, 0, caller, "%s Completed send loop", getSocketName());
        return true;
    } catch (...) {
        log(flow, ksNO_PORT, 0, nullptr, "Send exception, about to set socket quiesced");
        socketState = DISCONNECTED;
        return false;
    }
}

bool TCPIPSocket::sendKeepAliveFrame(bool request) {
    YORHeader h;
    const unsigned char* bytes = request ? h.getRequest() : h.getResponse();
    unsigned char frame[6];
    std::memcpy(frame, bytes, sizeof frame);
    return sSend(reinterpret_cast<const char*>(frame), 6);
}

bool TCPIPSocket::sSelect(CHECKTYPE check, bool bAPI, bool bReconnectSocket) {
    if (zerrin::usingCommonLib())
        return true;
    auto self = weak_from_this().lock();
    const char* caller = "TCPIPSocket::sSelect()";
    auto failure = [&]() {
        if (bReconnectSocket) {
            if (zerrin::logPrintLoginReq())
                log(debug, ksNO_PORT, 0, caller, "Select says socket, %s, is disconnected, reconnect it",
                    getSocketName());
            socketState = DISCONNECTED;
        }
        return false;
    };
    if (sktZerrin < 0) {
        log(flow, ksNO_PORT, 0, nullptr,
            "The socket, %s, is closed, did not attempt a select, must reconnect it", getSocketName());
        return failure();
    }
    short events;
    if (check == CHKT_READ)
        events = POLLIN;
    else if (check == CHKT_SEND)
        events = POLLOUT;
    else {
        log(flow, ksNO_PORT, 0, nullptr,
            "For socket, %s, an invalid request was made, this is an Kestova program error, cannot determine "
            "whether "
            "the select is for a read or write",
            getSocketName());
        return false;
    }
    const bool forRead = check == CHKT_READ;
    short revents = 0;
    int rc = pollOne(sktZerrin, events, 0, revents);
    if (rc < 0) {
        log(debug, ksNO_PORT, 0, caller, "The socket, %s, select failed with < 0, must reconnect it",
            getSocketName());
        return failure();
    }
    if (rc > 0) {
        if (isExceptional(revents, forRead)) {
            log(debug, ksNO_PORT, 0, caller, "For socket, %s, The select returned Except for the > 0 case",
                getSocketName());
            return failure();
        }
        return true;
    }

    // Nothing ready at once: at most one second more, without the library lock.
    const int fdWaited = sktZerrin;
    const uint32_t generation = socketGeneration;
    if (forRead) {
        log(detail, ksNO_PORT, 0, caller,
            "For socket, %s, The select timed out while checking for read readiness", getSocketName());
        if (bAPI) {
            log(detail, ksNO_PORT, 0, caller,
                "For socket, %s, The select timed out while checking for read readiness, but this call was "
                "made from "
                "the API thread, will not attempt another select",
                getSocketName());
            return false;
        }
        if (sktList.size() > 1) {
            log(detail, ksNO_PORT, 0, caller,
                "For socket, %s, The select timed out while checking for read readiness, but we're in "
                "load-sharing "
                "mode, will not attempt another select",
                getSocketName());
            return false;
        }
        // A reply waiter waits on the socket itself: the receive thread
        // leaves the wait to it.
        if (sktList.isWatched())
            return false;
        log(detail, ksNO_PORT, 0, caller,
            "For socket, %s, The select has timed out while checking for read readiness, will attempt "
            "another select",
            getSocketName());
        {
            // Frames queued meanwhile end the wait (the pass writes them).
            pollfd p[2] = {{fdWaited, POLLIN, 0}, {sktList.outputWakeFd(), POLLIN, 0}};
            const int ms = sktList.hasOutput() ? 1 : kSecondWaitMs;
            sktList.setReaderWaiting(ms > 1);
            {
                LockReleased unlocked;
                rc = ::poll(p, 2, ms);
            }
            sktList.readerAwake(p[1].revents & POLLIN);
            revents = p[0].revents;
            if (rc > 0)
                rc = revents != 0 ? 1 : 0;
        }
        if (generation != socketGeneration || sktZerrin != fdWaited)
            return false;
        if (rc > 0 && isExceptional(revents, true)) {
            log(flow, ksNO_PORT, 0, nullptr,
                "For socket, %s, The select after a 2nd attempt returned Except when checking for reading, "
                "returning "
                "false",
                getSocketName());
            return false;
        }
        if (rc > 0)
            return true;
        log(detail, ksNO_PORT, 0, caller, "The socket, %s, is not readable, bypassing this read attempt",
            getSocketName());
        return false;
    }

    log(debug, ksNO_PORT, 0, caller,
        "For socket, %s, the select timed out while checking for write readiness, will attempt another "
        "select",
        getSocketName());
    {
        LockReleased unlocked;
        rc = pollOne(fdWaited, POLLOUT, kSecondWaitMs, revents);
    }
    if (generation != socketGeneration || sktZerrin != fdWaited)
        return false;
    if (rc > 0 && isExceptional(revents, false)) {
        log(debug, ksNO_PORT, 0, caller,
            "For socket, %s, The select after a 2nd attempt returned Except when checking for writing, "
            "returning false",
            getSocketName());
        return false;
    }
    if (rc > 0)
        return true;
    log(debug, ksNO_PORT, 0, caller,
        "For socket, %s, The select after a 2nd attempt did not return > 0 when checking for writing, "
        "returning false",
        getSocketName());
    return false;
}

// ------------------------------------------------------------------ sent log

ksPORT TCPIPSocket::getVRUPort(const std::string& text) {
    size_t at = text.find("<CallId>");
    if (at == std::string::npos)
        return ksPort;
    at += 8;
    size_t end = text.find('<', at);
    std::string callid = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t first = callid.find('\xFF');
    if (first == std::string::npos)
        return ksPort;
    size_t second = callid.find('\xFF', first + 1);
    std::string piece =
        callid.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    ksPort = static_cast<ksPORT>(std::strtoul(piece.c_str(), nullptr, 10));
    return ksPort;
}

void TCPIPSocket::logSentMessage(const char* frame, int length) {
    if (!frame || length < 0)
        return;
    // Every line below is of one of these severities.
    if (!zerrin::logs(xml) && !zerrin::logs(debug) && !zerrin::logs(zerrint))
        return;
    const std::string raw =
        length > 6 ? std::string(frame + 6, static_cast<size_t>(length - 6)) : std::string();
    const ksPORT vruPort = length > 6 ? getVRUPort(raw) : ksNO_PORT;
    const char* name = getSocketName();
    const bool send = zerrin::logPrintSend();
    auto has = [&](const char* word) { return raw.find(word) != std::string::npos; };
    auto quote = [&](LogSeverity sev, ksPORT p, ksRQ rq) {
        log(sev, p, rq, nullptr, "Sent     on socket <%s> XML message <%s>", name,
            quoteFrame(raw.data(), raw.size()).c_str());
    };
    YORHeader h;
    unsigned char hdr[6] = {};
    std::memcpy(hdr, frame, length < 6 ? static_cast<size_t>(length) : 6u);
    h.setYorHeader(hdr);

    if (send && has("UDataSet") && !zerrin::logPrintUData()) {
        log(xml, vruPort, 0, nullptr,
            "Sent     on socket <%s> XML message <UDataAdd message with user data not logged per "
            "configuration value "
            "of log_print_udata = %s>",
            name, zerrin::logPrintUDataText().c_str());
    } else if (send && has("AgentLogin") && !zerrin::logPrintAgentLogin()) {
        log(xml, vruPort, 0, nullptr,
            "Sent     on socket <%s> XML message <Agent Login message with password not logged per "
            "configuration "
            "value of log_print_agent_login = %s>",
            name, zerrin::logPrintAgentLoginText().c_str());
    } else if (send && has("LoginReq") && !zerrin::logPrintLoginReq()) {
        quote(debug, vruPort, 0);
    } else if (send && (has("CancelCompleted") || has("Connected"))) {
        quote(xml, vruPort, ksNO_PORT);
    } else if (send && has("Agent")) {
        quote(xml, ksNO_PORT, ksNO_PORT);
    } else if (length == 6 && h.isKeepAliveRequest()) {
        if (zerrin::logPrintHB())
            log(zerrint, vruPort, 0, nullptr, "Sent     on socket <%s> KeepAlive Request", name);
    } else if (length == 6 && h.isKeepAliveResponse()) {
        if (zerrin::logPrintHB())
            log(zerrint, vruPort, 0, nullptr, "Sent     on socket <%s> KeepAlive Response", name);
    } else if (send) {
        quote(xml, vruPort, 0);
    }
    log(debug, vruPort, 0, "TCPIPSocket::logSentMessage()", "%d bytes of data on socket was sent", length);
}
