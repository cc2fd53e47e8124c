// The default framing of a server connection: recognises from the first
// bytes which framing the client speaks and puts that layer in its place.
#ifndef KESTOVA_CONN_CONNSETUPPROTOCOL_H
#define KESTOVA_CONN_CONNSETUPPROTOCOL_H

#include "conn/ConnProtocol.h"

class ConnSetupProtocol : public ConnProtocol {
public:
    explicit ConnSetupProtocol(ConnectionPort* owner) : ConnProtocol(owner) {}
    const char* GetName() override { return "setup"; }
    int Clone(ConnPort*& port) override;
    int HandleInput(const void* data, unsigned size, const CONN_ADDRESS* from, PORT_SCAN_ARGS* args) override;

    int SayHello();

    unsigned char header[4] = {};
    int headerPtr = 0;
};

// The framing id the first bytes of a connection announce: 3 simple, 4 keep-alive,
// 5 kpl, 7 hello, 8 stat, -1 unknown (also with fewer than 2 bytes).
int conn_detect_protocol(const unsigned char* header, int length);

#endif
