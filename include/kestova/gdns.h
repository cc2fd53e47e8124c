/* Kestova: the connection library's asynchronous stub resolver (gdns_) and the
   records it answers with. Plain C. */
#ifndef KESTOVA_GDNS_H
#define KESTOVA_GDNS_H

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "kestova/conn.h"
#include "kestova/export.h"

KS_EXTERN_C_BEGIN

/* Result codes of the lookups: 0 answered from the cache, a positive request
   id (the handler follows), or one of these. */
#define GDNS_NOT_FOUND (-1)
#define GDNS_NO_MEMORY (-2)
#define GDNS_INIT_ERROR (-3)
#define GDNS_SEND_ERROR (-4)
#define GDNS_INVALID_PARAM (-5)
#define GDNS_INVALID_HANDLE (-6)
#define GDNS_UNKNOWN_ERROR (-7)
#define GDNS_INVALID_NAME (-8)

/* Flag of the lookups: 1 skips the cache (forward lookups then look in the
   hosts-file table only). */
#define GDNS_FLAG_NOCACHE 1

/* A chain of address-record addresses. */
typedef struct rd_a {
    struct rd_a* next;
    struct in_addr addr;
} rd_a;

/* A service record; port in host order. */
typedef struct rd_srv {
    struct rd_srv* next;
    uint16_t priority;
    uint16_t weight;
    uint16_t port;
    char* target;
} rd_srv;

/* A naming-authority pointer record; an empty character-string is null. */
typedef struct rd_naptr {
    struct rd_naptr* next;
    uint16_t order;
    uint16_t preference;
    char* flags;
    char* service;
    char* regexp;
    char* replacement;
} rd_naptr;

/* One address of a dual-stack answer: a socket address (kind 1) holding an
   IPv4 (size 16) or IPv6 (size 28) socket address with port 0, and the name
   that goes with it. */
typedef struct rd_aaaa {
    CONN_ADDRESS addr;
    CONN_ADDR_EX fqdn;
    struct rd_aaaa* next;
} rd_aaaa;

/* Handlers of a client: status 0 with data owned by the cache, -1 when the
   name or address does not exist, another negative code on error. */
typedef void (*GDNS_QUERY_HANDLER)(int handle, void* user_data, int status, struct hostent* host,
                                   time_t expiration_time);
typedef void (*GDNS_QUERY_HANDLER_2)(int handle, void* user_data, int status, void* cache_data,
                                     time_t expiration_time);

KS_API int gdns_open(GDNS_QUERY_HANDLER handler, int reserved);
KS_API int gdns_open_2(GDNS_QUERY_HANDLER_2 handler, int reserved);
KS_API int gdns_close(int h);
KS_API void gdns_cleanup(void);

KS_API int gdns_gethostbyname_ex(int h, const char* hostname, struct hostent** host, time_t* expiration,
                                 void* user_data, int flags);
KS_API int gdns_gethostbyname(int h, const char* hostname, struct hostent** host, time_t* expiration,
                              void* user_data);
/* Dual-stack lookup; *result points to the chosen address of the cached list
   (owned by the resolver). res_mode 0 prefers IPv4 (mapped) addresses, 1 IPv6. */
KS_API int gdns_getaddrinfo(int h, const char* hostname, CONN_ADDRESS** result, time_t* expiration,
                            void* user_data, int flags, int res_mode);
KS_API int gdns_gethostbyaddr_ex(int h, const struct in_addr* addr, struct hostent** host, time_t* expiration,
                                 void* user_data, int flags);
KS_API int gdns_gethostbyaddr(int h, const struct in_addr* addr, struct hostent** host, time_t* expiration,
                              void* user_data);
KS_API int gdns_getsrv_ex(int h, const char* name, rd_srv** srv_data, time_t* expiration, void* user_data,
                          int flags);
KS_API int gdns_getsrv(int h, const char* name, rd_srv** srv_data, time_t* expiration, void* user_data);
KS_API int gdns_getnaptr_ex(int h, const char* name, rd_naptr** naptr_data, time_t* expiration,
                            void* user_data, int flags);
KS_API int gdns_getnaptr(int h, const char* name, rd_naptr** naptr_data, time_t* expiration, void* user_data);

KS_API int gdns_abandon_request(int reqid);
KS_API int gdns_set_verbose_level(int level);
KS_API void gdns_sync_call_back(int h, void* user_data, int status, struct hostent* host,
                                time_t expiration_time);
/* The "dns-server" option: a numeric address becomes the only server. */
KS_API void gdns_set_gdns_server(const char* name);

KS_EXTERN_C_END

#endif
