/* Kestova connection library: result codes and their names, the creation and
   event records, addresses, clocks, settings and name resolution. Plain C. */
#ifndef KESTOVA_CONN_H
#define KESTOVA_CONN_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "kestova/export.h"
#include "kestova/kvlist.h"

KS_EXTERN_C_BEGIN

/* ---- Result codes --------------------------------------------------------
   Every operation returns one; a value below 1000 is success. */

enum {
    CONN_SUCCESS = 0,
    CONN_QUEUE_EMPTY = 1,
    CONN_PENDING = 2,
    CONN_SCAN_NOTHING = 5, /* a descriptor wait ended with nothing ready */
    CONN_ERR_INIT = 1000,
    CONN_ERR_NOMEM = 1001,
    CONN_ERR_PROTOCOL = 1002,
    CONN_ERR_LISTEN = 1003,
    CONN_ERR_ACCEPT = 1004,
    CONN_ERR_BIND = 1005,
    CONN_ERR_CONNECT = 1006,
    CONN_ERR_RESOLVE = 1007,
    CONN_ERR_SEND = 1008,
    CONN_ERR_RECV = 1009,
    CONN_ERR_IO = 1010,
    CONN_ERR_CLOSE = 1011,
    CONN_ERR_INTERNAL = 1012,
    CONN_ERR_QUEUE = 1013,
    CONN_ERR_ARG = 1014,
    CONN_ERR_STATE = 1015,
    CONN_ERR_COMMAND = 1016,
    CONN_ERR_SCAN = 1017,
    CONN_ERR_DESTROY = 1018,
    CONN_ERR_TIMERID = 1019,
    CONN_ERR_NOTIMERS = 1020,
    CONN_ERR_UNNAMED_1021 = 1021, /* has no name of its own */
    CONN_ERR_IOCTL = 1022,
    CONN_ERR_TIMEOUT = 1023,
    CONN_ERR_HANDLE = 1024,
    CONN_ERR_ABORTED = 1025,
    CONN_ERR_SECURITY = 1026,
    CONN_ERR_PROXY = 1027,
    CONN_ERR_TOO_SLOW = 1028
};

/* Operating-system error kinds: the library's own numbers, independent of
   the platform's errno values. */
enum {
    CONN_ENOERROR = 0,
    CONN_ENOTSOCK = 1,
    CONN_EDESTADDRREQ = 2,
    CONN_EMSGSIZE = 3,
    CONN_EPROTOTYPE = 4,
    CONN_ENOPROTOOPT = 5,
    CONN_EPROTONOSUPPORT = 6,
    CONN_ESOCKTNOSUPPORT = 7,
    CONN_EOPNOTSUPP = 8,
    CONN_EPFNOSUPPORT = 9,
    CONN_EAFNOSUPPORT = 10,
    CONN_EADDRINUSE = 11,
    CONN_EADDRNOTAVAIL = 12,
    CONN_ENETDOWN = 13,
    CONN_ENETUNREACH = 14,
    CONN_ENETRESET = 15,
    CONN_ECONNABORTED = 16,
    CONN_ECONNRESET = 17,
    CONN_ENOBUFS = 18,
    CONN_EISCONN = 19,
    CONN_ENOTCONN = 20,
    CONN_ESHUTDOWN = 21,
    CONN_ETOOMANYREFS = 22,
    CONN_ETIMEDOUT = 23,
    CONN_ECONNREFUSED = 24,
    CONN_EHOSTDOWN = 25,
    CONN_EHOSTUNREACH = 26,
    CONN_EWOULDBLOCK = 27,
    CONN_EALREADY = 28,
    CONN_EINPROGRESS = 29,
    CONN_ELOOP = 30,
    CONN_ENAMETOOLONG = 31,
    CONN_ENOTEMPTY = 32,
    CONN_EPROCLIM = 33,
    CONN_EUSERS = 34,
    CONN_EDQUOT = 35,
    CONN_ESTALE = 36,
    CONN_EREMOTE = 37,
    CONN_EBADF = 38,
    CONN_EPORTUNREACH = 39,
    CONN_EACCES = 40
};

/* ---- Time values ---------------------------------------------------------- */

typedef int64_t ctime64_t; /* wall clock, milliseconds since 1970 */
typedef int64_t clock64_t; /* monotonic milliseconds */

/* ---- Handles ---------------------------------------------------------------
   Opaque: an instance is a pointer, a connection handle carries the number
   its transport gives it (-1 is no connection), a timer handle the 20-bit
   slot and 10-bit generation of its timer. */

typedef struct _CONN_INSTANCE CONN_INSTANCE;
typedef struct _CONN_HANDLE CONN_HANDLE;
typedef struct _CONN_HTIMER CONN_HTIMER;

#define CONN_NO_HANDLE ((CONN_HANDLE*)(intptr_t)-1)

/* ---- Enumerations crossing the handle interface ----------------------------- */

typedef enum {
    CP_DEFAULT = 0,
    CP_SELECT = 1,
    CP_POLL = 2,
    CP_QUEUE = 3,
    CP_ASYNCSELECT = 4,
    CP_72_DEFAULT = 5,
    CP_POLLSET = 6,
    CP_EPOLL = 7
} CONN_PROVIDER;

typedef enum {
    CONN_PROTO_UNKNOWN = -1,
    CONN_PROTO_DEFAULT = 0,
    CONN_PROTO_TCP = 1,
    CONN_PROTO_UDP = 2,
    CONN_PROTO_SIMPLE = 3,
    CONN_PROTO_ADDP = 4,
    CONN_PROTO_KPL = 5,
    CONN_PROTO_EXT = 6,
    CONN_PROTO_HELLO = 7,
    CONN_PROTO_STAT = 8,
    CONN_PROTO_SETUP = 9,
    CONN_PROTO_SOCKET = 10,
    CONN_PROTO_FD = 11
} CONN_PROTO;

typedef enum {
    CONN_THREAD_MODEL_INVALID = 0,
    CONN_THREAD_MODEL_ST = 1,
    CONN_THREAD_MODEL_MT = 2
} CONN_THREAD_MODEL;

/* Which address of a dual-stack host to take. */
typedef enum KS_ENUM_INT { RES_IPV4_V6 = 0, RES_IPV6_V4 = 1, RES_V4MAPPED = 1 } ADDR_RESOLUTION_MODE;

/* ---- Addresses ------------------------------------------------------------ */

enum {
    CONN_ADDR_EMPTY = 0,
    CONN_ADDR_SOCKADDR = 1,
    CONN_ADDR_PATH = 2,
    CONN_ADDR_PORT = 3,
    CONN_ADDR_HOSTPORT = 4
};

/* Laid out as the system's socket address; the family in host order. */
typedef struct _CONN_SOCKADDR {
    uint16_t sa_family;
    char sa_data[30];
} CONN_SOCKADDR;

typedef struct _CONN_ADDR_EX {
    char name[256];
    int32_t port;
} CONN_ADDR_EX;

typedef struct _CONN_ADDRESS {
    int32_t ca_family; /* one of CONN_ADDR_* */
    int32_t ca_size;
    union _addr {
        CONN_SOCKADDR saddr;
        CONN_ADDR_EX addr_ex;
    } addr;
} CONN_ADDRESS;

/* A resolved address with the host name it came from. */
typedef struct _CONN_ADDRINFO {
    CONN_ADDR_EX fqdn;
    int32_t sa_size;
    CONN_SOCKADDR saddr;
} CONN_ADDRINFO;

/* A resolver answer handed to a waiting connection. */
typedef struct _CONN_ADDRINFO_EX {
    CONN_ADDR_EX fqdn;
    int32_t sa_size;
    CONN_SOCKADDR saddr;
    int32_t result;
    int32_t req;
} CONN_ADDRINFO_EX;

/* ---- Creation and event records ------------------------------------------- */

typedef struct _CONN_CREATE {
    char* name;
    int flags;
    int protoid;
    void* cookie;
    uint64_t arg;
    void* init_ex;
    void* proto;
    void* proto_params;
    void* reserved;
} CONN_CREATE;

typedef struct _CONN_EVENT {
    int event;
    CONN_HANDLE* handle;
    int id;
    ctime64_t timeStamp;
    void* cookie;
    uint64_t arg;
    const CONN_ADDRESS* address;
    const void* data;
    int size;
} CONN_EVENT;

typedef int (*CONN_EVENT_PROC)(CONN_EVENT* event);

/* Timer flags of a creation record. */
enum {
    CONN_TIMER_FIXED_RATE = 1,  /* next due time = previous due time + period */
    CONN_TIMER_FROM_FIRING = 2, /* next due time = firing time + period */
    CONN_TIMER_BACKGROUND = 4,  /* runs once when the main loop is idle */
    CONN_TIMER_QUIET = 0x10     /* traced only at timer debug level 2 */
};

#define CONN_EVENT_TIMER 12

/* ---- Names, threads, locks and buffers ------------------------------------ */

/* The critical section of the library: a recursive POSIX mutex (only the
   mutex is used). */
typedef struct _CONN_CRITICAL_SECTION {
    pthread_mutex_t mutex;
    int refcount;
    unsigned long owner_tid;
    pthread_cond_t cv;
} CONN_CRITICAL_SECTION;

KS_API void ConnInitializeCriticalSection(CONN_CRITICAL_SECTION* cs);
KS_API void ConnInitializeCriticalSectionAndSpinCount(CONN_CRITICAL_SECTION* cs, unsigned long spin);
KS_API void ConnEnterCriticalSection(CONN_CRITICAL_SECTION* cs);
KS_API void ConnLeaveCriticalSection(CONN_CRITICAL_SECTION* cs);
/* 1 when the lock was taken, 0 when another thread holds it. */
KS_API int ConnTryEnterCriticalSection(CONN_CRITICAL_SECTION* cs);
KS_API void ConnDeleteCriticalSection(CONN_CRITICAL_SECTION* cs);

KS_API const char* ConnGetErrorName(int code);
KS_API int ConnMapOsError(int err);
KS_API const char* ConnGetConnErrnoName(int kind);
KS_API const char* ConnGetOsErrorName(int err);
KS_API const char* commonlib_get_version_info(void);

KS_API int _ConnCreateThread(void (*proc)(void*), void* arg, unsigned long* handle);
KS_API int _ConnTerminateThread(unsigned long handle);
KS_API void ConnSleep(int ms);
KS_API void ConnSetLockHook(void (*pre)(void), void (*post)(void));
KS_API long ConnGetGeneration(void);

KS_API void* ConnAllocBuffer(int size);
KS_API void ConnFreeBuffer(void* buffer, int size);
KS_API void* ConnDupBuffer(const void* data, int size);
KS_API void CleanupBufferPool(void);

/* ---- Settings and tracing ------------------------------------------------- */

KS_API extern int conn_trace_flags;

typedef int (*conn_configure_proc_t)(const char* application, TKVList* options, TKVList* annex,
                                     void* reserved);

KS_API int conn_set_environment(int argc, char** argv);
KS_API void conn_read_debug_flags(void);
KS_API void conn_update_trace_flags(void);
KS_API const char* conn_getenv(int argc, char** argv, const char* name, const char* option);
KS_API int conn_configure(const char* application, TKVList* options, TKVList* annex, void* reserved);
KS_API int conn_get_option(TKVList* options, const char* section, const char* key, int def);
KS_API int conn_get_log_option(TKVList* options, const char* key, int def);
KS_API int conn_register_configre_proc(conn_configure_proc_t proc);
KS_API void conn_configure_notify(const char* application, TKVList* options, TKVList* annex, void* reserved);
KS_API void conn_set_rebind_timeout(unsigned long seconds);
KS_API void conn_set_max_timeout(int seconds);
KS_API int conn_set_global_param(int parameter, int value);
KS_API int conn_get_max_timeout(void);
KS_API int conn_get_reuse_addr(void);
KS_API int ConnGetRebindDelay(void);
KS_API int ConnGetMaxFiles(void);
KS_API int conn_get_max_pending_writes(void);
KS_API int conn_get_max_bgtimer_timeout(void);
KS_API int conn_is_ipv6_enable(void);
KS_API int conn_enable_ipv6(void);
KS_API int GetSecurityVerboseLevel(void);
KS_API int conn_get_capabilites(void);
KS_API int ConnVerifyFileDescriptor(int descriptor);
KS_API int conn_adjust_rlimit(void);

/* Global parameters of conn_set_global_param. */
enum { CONN_PARAM_CLOSE_AT_EXCEPTION = 1, CONN_PARAM_MAX_LOOP_WAIT = 2, CONN_PARAM_BKGND_TIMERS_TOUT = 3 };

KS_API int conn_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KS_API int conn_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
KS_API void conn_dump(const char* title, const void* data, int size);

/* Connection parameter lists. */
KS_API const char* conn_cfg_get_host(XKVList* params);
KS_API int conn_cfg_get_port(XKVList* params);
KS_API const char* conn_cfg_get_path(XKVList* params);
KS_API const char* conn_cfg_get_address(XKVList* params);
KS_API int conn_cfg_add_inet_addr(XKVList* params, const char* host, int port);
KS_API int conn_cfg_add_inet_socket(XKVList* params, int port, int backlog);
KS_API int conn_cfg_add_unix_socket(XKVList* params, const char* path, int backlog);
KS_API int conn_cfg_add_unix_addr(XKVList* params, const char* path);
KS_API int conn_cfg_add_local_addr(XKVList* params, const char* host, int port);
KS_API const char* conn_cfg_get_main_option(XKVList* params, const char* option, const char* def);
KS_API const char* conn_cfg_get_transport_option(XKVList* params, const char* option, const char* def);
KS_API const char* conn_cfg_get_application_option(XKVList* params, const char* option, const char* def);
KS_API const char* conn_cfg_get_proxy_option(XKVList* params, const char* option, const char* def);
KS_API const char* conn_cfg_get_arg_option(int argc, char** argv, const char* name, const char* def);
KS_API int conn_cfg_configure_client(int argc, char** argv, XKVList* params);
KS_API int conn_cfg_configure_server(int argc, char** argv, int backlog, XKVList* params);
KS_API int conn_cfg_configure_properties(int argc, char** argv, XKVList* params);
KS_API int conn_cfg_parse_properties(const char* text, XKVList* params);

/* ---- Addresses ------------------------------------------------------------ */

KS_API int ConnInitAddress(CONN_ADDRESS* a, int family, int size, const char* arg1, int arg2);
KS_API int ConnInitPortAddress(CONN_ADDRESS* a, int port);
KS_API int ConnInitPipeAddress(CONN_ADDRESS* a, const char* path, int id);
KS_API int ConnInitHostPortAddress(CONN_ADDRESS* a, const char* host, int port);
KS_API int ConnInitSocketAddress(CONN_ADDRESS* a, const void* saddr, int size);
KS_API int conn_get_sockaddr_size(const void* saddr);
KS_API int ConnAddressCopy(const CONN_ADDRESS* src, CONN_ADDRESS* dest);
KS_API int ConnAddressAlloc(const CONN_ADDRESS* src, CONN_ADDRESS** dest);
KS_API int ConnAddressFree(CONN_ADDRESS* a);
/* The two-argument form is a copy; C++ callers also have the resolving form. */
KS_API int ConnAddressResolve(const CONN_ADDRESS* src, CONN_ADDRESS* dest);
KS_API int ConnAddressToString(const CONN_ADDRESS* a, char* str, unsigned size);
KS_API const char* ConnAddressToStringDebug(const CONN_ADDRESS* a, char* str, unsigned size);
KS_API const char* ConnSockAddrToStringDebug(const CONN_SOCKADDR* sa, char* str, unsigned size);
KS_API int ConnPrintIPAddress(const CONN_ADDRESS* a, char* str, unsigned size, int* len);
KS_API int ConnAddressPrint(const CONN_ADDRESS* a, const char* fmt, char* str, unsigned size);
KS_API int ConnAddressGetPort(const CONN_ADDRESS* a, int* port);
KS_API int ConnAddressGetHost(const CONN_ADDRESS* a, char* str, unsigned size);
KS_API int ConnGetSockAddrFamily(const CONN_ADDRESS* remoteHint, const CONN_ADDRESS* localHint, int* family);
KS_API int ConnGetAddressFamily(const CONN_SOCKADDR* sa);
KS_API int ConnIsValidDestinationPort(int port);
KS_API int ConnIsValidListenerPort(int port);
KS_API int ConnAddressGetSockAddrLocal(const CONN_ADDRESS* a, CONN_ADDRESS* out);
KS_API int ConnAddressGetSockAddrEx(const CONN_ADDRESS* a, CONN_ADDRESS* out, ADDR_RESOLUTION_MODE mode);
KS_API int ConnAddressGetSockAddr(const CONN_ADDRESS* a, CONN_ADDRESS* out);
KS_API int _ConnScanSocket(int fd, int mode, int timeout, int* result);
KS_API int ConnTestSocketIOError(int err);

struct in6_addr;
struct sockaddr_in6;
/* "[%s]:%u" of an IPv6 socket address; "invalid" (cut to size) when it cannot
   be formatted. */
KS_API int conn_ipv6_ntop(const struct sockaddr_in6* sa, char* buf, int size);
/* 1 for numeric IPv6 text (dotted IPv4 becomes IPv4-mapped; brackets are
   allowed), else 0. */
KS_API int conn_ipv6_aton(const char* text, struct in6_addr* out);
/* The bare socket address and its length, and a socket's local port; C++
   callers pass references, C callers pointers. */
#ifdef __cplusplus
KS_API int _ConnAddressGetSockAddrLocal(const CONN_ADDRESS* a, CONN_SOCKADDR& sa, int& size);
KS_API int _ConnAddressGetSockAddrEx(const CONN_ADDRESS* a, CONN_SOCKADDR& sa, int& size,
                                     ADDR_RESOLUTION_MODE mode);
KS_API int _ConnGetSockPort(int fd, int& port);
#else
KS_API int _ConnAddressGetSockAddrLocal(const CONN_ADDRESS* a, CONN_SOCKADDR* sa, int* size);
KS_API int _ConnAddressGetSockAddrEx(const CONN_ADDRESS* a, CONN_SOCKADDR* sa, int* size,
                                     ADDR_RESOLUTION_MODE mode);
KS_API int _ConnGetSockPort(int fd, int* port);
#endif

/* ---- Clocks --------------------------------------------------------------- */

KS_API ctime64_t g_ctime64(ctime64_t* out);
KS_API clock64_t g_clock64(void);
KS_API clock64_t update_clock(ctime64_t now);
KS_API int64_t conn_clock64ex(int* err);
KS_API int64_t conn_clock64(void);
KS_API void ConnDisableTimerThread(void);

/* ---- Name resolution ------------------------------------------------------ */

KS_API int conn_getaddrinfo(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr);
KS_API int conn_ipv6_getaddrinfo(const char* name, int port, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr,
                                 ADDR_RESOLUTION_MODE mode);
KS_API int conn_getnameinfo(const void* sa, int size, CONN_ADDRESS* fqdn);
KS_API int conn_ipv6_getnameinfo(const void* sa, int size, CONN_ADDRESS* fqdn);
KS_API int ConnCleanupResolver(void);

KS_EXTERN_C_END

#endif
