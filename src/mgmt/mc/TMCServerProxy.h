// One message-server connection: its parameters, its consumer, the
// registration sent when it comes up, sending, and the deliveries of what it
// receives and of its state changes.
#ifndef KESTOVA_MGMT_MC_TMCSERVERPROXY_H
#define KESTOVA_MGMT_MC_TMCSERVERPROXY_H

#include <atomic>

#include "kestova/conn_api.h"
#include "kestova/mc.h"
#include "mgmt/mc/TMCBaseConsumer.h"

class TMCManager;

class TMCServerProxy {
public:
    // Takes the consumer (destroyed with the proxy when its signature is 1)
    // and a copy of the parameters (an empty list without them).
    TMCServerProxy(TMCManager* manager, TMCBaseConsumer* consumer, XKVList* protocol);
    virtual ~TMCServerProxy();
    TMCServerProxy(const TMCServerProxy&) = delete;
    TMCServerProxy& operator=(const TMCServerProxy&) = delete;

    virtual void set_handle(MC_HANDLE h) { m_Handle = h; }
    // Connection up: registers (101) and flushes.
    virtual void set_connected();
    // Connection closed: 103 to the consumer.
    virtual void set_disconnected();
    virtual MC_HANDLE get_handle() const { return m_Handle; }

    int connect(const char* host, int port, TMCOpenMode mode);
    int connect();
    int disconnect();

    int send_message(TMCMessage* msg);
    int send_message(TMCMessageType type, TMCMessagePriority priority, int keyFlags, int iKeyValue,
                     unsigned long ulKeyValue, const char* szKeyValue, void* data, long length,
                     TMCMessageType subscrType);
    int subscribe_all();
    int subscribe_type(TMCMessageType type);
    int subscribe_typekey(TMCMessageType type, TMCMessageKey* key);
    int unsubscribe_all();
    int unsubscribe_type(TMCMessageType type);
    int unsubscribe_typekey(TMCMessageType type, TMCMessageKey* key);

    const char* get_server_host() const;
    int get_server_port() const;
    int exist_server_info() const;
    void set_connected_status(int status) { m_bConnected = status; }
    int is_connected() const { return m_bConnected; }
    TMCBaseConsumer* get_consumer() const { return m_pConsumer; }

    // A received message, owned from here on: stamped and handed to the consumer.
    int handle_input(TMCMessage* msg);
    // The connection failed: 104 to the consumer, with the connection
    // library's error number of the failure in msgKey.iKeyValue (0 when it
    // gave none); closing is the consumer's choice.
    int handle_exception(int err = 0);
    // Converts and delivers the connection's queued messages (synchronous use).
    int process_input();

private:
    friend class TMCManager;
    int subscription(TMCMessageType msgType, TMCMessageType about, TMCMessageKey* key);

    TMCOpenMode m_Mode = MC_OPENMODE_ASYNC;
    std::atomic<int> m_bConnected{0};
    std::atomic<MC_HANDLE> m_Handle{(MC_HANDLE)-1};
    TMCBaseConsumer* m_pConsumer;
    TMCManager* m_pMCManager;
    // Shared by every connection of the client and never freed, so that a
    // connection the library closes later can never queue into freed memory;
    // requests are told apart by their descriptor.
    conn_queue* input_queue;
    XKVList* m_pProtocol;
    conn_handler_proc m_pConnect = nullptr;
    conn_handler_proc m_pException = nullptr;
    conn_request_proc m_pDispatch = nullptr;
    int m_iRefs = 1; // the manager's table and each call in progress; under the manager's lock
};

#endif
