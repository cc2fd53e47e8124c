// The wait wrappers every queue uses: select and poll with the process-wide
// hooks and the select debug lines.
#ifndef KESTOVA_CONN_SELECTHOOKS_H
#define KESTOVA_CONN_SELECTHOOKS_H

#include "kestova/export.h"

#include <poll.h>
#include <sys/select.h>

typedef int (*CONN_PRESELECT_HOOK)(int nfds, fd_set* read, fd_set* write, fd_set* except,
                                   struct timeval* timeout);
typedef void (*CONN_POSTSELECT_HOOK)(int nfds, fd_set* read, fd_set* write, fd_set* except);

int conn_hooked_select_ex(int nfds, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout,
                          int& error);
extern "C" {
KS_API int conn_hooked_select(int nfds, fd_set* read, fd_set* write, fd_set* except, struct timeval* timeout);
KS_API void conn_set_select_hooks(CONN_PRESELECT_HOOK pre, CONN_POSTSELECT_HOOK post);
KS_API void conn_print_fd_set(int nfds, fd_set* set, const char* title);
KS_API int conn_hooked_poll(struct pollfd* fds, unsigned long n, int timeout);
}
// The lock hooks of every wait (set through the library's lock-hook call).
void ConnRunPreWaitHook();
void ConnRunPostWaitHook();

#endif
