// The default framing: a 4-byte big-endian length before every message, and
// the packet extension for messages longer than one packet carries.
#ifndef KESTOVA_CONN_CONNSIMPLEPROTOCOL_H
#define KESTOVA_CONN_CONNSIMPLEPROTOCOL_H

#include "conn/ConnProtocol.h"

#include <cstdint>

enum PARSE_STATE : int { PARSE_HEADER = 0, PARSE_BODY = 1, PARSE_CONTROL = 2, PARSE_BROKEN = -1 };

class ConnSimpleProtocol : public ConnProtocol {
public:
    static constexpr int kMaxPacket = 16383;
    static constexpr int kSendChunk = 16380;
    static constexpr int kExtensionSize = 28;

    explicit ConnSimpleProtocol(ConnectionPort* owner) : ConnProtocol(owner) {}
    ~ConnSimpleProtocol() override;

    const char* GetName() override { return "simple"; }
    int Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) override;
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) override;
    int Clone(ConnPort*& port) override;

    virtual int GetControlRequestSize(const unsigned char* header, int size);
    virtual int HandleControlPacket(const unsigned char* packet, int size);

    static int32_t GetRequestSize(const unsigned char* header, int size);

    unsigned char ctrlpacket[256] = {};
    unsigned char* header = ctrlpacket;
    unsigned char* body = nullptr;
    int parseState = PARSE_HEADER;
    int headerPtr = 0;
    int packetPtr = 0;
    int packetSize = 0;
    int bodyPtr = 0;
    uint32_t bodySize = 0;

private:
    int Receive(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args);
    int ReadHeader(const unsigned char* data, int size);
    int ReadBody(const unsigned char* data, int size, PORT_SCAN_ARGS* args);
    int ReadControl(const unsigned char* data, int size);
    int HandlePacket(PORT_SCAN_ARGS* args);
    void FreeBody();
};

// The largest message the framing accepts from a peer; a longer announced
// total breaks the connection before anything is allocated.
uint32_t conn_get_max_message_size();
void conn_set_max_message_size(uint32_t bytes);

extern const char PACKET_EXTENSION_MARK[25];

#endif
