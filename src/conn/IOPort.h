// The base of the descriptor transports: output queue, water marks, send
// time-out, gather-write contexts and the close sequence.
#ifndef KESTOVA_CONN_IOPORT_H
#define KESTOVA_CONN_IOPORT_H

#include "conn/ConnPort.h"
#include "conn/OutputQueue.h"

#include <cstdint>

class ConnLibBase;

enum PORT_MODE : int { PORT_MODE_ASYNC = 0, PORT_MODE_SYNC = 1 };

struct PortStatistics {
    uint64_t data_received;
    uint64_t packet_received;
    uint64_t data_sent;
    uint64_t packet_sent;
    uint64_t request_count;
    uint64_t queued_request;
    uint64_t event_count;
    uint64_t overflow_count;
};

struct SENDCONTEXT {
    SENDCONTEXT* next;
    int32_t nTotalBytes;
    ConnRequest* req; // newest first, chained through the records' links
};

class IOPort : public ConnPort {
public:
    IOPort();
    ~IOPort() override;

    int Close(int flags, int timeout) override;
    int Control(int cmd, void* arg, int size) override;
    int Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) override;
    int FinishClosing(int event) override;

    virtual int GetQueueSize() { return outputQueue.queueSize; }
    virtual int SyncSend(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) = 0;
    virtual void FreeContext(SENDCONTEXT* ctx, int status);
    virtual SENDCONTEXT* NewSendContext();
    virtual void InitSendContext(SENDCONTEXT* ctx);
    virtual SENDCONTEXT* AllocContext(int force);
    virtual int TrySend(int flag, int force);
    virtual int ClosePort(int flags) = 0;
    virtual int TryClosePort(bool flag);
    virtual int ShutDown(int flags);
    // The instance the port's queue belongs to, for timers; none by default.
    virtual ConnLibBase* GetLib() { return nullptr; }

    SENDCONTEXT* FillBuffers(IOBUFFER* iob, int& n, int force);
    bool IsCanBeForced(int force) const;
    void CleanOutputQueue();
    int CheckOutputExpiration();
    void CheckHighWaterMark(int before, int after);

    int32_t low_water_mark = 0;
    int32_t high_water_mark = 0;
    int32_t time_water_mark;
    int32_t close_flags = 0;
    int port_mode = PORT_MODE_ASYNC;
    CONN_HTIMER* m_expirationTimer = nullptr;
    PortStatistics stat{};
    OutputQueue outputQueue;
    SENDCONTEXT* sendContextPool = nullptr;
    int poolSize = 0;
    int pendingSize = 0;
    // Set while the queue is past the output bound, so that the refusal is
    // reported once per crossing.
    bool overBound = false;
};

#endif
