// One TCP connection to one Zerrin server: connect, login, send, readiness,
// close, liveness, and the step-by-step reassembly of received frames.
#ifndef KESTOVA_ZERRIN_TCPIPSOCKET_H
#define KESTOVA_ZERRIN_TCPIPSOCKET_H

#include "kestova/kestova_types.h"
#include "kestova/kvlist.h"
#include "protocol/YORHeader.h"

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

typedef uint32_t SOCKET;

enum CHECKTYPE { CHKT_UNDEF = 0, CHKT_READ = 1, CHKT_SEND = 2, CHKT_EXCEPT = 3 };

enum SocketState {
    DISCONNECTED = 0,
    CONNECTINPROCESS = 1,
    CONNECTED = 2,
    LOGININPROCESS = 3,
    ANOTHERLOGINREQ = 4,
    LOGGEDIN = 5
};

// The list owns its connections through shared pointers so that an operation
// that releases csThread while it waits (sSend, sLoginToZerrin, sSelect) keeps
// its own object alive even when another thread removes it meanwhile.
class TCPIPSocket : public std::enable_shared_from_this<TCPIPSocket> {
public:
    // Largest body the 16-bit length field can announce (0xFFFF minus 2).
    static constexpr int kMaxBody = 65533;
    // Size of one read and of the OS receive buffer.
    static constexpr int kRecvSize = 65000;

    TCPIPSocket();
    // The receive thread holds csThread for its pass and marks itself here:
    // its reads of the raw road then let the lock go for the read itself, so
    // that requests leave meanwhile. Other callers read with what they hold.
    static void setReadsReleaseLock(bool release);
    // Likewise for writes of queued frames on the raw road: a thread that
    // holds csThread around its flush (the receive thread, a caller about to
    // wait for its answer) marks itself, and the write itself then lets the
    // lock go.
    static void setWritesReleaseLock(bool release);
    static bool writesReleaseLock();
    virtual ~TCPIPSocket();
    TCPIPSocket(const TCPIPSocket&) = delete;
    TCPIPSocket& operator=(const TCPIPSocket&) = delete;

    // Identity
    void setSocketName(const char* ivrName, SOCKET_PORT port, const char* host);
    const char* getSocketName() const { return socketName.c_str(); }
    const char* getHost() const { return host.empty() ? "Unknown" : host.c_str(); }
    ksPORT getPort() const { return port; }
    void setClientSidePort(const char* clientPort);
    const char* getClientSidePort() const {
        return pClientSidePort.empty() ? nullptr : pClientSidePort.c_str();
    }
    void display();

    // TLS settings, used by the connection-library path
    void setTLS(const char* tls);
    void setCert(const char* path);
    void setCertKey(const char* path);
    void setTrustedCA(const char* path);
    void setTLSChangeRequired() { isTLSSet = false; }
    bool isSecureConnection() const { return bSecureConnection; }

    // Transport
    bool sCreate();
    bool sConnectToZerrin();
    bool sLoginToZerrin();
    bool sClose();
    void setConnected(bool connected);
    void setConnectQueued(bool queued);
    void setFd(int descriptor) { fd = descriptor; }
    int getFd() const { return fd; }
    int getSocketHandle() const { return sktZerrin; }

    // Sending and readiness. sSend writes the frame within the call (after
    // whatever is queued, so frames leave in the order they were given).
    bool sSend(const char* frame, int length);
    // A request's frame (either road): written at once on a connection that
    // is idle, else queued behind the frames waiting there and written with
    // them. False only when it failed within the call; a queued frame whose
    // write fails later answers its request `rq` with -5 (0: no request).
    bool sQueue(const char* frame, int length, ksRQ rq);
    // Writes what is queued in one send; false when that write failed (its
    // requests are answered with -5, all but `own`, which the caller fails).
    bool flushOutput(ksRQ own = 0);
    // One batch of flushOutput; outside tells whether it was written with
    // csThread released.
    bool flushBatch(ksRQ own, bool& outside);
    bool hasOutput() const { return !outBuf.empty(); }
    // Fails the requests of every frame still queued (the connection is gone).
    void dropOutput();
    // Whether rq's frame is queued here, not yet written.
    bool isQueued(ksRQ rq) const;
    // Queued, or in the batch another thread writes with csThread released:
    // its write may still fail.
    bool isPending(ksRQ rq) const;
    // A connection written to within the last `us` microseconds (100) is
    // busy: requests' frames given then are queued. Tests make every frame
    // queue with a large value.
    static void setIdleAfterUs(int64_t us);
    bool sSelect(CHECKTYPE check, bool bAPI, bool bReconnectSocket);
    // Sends the 6-byte keep-alive request or response; true when it was written.
    bool sendKeepAliveFrame(bool request);

    // Liveness and keep-alive
    void setActivity();
    // The same with the time (Clock's milliseconds) read already.
    void setActivity(int64_t nowMs);
    int isActive();
    void setLoginStartTime();
    bool isTimeToRecycle();
    void setSentKeepAlive(bool sent);
    bool isKeepAliveSent() const { return bKeepAliveSent; }
    void setNeedsKeepAlive(bool needs) { bNeedsKeepAlive = needs; }
    bool isNeedsKeepAlive() const { return bNeedsKeepAlive; }

    // State and flags
    int getState() const { return socketState; }
    void setState(int state) { socketState = state; }
    const char* getStateString();
    void setDivertAllCalls(bool divert) { bDivertAllCalls = divert; }
    bool isCallsDiverted() const { return bDivertAllCalls; }
    void setPortsReleased(bool released) { bPortsReleased = released; }
    bool isPortReleaseRequired() const { return !bPortsReleased; }
    void setPrimary(bool primary);
    bool isPrimary() const { return bPrimary; }
    void setCallid(const char* callid);
    const char* getCallid() const { return pCallid.empty() ? nullptr : pCallid.c_str(); }
    void setZerrinVer(const char* version);
    const char* getZerrinVer() const { return pZerrinVer.empty() ? nullptr : pZerrinVer.c_str(); }
    const char* getDTDVersion() const { return pDTDVersion.c_str(); }
    ksPORT getKsPort() const { return ksPort; }

    // Reception
    int sRecv();
    bool isAnotherMsg() const { return bNeedToReadThisSocket; }
    void setReadAnotherMsg() { bNeedToReadThisSocket = true; }
    char* getXmlMsg() { return pXmlMsg.data(); }
    int getLenXmlMsg() const { return iLenXmlMsg; }
    void setXmlMsg(const char* text, int length);
    void setXmlMsgLen(int length) { iLenXmlMsg = length; }
    void setYorHeader(const unsigned char* bytes, int length);
    int processHeaderOnlyMessages();

    // The log of one sent frame; the Password value of a quoted frame is masked.
    void logSentMessage(const char* frame, int length);

private:
    friend class TCPIPSocketTestPeer;

    void setBackup(bool primary) { bPrimary = primary; }
    void setHost(const char* text) { host = text ? text : ""; }
    bool sConnectUsingCommonLibs();
    bool sConnectUsingNonCommonLibs();
    void setTLSParms();
    int handleConnectError(int rc);
    void handleSocketError(int rc);
    int handleLastConnectError(int rc, int lastError);
    bool closeUsingCommonLibs();
    bool closeWithoutUsingCommonLibs();
    bool sendUsingCommonLibs(const char* frame, int length);
    // What a write at once did: nothing (the usual road is taken), the whole
    // frame, or part of it with the rest failed (the frame is failed: sent
    // again from its start it would cut the stream).
    enum class AtOnce { NotTried, Written, Failed };
    AtOnce sendAtOnce(const char* frame, int length);
    bool sendWithoutUsingCommonLibs(const char* frame, int length, int alreadySent = 0, bool batch = false);
    bool mayQueue(int length);
    // Queues a frame behind the output; true when the output was empty.
    bool appendOutput(const char* frame, int length, ksRQ rq);
    // The output went from empty to queued: its write is arranged (the
    // library road's flush timer, the raw road's receive thread).
    void notePending();
    void failQueued(const std::vector<std::pair<ksRQ, uint32_t>>& frames, ksRQ own);
    bool handToLibrary(const char* bytes, int length);
    // What follows a hand-over to the library, from conn_write's result.
    bool libraryWriteDone(int rc);
    void armLibraryFlush();
    void handleSendError(int error);
    bool isSocketOpen();
    bool waitWritable(int timeoutMs);
    ksPORT getVRUPort(const std::string& text);

    void initializeRead();
    void setStartNewMessage();
    bool getDataToProcess();
    bool sRecvReadMoreData();
    bool sRecvWithoutUsingCommonLibs();
    int processThisData();
    int processThisDataBeforeHeaderIsFound();
    int processThisDataAfterHeaderFound();
    void copyHeaderData();
    void protocolError(const char* what);
    void leftoverMeansReadAgain() { bNeedToReadThisSocket = iNumBytesInBuf > 0; }
    void resetReception();

    std::string pClientSidePort;
    ksPORT ksPort = ksNO_PORT;
    bool bNeedsKeepAlive = false;
    std::string stateString;
    int socketState = DISCONNECTED;
    bool isTLSSet = false;
    bool bPrimary = false;
    bool bConnectQueued = false;
    // Connection parameters of the library road, rebuilt when TLS settings change.
    XKVList* result = nullptr;

    bool bStartNewMsg = true;
    int iNumReads = 0;
    unsigned char pHeader[7] = {};
    bool bHeaderPartialFound = false;
    bool bFoundHdr = false;
    int iResp = 0;
    bool bNeedToReadThisSocket = true;
    bool bReadIntoBuffer = false;
    std::vector<unsigned char> szRecBuffer;
    size_t pRecBuffer = 0; // offset of the first unconsumed byte
    int iNumBytesInBuf = 0;
    int iLenXmlMsg = 0;
    std::vector<char> pXmlMsg;

    bool bSecureConnection = false;
    std::string pCertificateKey, pTrustedCA, pCertificate, pTLS;
    int fd = -1;
    bool bDivertAllCalls = false;
    std::string pCallid;
    bool bPortsReleased = true;
    std::string pZerrinVer;
    bool bKeepAliveSent = false;
    std::string pDTDVersion;
    int64_t lastActivity = 0;   // monotonic ms
    int64_t loginStartTime = 0; // monotonic ms
    YORHeader yorHeader;
    std::string host;
    SOCKET_PORT port = 0;
    std::string socketName;
    int sktZerrin = -1;
    sockaddr_in sockAddr{};
    // Bumped whenever the OS socket is closed, so a sender that waited with the
    // lock released can tell its descriptor is no longer this connection's.
    uint32_t socketGeneration = 0;
    // A frame is half-written and its sender is waiting for writability.
    bool bSendInProgress = false;
    // ... and it is a batch written with csThread released (writeLock).
    bool bWritingOutside = false;
    // The requests of that batch while it is written. Under csThread.
    std::vector<ksRQ> writingRqs;
    // The output of either road: frames accepted and not yet written, with the
    // request of each and where it ends in outBuf. Under csThread.
    std::vector<char> outBuf;
    std::vector<std::pair<ksRQ, uint32_t>> outFrames;
    // Steady-clock microseconds of the last write on this connection.
    int64_t lastWriteUs = 0;
    // Held around a read made with csThread released and around every change
    // of the raw road's descriptor (close, connect), so that the read never
    // meets a descriptor closed or reused under it. Lock order: csThread, then
    // ioLock; the reader lets ioLock go before it takes csThread again.
    std::mutex ioLock;
    // Held around a write of queued frames made with csThread released and
    // around the close of the raw road's descriptor (inside ioLock there), so
    // that the write never meets a descriptor closed or reused under it. Lock
    // order: csThread, ioLock, writeLock; the writer takes writeLock alone,
    // with csThread released, and lets it go before it takes csThread again.
    // While such a write is out, bSendInProgress is set (under csThread), so
    // every other frame queues behind it.
    std::mutex writeLock;
};

#endif
