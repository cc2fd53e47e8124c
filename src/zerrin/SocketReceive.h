// The receive pass of the raw-socket road: polls every connection that has
// sent its login and reads and dispatches each waiting message.
#ifndef KESTOVA_ZERRIN_SOCKETRECEIVE_H
#define KESTOVA_ZERRIN_SOCKETRECEIVE_H

class TCPIPSocket;

class SocketReceive {
public:
    SocketReceive() = default;
    virtual ~SocketReceive() = default;

    // One pass over the list; the caller holds csThread.
    void sktReceive(bool bAPI);
    // Reads and dispatches every whole message waiting on one connection.
    // Returns false when a login response removed the connection.
    bool sktProcess(TCPIPSocket* conn);
};

extern SocketReceive sktReceive;

#endif
