// The application-supplied framing: a `protocol` record of callbacks cuts the
// byte stream into packets and frames outgoing buffers.
#ifndef KESTOVA_CONN_CONNEXTERNALPROTOCOL_H
#define KESTOVA_CONN_CONNEXTERNALPROTOCOL_H

#include "conn/ConnProtocol.h"
#include "conn/ConnQueue.h"
#include "kestova/conn_api.h"

// Adapts a record of application callbacks to the protocol layer interface. Input enters through
// HandleInput, is cut up by the private Receive and leaves upward as packets, while Send frames
// output on its way down. Init and Dispose bracket the record's use of a connection, and
// initialized keeps them paired.
class ConnExternalProtocol : public ConnProtocol {
public:
    ConnExternalProtocol(ConnectionPort* owner, protocol* record) : ConnProtocol(owner), proto(record) {}
    ~ConnExternalProtocol() override;

    const char* GetName() override { return "ext"; }
    int Clone(ConnPort*& port) override;
    int Listen(const CONN_ADDRESS& address, int backlog, int flags) override;
    int HandleEvent(int event, void* arg, unsigned size, const CONN_ADDRESS* address) override;
    int Send(CBUFFER* buffers, int count, void* context, const CONN_ADDRESS* to) override;
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) override;
    int Configure(XKVList* params) override;
    int BeforeReplace() override;
    int AfterReplace() override;

    int Init();
    int Dispose();

    // Borrowed, not owned: the destructor does not free it and clones point to the same record.
    protocol* proto;
    unsigned char* temp_buffer = nullptr;
    int temp_buffer_size = 0;
    // Filled bytes at the front of temp_buffer, at most temp_buffer_size, which is the allocated
    // capacity.
    int buffer_size = 0;
    bool initialized = false;

private:
    int Receive(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args);
    int Keep(const unsigned char* rest, int count);
    int TooLong(long length);
    int Fail(int code);
};

#endif
