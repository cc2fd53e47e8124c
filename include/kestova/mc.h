/* Kestova message-server client: the typed, keyed message that travels
   between a client and a message server, its packed form, the connections
   (open, register, send, subscribe) and the message-server clusters. Plain C. */
#ifndef KESTOVA_MC_H
#define KESTOVA_MC_H

#include <stddef.h>
#include <stdint.h>

#include "kestova/export.h"
#include "kestova/gservice.h"
#include "kestova/kvlist.h"
#include "kestova/message.h"

KS_EXTERN_C_BEGIN

/* The connection library's descriptor of a connection; 0 is no connection,
   and a failed open gives 0 (bad arguments) or all ones (the connect failed). */
typedef uint32_t MC_HANDLE;

typedef uint32_t TMCMessageType;
typedef uint32_t TMCMessageOrigin;

/* A received message keeps whatever priority its sender gave (the type holds
   every 32-bit value); the last two name the ends of that range. */
typedef enum KS_ENUM_INT {
    MCMSG_NO_PRIORITY = 0,
    MCMSG_PRIORITY_HIGH = 1,
    MCMSG_PRIORITY_NORMAL = 2,
    MCMSG_PRIORITY_LOW = 3,
    MCMSG_PRIORITY_LOWEST_VALUE = INT32_MIN,
    MCMSG_PRIORITY_HIGHEST_VALUE = INT32_MAX
} TMCMessagePriority;

/* Message types this client sends and understands. */
enum {
    MCMSG_REGISTER = 101,     /* client: registration, key flags 5 (port, host) */
    MCMSG_REGISTERED = 102,   /* server: registration answer, key flag 1: protocol version */
    MCMSG_DISCONNECTED = 103, /* made by the client: the connection was closed */
    MCMSG_EXCEPTION = 104,    /* made by the client: the connection failed */
    MCMSG_SUBSCRIBE_ALL = 201,
    MCMSG_SUBSCRIBE_TYPE = 202,
    MCMSG_SUBSCRIBE_TYPEKEY = 203,
    MCMSG_UNSUBSCRIBE_ALL = 250,
    MCMSG_UNSUBSCRIBE_TYPE = 251,
    MCMSG_UNSUBSCRIBE_TYPEKEY = 252,
    MCMSG_LOG_RECORD = 1101 /* network log output: the packed log record as data */
};

/* Which key values are set. */
enum { MCKEY_INT = 1, MCKEY_ULONG = 2, MCKEY_STRING = 4 };

typedef struct _TMCMessageKey {
    int iFlags;
    int iKeyValue;
    uint32_t ulKeyValue;
    char* szKeyValue; /* heap (malloc), owned by the message */
} TMCMessageKey;

/* A message owns its key string, both lists and its data: mcFreeMessage
   releases them. Data and the key string are malloc'ed. */
typedef struct _TMCMessage {
    g_uuid_t msgGUID;
    TMCMessageType msgType;
    TMCMessagePriority msgPriority;
    TMCMessageOrigin msgOrigin;
    TMCMessageKey msgKey;
    TKVList* pkvlKey;
    long timeGenerated; /* seconds since 1970; stamped again when sent */
    long timeReceived;  /* set by the receiving client */
    TMCMessageType mtSubscrType;
    char* subscribeQuery; /* not carried; always null */
    void* pvData;
    long lDataLength;
    TKVList* pkvlData;
    MC_HANDLE hmcServer; /* the connection a received message came on */
} TMCMessage;

/* Any other value is refused: mcOpenServer(Ex) gives the all-ones handle. */
typedef enum KS_ENUM_INT {
    MC_OPENMODE_SYNC = 0,
    MC_OPENMODE_ASYNC = 1,
    MC_OPENMODE_HIGHEST_VALUE = INT32_MAX
} TMCOpenMode;

/* Receives every message of a connection opened with mcOpenServer(Ex),
   and owns it: release it with mcFreeMessage. */
typedef void (*TMCCallback)(TMCMessage* msg);

/* ---- Messages ------------------------------------------------------------ */

KS_API TMCMessage* mcAllocMessage(void);
KS_API int mcFreeMessage(TMCMessage* msg);
KS_API int mcGenerateMessageGUID(g_uuid_t* guid);
KS_API int mcGetProtocolVersion(TMCMessage* msg);
/* Adds the packed form's attributes to an attribute message made with the
   message type as its id. */
KS_API int MCMessage2msg(TMCMessage* mcmsg, message_t* msg);
/* Fills a message (normally fresh from mcAllocMessage) from an unpacked
   attribute message; on -1 the message holds what was read and is the caller's to free. */
KS_API int msg2MCMessage(message_t* msg, TMCMessage* mcmsg);
/* The same straight from packed bytes, never reading past `size`. */
KS_API int MCMessageUnPack(TMCMessage* mcmsg, const void* data, size_t size);
KS_API void* MCMessageDetachData(TMCMessage* msg, long* size);
KS_API void MCMessageFreeData(void* data);
/* The data list, now the caller's; the message is left without one. */
KS_API TKVList* MCMessageDetachKVList(TMCMessage* msg);
KS_API void MCMessageFreeKVList(TKVList* list);
KS_API const char* gmessagelib_get_version_info(void);

/* ---- Connections ----------------------------------------------------------
   A connection registers itself (101) as soon as it is up; its consumer
   learns it is up from the server's 102, of a close from 103 and of a
   failure from 104. The functions may be called from any thread; the
   messages arrive on the connection library's main-loop thread, except
   what the server sent before a synchronous open had returned (its 102,
   say): the open itself gives that, in order, on its own thread. */

/* 1 when the handle is 0 (no connection), else 0. */
KS_API int mcIsValidHandle(MC_HANDLE handle);
KS_API MC_HANDLE mcOpenServerEx(char* host, int port, TMCCallback callback, TMCOpenMode mode,
                                XKVList* protocol);
KS_API MC_HANDLE mcOpenServer(char* host, int port, TMCCallback callback, TMCOpenMode mode);
/* Delivers 103 to the consumer; no message of the connection starts after it returns. */
KS_API int mcCloseServer(MC_HANDLE handle);
KS_API int mcDispatch(MC_HANDLE handle);
KS_API int mcDispatchEx(MC_HANDLE handle, int timeout, int mode);
/* Bytes sent, or -1; the message stays the caller's. */
KS_API int mcSendMessage(MC_HANDLE handle, TMCMessage* msg);
KS_API int mcSendSimpleMessage(MC_HANDLE handle, TMCMessageType type, TMCMessagePriority priority,
                               int keyFlags, int iKeyValue, unsigned long ulKeyValue, const char* szKeyValue,
                               void* data, long length);
KS_API int mcSubscribeAll(MC_HANDLE handle);
KS_API int mcSubscribeType(MC_HANDLE handle, TMCMessageType type);
KS_API int mcSubscribeTypeKey(MC_HANDLE handle, TMCMessageType type, TMCMessageKey* key);
KS_API int mcUnSubscribeAll(MC_HANDLE handle);
KS_API int mcUnSubscribeType(MC_HANDLE handle, TMCMessageType type);
KS_API int mcUnSubscribeTypeKey(MC_HANDLE handle, TMCMessageType type, TMCMessageKey* key);
/* Queries are not supported: -1. */
KS_API int mcSubscribeQuery(MC_HANDLE handle, char* query);

/* ---- Clusters ---------------------------------------------------------------
   A primary/backup group of message servers kept by the common cluster
   framework; its consumer (a C++ TMCBaseConsumer) receives every message. */
#ifdef __cplusplus
class TMCBaseConsumer;
class CGCSMCluster;
struct TGClusterServerDef;
class CGClusterDescriptor;
#else
typedef struct TMCBaseConsumer TMCBaseConsumer;
typedef struct CGCSMCluster CGCSMCluster;
typedef struct TGClusterServerDef TGClusterServerDef;
typedef struct CGClusterDescriptor CGClusterDescriptor;
#endif

/* The definition's first list entry is the primary, the second the backup;
   each needs "host", "port" and "dbid". Null for a missing definition or
   consumer, a cluster id in use or a first entry that is not a server. */
KS_API CGCSMCluster* mcCreateCluster(TKVList* ClusterDef, TMCBaseConsumer* pConsumer, int iClusterID);
KS_API int mcDestroyCluster(int iClusterID);
KS_API int mcClusterGetCServerDef(TKVList* connection, TGClusterServerDef* cs);
KS_API int mcClusterDef2Descriptor(TKVList* ClusterDef, CGClusterDescriptor* ClusterDescriptor);

KS_EXTERN_C_END

#endif
