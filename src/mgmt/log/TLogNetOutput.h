// The network output: records packed into a spooled queue and sent, while a
// message server of the log's cluster has answered, as type-1101 messages.
#ifndef KESTOVA_MGMT_LOG_TLOGNETOUTPUT_H
#define KESTOVA_MGMT_LOG_TLOGNETOUTPUT_H

#include <stdint.h>

#include "kestova/conn.h"
#include "mgmt/log/CGSafeSpooledQueue.h"
#include "mgmt/log/TLogOutput.h"
#include "mgmt/mc/TMCBaseConsumer.h"
#include <string>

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

    int Open();
    // Sends queued records: while fewer than 1,000 bytes wait in the
    // connection's output queue and at most 10,000 per call, or, with `all`,
    // everything. The timer passes 0.
    int unqueue_data(int all);
    // The reconnect timer: the next server, then a connect.
    void Reconnect();
    // The number of servers the cluster copy defines (0 to 2).
    int ServerCount() const;

    // Records taken from the queue and dropped: too short to carry a
    // record, or refused by three sends in a row.
    unsigned long DroppedCount() const { return dropped; }
    // 1 while a record whose send failed waits to go first.
    int HasHeldRecord() const { return held.pData != nullptr; }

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

    unsigned long dropped = 0;
    TGSSQueuePackedData held;
    int heldFailures = 0;
    // Set while an open is under way on this thread: a failure the
    // connection library reports before the open returns closes the
    // connection it belongs to, and the open must not keep its handle.
    bool opening = false;
    bool failedWhileOpening = false;
};

TLogOutputFactory* logNewNetworkFactory();
int logNetOutputReconnectCallback(CONN_EVENT* event);
int logNetOutputUnqueueCallback(CONN_EVENT* event);
void logNetDebug(int status, const char* msg);

#endif
