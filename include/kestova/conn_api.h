/* Kestova connection library: the handle interface (Conn*), the descriptor
   interface (conn_*) and the application framing record. Plain C. */
#ifndef KESTOVA_CONN_API_H
#define KESTOVA_CONN_API_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "kestova/conn.h"
#include "kestova/export.h"
#include "kestova/kvlist.h"

KS_EXTERN_C_BEGIN

/* ---- Handle interface ------------------------------------------------------ */
KS_API int ConnStartupEx(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_INSTANCE** result);
KS_API int ConnStartup(int provider, int type, CONN_INSTANCE* base);
KS_API int ConnShutDown(void);
KS_API int ConnCleanup(void);
KS_API int ConnGetInstance(CONN_INSTANCE** result);
KS_API int ConnGetTlsInstance(CONN_INSTANCE** result);
KS_API int ConnSetGlobalInstance(void);
KS_API int ConnClrGlobalInstance(void);
KS_API void ConnDLLCleanup(void);
KS_API int ConnInitNetwork(void);
KS_API int ConnCleanupNetwork(void);
KS_API void ConnTest(void);

KS_API int ConnCreateServer(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* local,
                            int backlog, CONN_HANDLE** port);
KS_API int ConnConnectEx(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* remote,
                         const CONN_ADDRESS* local, CONN_HANDLE** port);
KS_API int ConnConnect(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* remote,
                       CONN_HANDLE** port);
KS_API int ConnCreateConnection(const CONN_CREATE* info, CONN_EVENT_PROC proc, int fd, int type, int flags,
                                CONN_HANDLE** handle);
KS_API int ConnCreateFile(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_HANDLE** port);
KS_API int ConnWrite(CONN_HANDLE* handle, const void* data, unsigned size, const CONN_ADDRESS* to);
KS_API int ConnClose(CONN_HANDLE* handle, int flags);
KS_API int ConnCloseEx(CONN_HANDLE** handle, int flags);
KS_API int ConnIsValidConnection(CONN_HANDLE* handle);
KS_API int ConnControl(CONN_HANDLE* handle, int cmd, void* arg, int size);
KS_API int ConnIoCtl(CONN_HANDLE* handle, int cmd, void* arg, int size);
/* A control of ConnIoCtl: what the connection's socket holds, asked under the connection's lock (so the
 * socket cannot be closed meanwhile). The argument is two int32_t: the bytes the peer has not acknowledged,
 * then the bytes not sent yet (-1 where the system cannot tell). 1012 for a connection without a socket. */
enum { CONN_IOCTL_SOCKET_QUEUES = 23 };
KS_API int ConnDispatchEvent(CONN_HANDLE* handle, CONN_EVENT* event);
KS_API int ConnGetAddress(CONN_HANDLE* handle, CONN_ADDRESS* local, CONN_ADDRESS* remote);
KS_API int ConnQueryConnection(CONN_HANDLE* handle, uint64_t id, void** cookie);
KS_API int ConnSetupConnection(CONN_HANDLE* handle, uint64_t id, void* cookie);
KS_API int ConnReleaseConnection(CONN_HANDLE* handle);
KS_API int ConnUpgradeSecurity(CONN_HANDLE* handle, XKVList* params, int flags, const void* data,
                               unsigned size);

KS_API int ConnCreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout, CONN_HTIMER** timer);
KS_API int ConnCreateConnectionTimer(CONN_HANDLE* handle, int timeout, int id, CONN_HTIMER** timer);
KS_API int ConnDeleteTimer(CONN_HTIMER** timer);
KS_API int ConnDefaultEventProc(CONN_EVENT* event);

KS_API int ConnPoll(int mode, int timeout, int* nRequests);
KS_API int ConnPollSet(fd_set* ports, int mode, int timeout, int* nRequests);
KS_API int ConnPollConnection(CONN_HANDLE* handle, int mode, int timeout, int* nRequests);
KS_API int ConnSendEvent(CONN_INSTANCE* instance, int event, const void* data, int size);

/* The process-wide registry of transport factories (a factory is an object of
   the library's C++ kind): the queues ask it for a transport they do not
   make themselves. In C++ both forms of UnRegisterPortFactory are overloads
   with C++ names, below; C sees the form by name under its C name. */
#ifdef __cplusplus
class PortFactory;
KS_API int RegisterPortFactory(PortFactory* factory);
#else
struct PortFactory;
KS_API int RegisterPortFactory(struct PortFactory* factory);
#endif
#ifndef __cplusplus
KS_API int UnRegisterPortFactory(const char* name);
#endif

KS_API int ConnGetErrorInfo(const CONN_EVENT* event, char* msg, int size, int* cerr, int* oerr);
KS_API int ConnProtoByName(const char* name);
KS_API int ConnProviderByName(const char* name);

/* ---- Application framing --------------------------------------------------- */
struct connection; /* the library's record of one legacy connection */

typedef struct protocol {
    int (*proto_init)(struct connection* c);
    int (*proto_dispose)(struct connection* c);
    int (*proto_packet_length)(struct connection* c, const unsigned char* data, int count);
    int (*proto_process_input)(struct connection* c, const unsigned char* data, int length,
                               unsigned char** out, int* out_length);
    int (*proto_process_output)(struct connection* c, const unsigned char* data, int count,
                                unsigned char** out, int* out_length);
    int (*proto_configure)(struct connection* c, XKVList* params);
    int (*proto_output_length)(struct connection* c, const unsigned char* data, int count);
    int (*proto_output_copy)(struct connection* c, const unsigned char* data, int count, unsigned char* dest,
                             int offset, int length);
    int pkt_header_len;
} protocol;

/* The record's descriptor and the framing's own per-connection pointer. */
KS_API int conn_record_socket(const struct connection* c);
KS_API void* conn_record_private_data(const struct connection* c);
KS_API void conn_record_set_private_data(struct connection* c, void* data);

KS_API extern protocol conn_simple_protocol;
KS_API extern protocol addp_protocol;
KS_API extern protocol kpl_protocol;
KS_API extern protocol setup_protocol;
KS_API extern protocol conn_tcp_protocol;
KS_API extern protocol conn_udp_protocol;

/* ---- Descriptor interface ----------------------------------------------------- */
struct request; /* a received message: see conn_request_data */
/* An all-zero queue is empty. (The library's own sources share this definition.) */
#ifndef KESTOVA_CONN_QUEUE_DEFINED
#define KESTOVA_CONN_QUEUE_DEFINED
struct conn_queue {
    struct request* q_head;
    struct request* q_tail;
};
#endif
typedef struct conn_queue conn_queue;

typedef void (*conn_handler_proc)(int socket);
typedef void (*conn_request_proc)(conn_queue* queue);

/* Mode bits of the connect functions. */
enum { C2K_MODE_ASYNC = 1, C2K_MODE_MT = 2, C2K_MODE_UNIX = 16, C2K_PROTO_UDP = 256 };
#define C2K_TIMEOUT(ms) (((ms)&0x1fffff) << 10)

typedef struct conn_thread_data {
    int m_conn_errno;
    int m_exception_cause;
} conn_thread_data;

KS_API int conn_startup_ex(int argc, char** argv, int provider, int thread_mode);
KS_API int conn_startup(void);
KS_API int conn_cleanup(void);
KS_API int conn_main_loop(void);
KS_API int conn_shutdown(void);
KS_API void conn_do_clearance(void);
KS_API void conn_ignore_signals(void);

KS_API int conn_scan_socket_msec(int fd, int timeout_ms, int mode);
KS_API int conn_scan_socket(int fd, int timeout_s, int mode);
KS_API int conn_scan_input(int fd, int timeout_s);
KS_API int conn_do_multi_scan(int mode, fd_set* set, int timeout_ms);
KS_API int conn_multi_scan(fd_set* set, int timeout_ms, int mode);
/* The same until a wall-clock stop time (0 ms once it has passed); a null stop gives -1. */
KS_API int conn_scan_socket_stv(int fd, const struct timeval* stop, int mode);
KS_API int conn_multi_scan_stv(fd_set* set, const struct timeval* stop, int mode);
KS_API int conn_check_socket_status(int fd);
KS_API int conn_process_timers(void);

KS_API int conn_connect(int mode, XKVList* params, conn_handler_proc connect_handler,
                        conn_handler_proc exception_handler, conn_queue* queue);
KS_API int conn_connect_to(int mode, const char* host, int port, conn_handler_proc connect_handler,
                           conn_handler_proc exception_handler, protocol* proto, conn_queue* queue);
/* local may be null; with C2K_MODE_UNIX both point to struct sockaddr_un. */
KS_API int conn_connect_ex(int mode, const struct sockaddr_in* local, const struct sockaddr_in* remote,
                           conn_handler_proc connect_handler, conn_handler_proc exception_handler,
                           protocol* proto, conn_queue* queue);
/* A datagram connection: connected with a remote address, only bound without. */
KS_API int conn_create_udp_connection2(int mode, const struct sockaddr_in* local,
                                       const struct sockaddr_in* remote, conn_handler_proc exception_handler,
                                       conn_request_proc request_handler, conn_queue* queue);
KS_API int conn_create_udp_connection(const struct sockaddr_in* local, const struct sockaddr_in* remote,
                                      conn_handler_proc exception_handler, conn_request_proc request_handler,
                                      conn_queue* queue);
KS_API int conn_connect_to_server(const char* host, int port, conn_handler_proc exception_handler,
                                  conn_queue* queue);
KS_API int conn_async_connect_to_server(const char* host, int port, conn_handler_proc connect_handler,
                                        conn_handler_proc exception_handler, conn_queue* queue);
KS_API int conn_create_server(int port, int backlog, conn_handler_proc new_handler,
                              conn_handler_proc exception_handler, conn_queue* queue);
KS_API int conn_create_server_ex(const struct sockaddr_in* addr, int backlog, conn_handler_proc new_handler,
                                 conn_handler_proc exception_handler, protocol* proto, conn_queue* queue);
KS_API int conn_new_server(int mode, XKVList* params, conn_handler_proc new_handler,
                           conn_handler_proc exception_handler, conn_queue* queue);
KS_API int conn_connect_to_unix_server(const char* path, conn_handler_proc exception_handler,
                                       conn_queue* queue);
KS_API int conn_async_connect_to_unix_server(const char* path, conn_handler_proc connect_handler,
                                             conn_handler_proc exception_handler, conn_queue* queue);
KS_API int conn_upgrade_security(int fd, XKVList* params, int server, const void* data, int size);
KS_API int setup_client_protocol_configure(const char* server);
KS_API int setup_server_protocol_configure(void);
/* Kept for older callers: they have no effect (see each). */
KS_API void conn_set_mode(int mode);
KS_API void conn_set_max_packet_length(int length);
KS_API void conn_print_stats(void);
KS_API int conn_disable_output(int fd);
KS_API int conn_enable_output(int fd);
KS_API XKVList* conn_stats_xkvlist(void);
KS_API int conn_set_buffer_cache_limit(int limit);
KS_API int conn_flush_all_out(void);
KS_API int conn_disable_input(int fd);
KS_API int conn_enable_input(int fd);
KS_API int conn_write_now(int fd, const void* data, int length);
/* The key-value print filter ("log-filter"): both lists null removes it; 1000 when refused or
   without an instance. */
KS_API int ConnSetTKVListPrintFilter(const TKVList* options, const TKVList* data);
KS_API KVLIST_FILTER ConnGetTKVListPrintFilter(void);
KS_API int conn_register_output_handler(int fd, conn_handler_proc handler);
KS_API int conn_unregister_output_handler(int fd);
KS_API int kpl_configure(XKVList* params);
KS_API int setup_protocol_from_xkvlist(int fd, XKVList* params);
KS_API void conn_set_default_proto_params(XKVList* params);
KS_API int ConnCreateThreadQueue(CONN_INSTANCE* lib, int provider);
KS_API int conn_register_input_handler(int fd, conn_handler_proc handler);
KS_API int conn_unregister_input_handler(int fd);
KS_API int conn_close(int fd);
KS_API int conn_close_ex(int fd, int mode);

KS_API int conn_set_input_handler(int fd, conn_handler_proc handler);
KS_API int conn_set_exception_handler(int fd, conn_handler_proc handler);
KS_API int conn_set_request_handler(int fd, conn_request_proc handler);
KS_API int conn_change_request_handler(int fd, conn_request_proc handler, conn_queue* queue);
KS_API struct request* conn_get_request_from_queue(conn_queue* queue);
KS_API void conn_add_request_to_queue(conn_queue* queue, struct request* req);
/* With copy 0 the request takes the data, which must come from ConnAllocBuffer. */
KS_API struct request* conn_add_data_to_queue(conn_queue* queue, const void* data, int length, int fd,
                                              int copy);
KS_API int conn_queue_is_empty(conn_queue* queue);
KS_API void conn_move_queue(conn_queue* dest, conn_queue* src, int fd);
KS_API void conn_free_queue(conn_queue* queue);
KS_API void conn_clear_queue(conn_queue* queue, int fd);
KS_API void conn_free_request(struct request* req);
/* The sender address of a datagram request: 0, or 1 for a missing argument. */
KS_API int conn_udp_get_addr(const struct request* req, struct sockaddr_in* addr);
KS_API int conn_udp_get_ipv6_addr(const struct request* req, CONN_SOCKADDR* addr);
/* The fields of a request: its bytes, their length and its descriptor. */
KS_API const unsigned char* conn_request_data(const struct request* req);
KS_API int conn_request_length(const struct request* req);
KS_API int conn_request_socket(const struct request* req);

KS_API int conn_write(int fd, const void* data, int length);
KS_API int conn_sendto(int fd, const void* data, int size, const struct sockaddr_in* to);
KS_API int conn_read(int fd);
KS_API int conn_output_queue_length(int fd);
KS_API int conn_output_queue_status(int fd);
KS_API int conn_flush_socket(int fd);
KS_API int conn_alive(int fd);
KS_API int conn_connected(int fd);
KS_API int conn_is_valid(int fd);
KS_API int conn_get_parent_sock(int fd);
KS_API struct connection* conn_find_no_lock(int fd);
KS_API int conn_get_sock_name(int fd, int* port);
KS_API int conn_get_peer_name(int fd, char* host, int* port);
KS_API conn_thread_data* conn_get_errno(void);
KS_API int conn_errno_mt(void);
KS_API int* conn_get_exception_cause(void);
KS_API int conn_exception_cause_mt(void);
KS_API conn_thread_data* conn_get_thread_data(void);
KS_API int conn_get_exception_addr(void);

typedef void (*conn_timer_proc)(void* arg);
KS_API unsigned conn_add_timer(int ms, conn_timer_proc callback, void* arg);
KS_API unsigned conn_add_mt_timer(int fd, int ms, conn_timer_proc callback, void* arg);
KS_API unsigned conn_add_bkgnd_timer(conn_timer_proc callback, void* arg);
KS_API int conn_delete_timer(unsigned id);
KS_API void conn_delete_bkgnd_timer(unsigned id);

KS_API int conn_set_protocol(int fd, protocol* proto);
KS_API protocol* conn_set_default_protocol(protocol* proto);
KS_API protocol* _conn_set_default_protocol(protocol* proto);
KS_API protocol* conn_set_server_default_protocol(protocol* proto);
KS_API int conn_get_proto_by_ref(const protocol* proto);
KS_API int conn_get_proto_by_name(const char* name);
KS_API protocol* conn_get_protocol_by_name(const char* name);
KS_API int conn_is_default_protocol(const char* name);
KS_API int conn_is_default_transport(const char* name);
KS_API const char* ConnGetProtocolNameDebug(int id);
KS_API XKVList* conn_get_default_proto_params(void);
KS_API void conn_clr_default_proto_params(void);
KS_API int conn_protocol_reconfig(int fd, XKVList* params);
KS_API int setup_protocol_by_fd(int fd, XKVList* params);
KS_API int addp_xoff(int fd, int seconds);
KS_API int addp_xon(int fd);
KS_API int addp_xconfig(void);

KS_API int conn_set_non_blocking(int sd, int flag);
KS_API int conn_set_nodelay(int sd, int flag);
KS_API int conn_set_tos(int sd, int tos);
KS_API int conn_get_tos(int sd);
KS_API int conn_gethostbyname(struct sockaddr_in* addr, const char* host, int port);
KS_API int conn_hostcmp(const char* a, const char* b);

KS_EXTERN_C_END

#ifdef __cplusplus
/* The overloaded forms, with C++ names: a pass over the connections of a
   descriptor set (the set becomes those with messages) or over one
   connection, and the removal of a factory by its name or by its object. */
KS_API int _ConnPoll(fd_set* ports, int mode, int timeout, int* nRequests);
KS_API int _ConnPoll(CONN_HANDLE* handle, int mode, int timeout, int* nRequests);
KS_API int UnRegisterPortFactory(const char* name);
KS_API int UnRegisterPortFactory(PortFactory* factory);
#endif

#endif
