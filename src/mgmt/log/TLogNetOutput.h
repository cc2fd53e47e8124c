// The network output: records packed into a spooled queue and sent, while a
// message server of the log's cluster has answered, as type-1101 messages.
#ifndef KESTOVA_MGMT_LOG_TLOGNETOUTPUT_H
#define KESTOVA_MGMT_LOG_TLOGNETOUTPUT_H

#include <stdint.h>

#include <deque>
#include <string>

#include "kestova/conn.h"
#include "mgmt/log/CGSafeSpooledQueue.h"
#include "mgmt/log/TLogOutput.h"
#include "mgmt/mc/TMCBaseConsumer.h"

// What the output hands the connection: it tops the bytes waiting to go out
// (the connection's output queue and what the socket has not sent) up to
// this bound, and no further, so a server that stalls (its window closed)
// and then drops loses at most about that much;
constexpr int kLogNetInFlightBytes = 16384;
// and the bytes not yet delivered (those and what the peer has not
// acknowledged) up to this one, room for the peer's acknowledgements to
// come at their own pace while records flow.
constexpr int kLogNetOnTheWireBytes = 262144;
// A close sends what the server takes within this time, and stops sooner
// when nothing moves for kLogNetCloseStallMs.
constexpr int kLogNetCloseMs = 2000;
constexpr int kLogNetCloseStallMs = 250;
// The common message that counts records lost: count, output, why.
constexpr int kLogNetLostRecords = 2020;

class TLogNetOutput : public TMCBaseConsumer, public TLogOutput {
public:
    TLogNetOutput(TLogServer* server, const TLogOutputDef* def);
    ~TLogNetOutput() override;

    int handle_message(TMCMessage* msg) override;
    virtual void OnConnect(TMCMessage* msg);
    virtual void OnException(TMCMessage* msg);
    virtual void OnDisconnect(TMCMessage* msg);
    int OutMessage(TLogMessage& record) override;
    int Close() override;
    void Release(int) override;
    int Configure(const TLogOutputDef* def) override;

    void Closing() override;

    int Open();
    // Sends queued records while the bytes waiting and those not delivered
    // stay below their bounds, again as they go; the records sent. The send
    // timer's work.
    int unqueue_data(int all);
    // The reconnect timer: the next server, then a connect.
    void Reconnect();
    // The timers' look at the spool's losses.
    void ReportQueueLossTick() { ReportQueueLoss(false); }
    // The number of servers the cluster copy defines (0 to 2).
    int ServerCount() const;

    // Records taken from the queue and dropped: too short to carry a
    // record, or refused by three sends in a row.
    unsigned long DroppedCount() const { return dropped; }
    // 1 while a record whose send failed waits to go first.
    int HasHeldRecord() const { return held.pData != nullptr; }
    // Records handed to the connection that it has not delivered yet.
    int InFlightRecords() const { return static_cast<int>(inflight_.size()); }
    // Records lost and reported in a line, in all.
    unsigned long LostCount() const { return lostReported_; }

    MC_HANDLE m_Handle = (MC_HANDLE)-1;
    int m_ServerIndex = 0;
    TGLMStartupSpool* pNetQueue = nullptr;
    TKVList* cluster = nullptr;
    std::string serverHost;
    std::string serverName;
    int serverPort = 0;
    int reconnectAttempt = 0;
    CONN_HTIMER* out_timer_id = nullptr;
    CONN_HTIMER* reconnect_timer_id = nullptr;
    // Tells this output apart from a later one of the same server.
    const uint64_t serial;

private:
    void RefreshCluster();
    void SelectServer(bool keep);
    void Connect();
    void ArmTimer(CONN_HTIMER** timer, const char* which, int ms);
    void CancelTimers();
    void LogEvent(int id, int reason = 0);
    // Bytes handed to the connection and not delivered: its output queue and
    // what its socket has not had acknowledged.
    int Outstanding();
    // Bytes handed to the connection and not sent: its output queue and what
    // its socket holds unsent.
    int Waiting();
    // The records whose every byte the server has taken leave the in-flight list.
    void Settle();
    // Takes one record and sends it; 0 for none left, -1 when a send failed
    // (the record is held), else the bytes handed.
    int SendOne(TMCMessage* msg, bool first);
    // Records handed but not delivered, counted lost: a line, and the list emptied.
    void LoseInFlight(const char* why);
    // The spool's losses, in one line once they stop growing, once a minute
    // while they go on, or `now`.
    void ReportQueueLoss(bool now);
    // The spool dropped in place, its records counted lost in one line.
    void DropQueue();
    void ReportLoss(unsigned long count, const char* why);
    // The close's last sends, bounded in time.
    void Drain();

    unsigned long dropped = 0;
    TGSSQueuePackedData held;
    int heldFailures = 0;
    // Set while an open is under way on this thread: a failure the
    // connection library reports before the open returns closes the
    // connection it belongs to, and the open must not keep its handle.
    bool opening = false;
    bool failedWhileOpening = false;
    // Framed sizes of the records handed to the connection and not yet
    // delivered, oldest first; bytes handed since the connection opened and
    // bytes of the records that left the list.
    std::deque<uint32_t> inflight_;
    uint64_t handed_ = 0;
    uint64_t settled_ = 0;
    unsigned long lostReported_ = 0;
    unsigned long droppedReported_ = 0;
    unsigned long queueLossReported_ = 0;
    unsigned long queueLossSeen_ = 0;
    time_t queueLossSince_ = 0; // the first loss not yet reported
};

TLogOutputFactory* logNewNetworkFactory();
int logNetOutputReconnectCallback(CONN_EVENT* event);
int logNetOutputUnqueueCallback(CONN_EVENT* event);
void logNetDebug(int status, const char* msg);

#endif
