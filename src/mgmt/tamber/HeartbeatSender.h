// The sender of one heartbeat thread: its UDP socket, the agent's heartbeat
// address and one cycle of datagrams built from the thread table.
#ifndef KESTOVA_MGMT_TAMBER_HEARTBEATSENDER_H
#define KESTOVA_MGMT_TAMBER_HEARTBEATSENDER_H

#include <stdint.h>

#include <vector>

#include "kestova/conn.h"
#include "kestova/message.h"
#include "mgmt/tamber/TamberInternal.h"

// At most 64 records in a datagram and 10 datagrams in a cycle.
constexpr int kHeartbeatRecordsPerMessage = 64;
constexpr int kHeartbeatMessagesPerCycle = 10;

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
    // One cycle: gathers under the table lock, then sends each datagram.
    // Returns the number of datagrams sent.
    int SendHeartbeatMessage();

    static int CreateSocket(const CONN_ADDRESS* local);

private:
    uint32_t m_HeartbeatPeriod = 0;
    CONN_ADDRESS m_TamberUPDAddress{};
    int m_fd = -1;
    uint32_t m_appPID = 0;
    ThreadBatch m_batches[kHeartbeatMessagesPerCycle];
    std::vector<unsigned char> m_packed;
};

// Messages of the common library's structure and encoding, from the plain
// heap, packed with the common packer.
message_t* htbt_msg_create(int msg_id);
int htbt_msg_add_int_attrib(message_t* msg, int id, int value);
int htbt_msg_add_binary_attrib(message_t* msg, int id, const void* value, int length);
void htbt_msg_delete(message_t* msg);
int htbt_send_msg(int fd, const unsigned char* data, int size, const CONN_ADDRESS* addr);

#endif
