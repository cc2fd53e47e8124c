// Dispatch of one received data message, shared by the queued road and the
// raw receive pass.
#ifndef KESTOVA_ZERRIN_MESSAGEDISPATCHER_H
#define KESTOVA_ZERRIN_MESSAGEDISPATCHER_H

class TCPIPSocket;

class MessageDispatcher {
public:
    // Hands the message in hand on `conn` to the handler of its type. `rawRoad`
    // selects the receive thread's wording. Returns false when the message was
    // a login response that removed the connection (caller holds csThread).
    static bool dispatch(TCPIPSocket* conn, bool rawRoad);

private:
    static void processLoginResp(TCPIPSocket* conn, bool& removed);
};

#endif
