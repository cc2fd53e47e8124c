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

    // A layer replaced while it cuts messages out of an input (the event
    // procedure changed the framing) is retired, not deleted: its input call
    // stops after the message it handed up, gives the bytes it had not
    // consumed to the connection's framing of now (or, with none, straight up)
    // and deletes the layer as the outermost call returns.
    void Retire();
    void EnterInput() { ++inputDepth; }
    int LeaveInput(int rc);
    bool Retired() const { return retired; }
    int PassOn(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args);

    ConnectionPort* parent;

private:
    int inputDepth = 0;
    bool retired = false;
};

uint32_t conn_get_int32(const void* p);
const unsigned char* ntoh32ptr(const unsigned char* p, uint32_t& value);
unsigned char* hton32ptr(uint32_t value, unsigned char* p);
unsigned char* _hton32ptr(uint32_t value, unsigned char* p);

#endif
