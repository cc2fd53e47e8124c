/* Kestova support routines over the connection library: object lists, the
   support allocation pair, option access, command-line lookups, one-shot
   timers, number texts, and the server registry. Plain C. */
#ifndef KESTOVA_GSUPPORT_H
#define KESTOVA_GSUPPORT_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "kestova/export.h"
#include "kestova/glist.h"
#include "kestova/kvlist.h"

/* Declares helpers for options, command lines, timers and number texts, and a registry of server
   records. A registry record is a server_info, linked to its neighbours in both directions; most
   registry calls name it by descriptor, the others by cluster id, location or the record's
   address. Cluster ids tie records together, so that role, status and next-server queries can work
   on a group instead of one connection. */
KS_EXTERN_C_BEGIN

/* LIST, NODE, the list functions and SpecialAlloc/SpecialFree are the
   common object list of kestova/glist.h. */
typedef PNODE (*list_allocate_proc)(void);
/* This type and list_allocate_proc match the two parameters of __install_list_block_allocator; a
   node has to go back through the partner of the function that supplied it. */
typedef void (*list_deallocate_proc)(PNODE node);

KS_API const char* GetOption(const char* section, const char* option, const char* def);
KS_API const char* GetOptionEx(const char* section, const char* option, const char* alias, const char* def);
KS_API void SetOption(const char* section, const char* option, const char* value);
KS_API int ClearOption(const char* section, const char* option);
KS_API void ClearSection(const char* section);

KS_API const char* ParamGetValue(int argc, char** argv, const char* name, const char* def);
KS_API int ParamIsPresent(int argc, char** argv, const char* name);

typedef void (*pfnTimerCallBack)(void* data);
/* The period is in whole seconds, while server_info_set_sync_timer takes milliseconds. */
KS_API void* TimerCreate(int seconds, pfnTimerCallBack callback, void* data);
KS_API int TimerDelete(void* handle);

KS_API int DivideInts(int dividend, int divisor);
/* Per-thread buffers: a text stays valid until the same thread calls again. */
KS_API const char* My_itoa(unsigned value);
/* Signed counterpart of My_itoa: -1 passed to My_itoa converts to 4294967295 with a 32-bit
   unsigned before the function sees it. */
KS_API const char* My_itoas(int value);
KS_API const char* My_ltoa(unsigned long value);
KS_API const char* GetDateTimeString(time_t t);
KS_API void DebugFatalErrorBreak(const char* text, const char* file, int line);
KS_API void SpecialDebugBreak(void);
KS_API const char* gsupport_get_version_info(void);

/* ---- Server registry ------------------------------------------------------- */
typedef int (*server_dispatch_func)(int fd, void* data);

typedef struct server_info {
    int srv_fd;
    char* srv_name;
    char* srv_appl_name;
    char* srv_appl_passwd;
    char* host;
    int port;
    int cluster_id;
    int srv_flags;
    int status;
    int rattempt;
    /* A plain number, set apart from sync_timer, which is a time structure; each has its own
       setter below. */
    unsigned long timer_id;
    struct timeval sync_timer;
    server_dispatch_func dispatch_func;
    struct server_info* srv_next;
    struct server_info* srv_prev;
    XKVList* proto_param;
} server_info;

KS_API server_info* server_info_create(int fd);
KS_API server_info* server_info_set(int fd, const char* srv_name, const char* appl_name, const char* passwd,
                                    server_dispatch_func dispatch_func);
KS_API void server_info_set_dispatch_func(int fd, server_dispatch_func dispatch_func);
KS_API server_dispatch_func server_info_get_dispatch(int fd);
KS_API const char* server_info_get_appl_name(int fd);
KS_API const char* server_info_get_appl_passwd(int fd);
KS_API server_info* server_info_find_by_fd(int fd);
KS_API server_info* server_info_find_by_cluster(int cluster_id);
KS_API server_info* server_info_find_by_location(const char* host, int port, int cluster_id);
KS_API void server_info_delete(int fd);
KS_API void server_info_delete_by_addr(server_info* si);
KS_API void server_info_set_location(int fd, const char* host, int port, int cluster_id);
KS_API void server_info_set_status(int fd, int stat);
KS_API int server_info_get_cluster_id(int fd);
KS_API int server_info_set_role(server_info* si, int new_role);
KS_API int server_info_find_primary(int cluster_id);
/* The cluster id comes before the descriptor here, and both are int, so swapped arguments compile
   without complaint. */
KS_API int server_info_get_next(int cluster_id, int fd);
KS_API int server_info_is_redundant(int cluster_id);
/* The status comes back in two parts, one as the result and one through other_status. */
KS_API int server_info_get_cluster_stat(int cluster_id, int fd, int* other_status);
/* In the timeval form of the record's field, 1500 milliseconds are 1 second and 500000
   microseconds. */
KS_API void server_info_set_sync_timer(server_info* si, int timeout_msec);
KS_API void server_info_set_async_timer(server_info* si, unsigned long id);
KS_API unsigned long server_info_get_async_timer(server_info* si);
/* The callback returns nothing, so it cannot report a failure or ask for a stop through a result. */
KS_API int server_info_check_sync_timers(int cluster_id, void (*callback)(server_info* si));
KS_API void server_info_print(server_info* si);

KS_EXTERN_C_END

#endif
