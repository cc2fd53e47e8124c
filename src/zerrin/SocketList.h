// The connection list: owns every Zerrin connection, applies the load-sharing
// setting, chooses the connection for each request, and queues and dispatches
// received messages.
#ifndef KESTOVA_ZERRIN_SOCKETLIST_H
#define KESTOVA_ZERRIN_SOCKETLIST_H

#include "kestova/kestova_types.h"
#include "zerrin/TCPIPSocket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/Locks.h"
#include "zerrin/ResponseMsgsToProcess.h"

// One entry of `load_sharing_zerrins` as configured, in its position.
struct LoadSharingEntry {
    std::string text;       // the entry as written
    std::string host;       // text before the last ':' (not in the first position)
    std::string port;       // text after it
    bool hasPort = false;   // a ':' was found
    bool valid = false;     // port is 1 to 65535 made of digits
    std::string clientPort; // the client-side port at the same position, or ""
};

class SocketList {
public:
    SocketList();
    virtual ~SocketList();
    SocketList(const SocketList&) = delete;
    SocketList& operator=(const SocketList&) = delete;

    void init() {}
    TCPIPSocket* create(const char* ivrName, SOCKET_PORT port, const char* host, const char* clientSidePort);
    bool setConfig();

    // Choosers
    TCPIPSocket* getSocketForNewCall(ksPORT port);
    TCPIPSocket* getSocketForExistingCall(ksPORT port);
    TCPIPSocket* getSocketForAgent(ksPORT port);
    TCPIPSocket* getSocketForThisPortHost(ksPORT serverPort, const char* host, bool bEvenIfQuiesced);
    TCPIPSocket* getSocketForFd(int fd);
    TCPIPSocket* getSocket(int index);
    // The same connection, kept alive for a caller that releases csThread.
    std::shared_ptr<TCPIPSocket> getSocketShared(int index);
    TCPIPSocket* getAnyLoggedInSocket();
    TCPIPSocket* getPrimaryHASocket();
    TCPIPSocket* getBackupHASocket();
    TCPIPSocket* getSocketForHA(const TCPIPSocket* conn);

    // Counts
    int getNumAvailableSkts();
    int getNumAvailableNonDivertedSkts();
    int size() const { return static_cast<int>(sockets.size()); }
    int getSocketCount() const { return size(); }
    bool isAnySocketAvailable() { return getNumAvailableSkts() != 0; }
    bool isAnyNonDivertedSocketAvailable();

    void setZerrinInShutDown(ksPORT port);
    void setSecurity();
    void display();
    bool isSocketInList(const char* port, const char* host);
    void removeSocket(const char* port, const char* host);

    // Writes every connection's queued frames (csThread held).
    void flushOutput();
    bool hasOutput() const;
    // Whether rq's frame waits on a connection or is being written (its
    // write may still fail it).
    bool isFramePending(ksRQ rq) const;
    // The wake of the thread that reads the raw road's sockets: an eventfd in
    // each of its waits, written when a connection's output goes from empty
    // to queued while that thread waits longer than the millisecond in which
    // queued frames are to be written. All under csThread but wakeReader.
    int outputWakeFd();
    void setReaderWaiting(bool longWait) { bReaderLongWait = longWait; }
    void readerAwake(bool woken);
    void noteOutputPending();
    // Ends the reader's wait (the library stops).
    void wakeReader();
    // The wake of a reply waiter that waits on the sockets itself: an eventfd
    // in its wait, written (csThread held) when another thread dispatched
    // its answer first. A write is read back by the next watch. All under
    // csThread.
    int watcherWakeFd();
    void wakeWatcher();
    void watcherAwake();
    // Whether a reply waiter waits on the sockets now: the receive thread
    // then makes no readiness wait of its own on them. Under csThread.
    void setWatched(bool on) { bWatched = on; }
    bool isWatched() const { return bWatched; }

    // Whether a thread reads and dispatches a raw connection now: the
    // receive thread lets csThread go for its reads, and a reply waiter that
    // reads for itself does not read then. Under csThread.
    bool isReading() const { return bReading; }
    class Reading {
    public:
        explicit Reading(SocketList& l) : list(l) { list.bReading = true; }
        ~Reading() { list.bReading = false; }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        SocketList& list;
    };

    // Received-message queue (connection-library road)
    void addResponseMsgToList(int fd, const char* pXmlMsg, int iLenMsg);
    // Queues every message of the batch, in order, under one hold of
    // csInputBuf and with one wake of the waiters; the batch is left empty.
    // With spares, records already dispatched come back into it (no more
    // than were queued) for the caller to fill with the next messages.
    using ResponseBatch = std::vector<std::unique_ptr<ResponseMsgsToProcess>>;
    void addResponseMsgsToList(ResponseBatch& batch, ResponseBatch* spares = nullptr);
    // Dispatches the queued messages, for at most kDrainSliceMs (at least
    // one message; the clock is looked at every kDrainClockEvery messages);
    // how many it dispatched. Messages still queued after the
    // slice wait for the next call. csInputBuf is held only to take each
    // message off the queue.
    static constexpr int64_t kDrainSliceMs = 20;
    static constexpr int kDrainClockEvery = 8;
    int processRespMsgs();
    void sktProcess(TCPIPSocket* conn);
    // Called with csThread held (by `threadLock`): waits up to ms for a
    // message to be queued, with csThread released meanwhile; true when the
    // queue holds one. A message queued before the call ends it at once.
    bool waitForMessage(ThreadLock& threadLock, int ms);

    // Splits a `load_sharing_zerrins` text (and its client ports, paired by
    // position) into entries; exposed for the configuration-server integration.
    static std::vector<LoadSharingEntry> parseLoadSharing(const std::string& text,
                                                          const std::string* clientPorts);

    std::mutex& inputLock() { return csInputBuf; }

private:
    friend class SocketListTestPeer;

    bool removeSocketsFromList(const std::vector<LoadSharingEntry>& entries);
    bool handleError();
    std::vector<std::shared_ptr<TCPIPSocket>>::iterator find(int port, const std::string& host);

    bool isFirstTimeConfiguringSocketList = true;
    int iNumAvailableSkts = 0;
    std::vector<std::shared_ptr<TCPIPSocket>> sockets;
    std::deque<std::unique_ptr<ResponseMsgsToProcess>> respMsgs;
    // Dispatched records kept for the main-loop thread to fill again (under
    // csInputBuf): a message that crosses from that thread to a driver's
    // thread then costs no allocation on the one and no free on the other,
    // which met on the allocator's lock at nearly every message. Together
    // they hold at most kSpareBytes (about a burst's worth of answers), none
    // more than kSpareRecordBytes.
    static constexpr size_t kSpareBytes = 65536;
    static constexpr size_t kSpareRecordBytes = 2048;
    ResponseBatch spareMsgs;
    size_t spareBytes = 0;
    void keepSpare(std::unique_ptr<ResponseMsgsToProcess>& record);
    std::mutex csInputBuf;
    std::condition_variable cvInput;
    std::atomic<int> wakeFd{-1};
    int watchFd = -1;
    bool bWatcherWoken = false;
    bool bWatched = false;
    bool bReaderLongWait = false;
    bool bReading = false;
};

extern SocketList sktList;

#endif
