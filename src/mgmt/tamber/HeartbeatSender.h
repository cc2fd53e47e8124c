// The sender of one heartbeat thread: its UDP socket, the agent's heartbeat
// address and one cycle of datagrams built from the thread table.
#ifndef KESTOVA_MGMT_TAMBER_HEARTBEATSENDER_H
#define KESTOVA_MGMT_TAMBER_HEARTBEATSENDER_H

#include <stdint.h>

#include <vector>

#include "kestova/conn.h"
#include "mgmt/tamber/TamberInternal.h"

// At most 64 records in a datagram and 10 datagrams in a cycle. A datagram
// is its message packed: 12 bytes of count, id and the records' attribute
// head, the records, then four integer attributes of 9 bytes.
constexpr int kHeartbeatRecordsPerMessage = 64;
constexpr int kHeartbeatMessagesPerCycle = 10;
constexpr std::size_t kHeartbeatHead = 12;
constexpr std::size_t kHeartbeatTail = 4 * 9;
constexpr std::size_t kHeartbeatDatagramMax =
    kHeartbeatHead + kHeartbeatRecordsPerMessage * sizeof(ThreadLiveInfo_T) + kHeartbeatTail;

class HeartbeatSender {
public:
    HeartbeatSender() = default;
    ~HeartbeatSender();
    HeartbeatSender(const HeartbeatSender&) = delete;
    HeartbeatSender& operator=(const HeartbeatSender&) = delete;

    bool Init(uint32_t appPID, uint32_t heartbeat_period, const char* hostName, int udpPort);
    void UpdatePeriod(uint32_t period) { m_HeartbeatPeriod = period; }
    uint32_t Period() const { return m_HeartbeatPeriod; }
    // Seconds between two cycles: 1 below a period of 4, else a third of it.
    int getActualHeartbeatPeriod() const;
    // One cycle: gathers the records under the table lock straight into
    // their datagrams, then completes and sends each. Returns the number of
    // datagrams sent.
    int SendHeartbeatMessage();

    static int CreateSocket(const CONN_ADDRESS* local);

private:
    uint32_t m_HeartbeatPeriod = 0;
    CONN_ADDRESS m_TamberUPDAddress{};
    int m_fd = -1;
    uint32_t m_appPID = 0;
    // The cycle's datagrams, each kHeartbeatDatagramMax bytes apart; made
    // at the first cycle and kept for the sender's life.
    std::vector<unsigned char> m_grams;
};

// One datagram to the agent's heartbeat address: 0, or -1.
int htbt_send_msg(int fd, const unsigned char* data, int size, const CONN_ADDRESS* addr);

#endif
