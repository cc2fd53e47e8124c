// The base of the framing layers: cuts the byte stream into messages and
// hands each to the owning application-side connection.
#ifndef KESTOVA_CONN_CONNPROTOCOL_H
#define KESTOVA_CONN_CONNPROTOCOL_H

#include "conn/ConnPort.h"

class ConnectionPort;
struct connection;

class ConnProtocol : public ConnPort {
public:
    explicit ConnProtocol(ConnectionPort* owner) : parent(owner) {}
    ~ConnProtocol() override = default;

    virtual int Configure(XKVList*) { return 0; }
    virtual int BeforeReplace() { return 0; }
    virtual int AfterReplace() { return 0; }
    int Control(int cmd, void* arg, int size) override;

    ConnectionPort* GetConnectionPort() { return parent; }
    connection* GetConnection();
    // Hands one whole message (the buffer passes to the callee) upward.
    int AddRequest(void* data, unsigned size, const CONN_ADDRESS* address, PORT_SCAN_ARGS* args);
    int DispatchRequests(PORT_SCAN_ARGS* args);

    ConnectionPort* parent;
};

uint32_t conn_get_int32(const void* p);
const unsigned char* ntoh32ptr(const unsigned char* p, uint32_t& value);
unsigned char* hton32ptr(uint32_t value, unsigned char* p);
unsigned char* _hton32ptr(uint32_t value, unsigned char* p);

#endif
