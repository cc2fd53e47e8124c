// The keep-alive framing: simple length framing plus 6-byte control packets
// that agree on time-outs and poll a silent peer.
#ifndef KESTOVA_CONN_CONNADDPPROTOCOL_H
#define KESTOVA_CONN_CONNADDPPROTOCOL_H

#include "conn/ConnSimpleProtocol.h"
#include "conn/ConnTimeStamp.h"

#include <cstdint>

class ConnADDPProtocol : public ConnSimpleProtocol {
public:
    enum : int { kLocalTrace = 1, kRemoteTrace = 2, kPolling = 4, kPollOut = 8, kSuspended = 16 };

    explicit ConnADDPProtocol(ConnectionPort* owner) : ConnSimpleProtocol(owner) {}
    ~ConnADDPProtocol() override;

    const char* GetName() override { return "addp"; }
    int Clone(ConnPort*& port) override;
    int Configure(XKVList* params) override;
    int Connect(const CONN_ADDRESS& remote, const CONN_ADDRESS* local, int flags) override;
    int Connect2(const CONN_ADDRINFO& info, int flags) override;
    int HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) override;
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) override;
    int GetControlRequestSize(const unsigned char* header, int size) override;
    int HandleControlPacket(const unsigned char* packet, int size) override;
    int Control(int cmd, void* arg, int size) override;

    int XOff(int seconds);
    int XOn();
    int OnTimer();
    void InitConnection();
    void ResetTimer(bool reconfigure) { ResetTimerEx(reconfigure, timeout); }
    void ResetTimerEx(bool reconfigure, int t);
    int SendMsg(char command, uint32_t value);
    void PrintConfig(const char* title);

    int protoid = 0;
    int timeout = 0;
    int rem_info = 0;
    int rem_version = 0;
    int flags = 0;
    int poll_id = 0;
    int64_t last_msg_time = 0;
    CONN_HTIMER* timer = nullptr;
    // Which timer is the layer's: the one it started last (or a retry of it).
    uint32_t timerIdentity = 0;

private:
    void StartTimer(int ms);
    void StopTimer();
    void Dump(char command, uint32_t value, char direction);
    int Socket();
    ConnTimeStamp stamp;
};

// Milliseconds of a time-out key ("addp-timeout", "addp-remote-timeout"):
// -1 when absent or invalid.
int addp_get_timeout_msec(XKVList* params, const char* key);
// The trace level (0 to 3) of an "addp-trace" value, -1 when it matches nothing.
int addp_trace_level(const char* value);

#endif
