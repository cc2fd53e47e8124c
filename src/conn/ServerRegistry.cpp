// The process-wide registry of server records, one per descriptor.
#include "kestova/conn_api.h"
#include "kestova/gformat.h"
#include "kestova/gsupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace {
// Keeps one linked list of server records, looked up by descriptor, by cluster or by location.
// Records that share a cluster_id form a group, in which the role functions move the primary role
// between members. The low four bits of srv_flags hold the role, 1 for primary and 2 for backup,
// and higher bits hold its history. Each record owns copies of its strings, which
// server_info_delete_by_addr frees with it. Synchronous timers are only deadlines stored in the
// records, so they expire when server_info_check_sync_timers is called.
constinit server_info* server_info_list = nullptr;

char* Copy(const char* s) {
    return s ? tstrdup(s) : nullptr;
}
// A null s leaves the field as it is, so this cannot clear a field. The copy is made before the
// old text is freed, which lets s point into the field being replaced.
void Replace(char*& field, const char* s) {
    if (!s)
        return;
    char* c = Copy(s);
    tfree(field);
    field = c;
}
int Role(const server_info* si) {
    return si->srv_flags & 0xf;
}
} // namespace

server_info* server_info_create(int fd) {
    auto* si = static_cast<server_info*>(tmalloc(static_cast<int>(sizeof(server_info))));
    // Zero is the "not set" value throughout: no strings, no role, no timer, cluster 0.
    std::memset(si, 0, sizeof *si);
    si->srv_fd = fd;
    // New records go to the front, so searches meet the newest first. The descriptor is not
    // checked for an existing record; the setters search before they call this.
    si->srv_next = server_info_list;
    if (server_info_list)
        server_info_list->srv_prev = si;
    server_info_list = si;
    return si;
}

server_info* server_info_find_by_fd(int fd) {
    for (server_info* si = server_info_list; si; si = si->srv_next)
        if (si->srv_fd == fd)
            return si;
    return nullptr;
}

server_info* server_info_set(int fd, const char* srv_name, const char* appl_name, const char* passwd,
                             server_dispatch_func dispatch_func) {
    server_info* si = server_info_find_by_fd(fd);
    if (!si)
        si = server_info_create(fd);
    // Overwritten even with null, unlike the three strings below, where null keeps the old value.
    si->dispatch_func = dispatch_func;
    Replace(si->srv_name, srv_name);
    Replace(si->srv_appl_name, appl_name);
    Replace(si->srv_appl_passwd, passwd);
    return si;
}

void server_info_set_dispatch_func(int fd, server_dispatch_func dispatch_func) {
    server_info* si = server_info_find_by_fd(fd);
    if (!si)
        si = server_info_create(fd);
    si->dispatch_func = dispatch_func;
}

server_dispatch_func server_info_get_dispatch(int fd) {
    server_info* si = server_info_find_by_fd(fd);
    return si ? si->dispatch_func : nullptr;
}
const char* server_info_get_appl_name(int fd) {
    server_info* si = server_info_find_by_fd(fd);
    // The text still belongs to the record and lasts until it is replaced or the record is
    // deleted.
    return si ? si->srv_appl_name : nullptr;
}
const char* server_info_get_appl_passwd(int fd) {
    server_info* si = server_info_find_by_fd(fd);
    return si ? si->srv_appl_passwd : nullptr;
}

server_info* server_info_find_by_cluster(int cluster_id) {
    for (server_info* si = server_info_list; si; si = si->srv_next)
        if (si->cluster_id == cluster_id)
            return si;
    return nullptr;
}

server_info* server_info_find_by_location(const char* host, int port, int cluster_id) {
    // A record without a host never matches, and neither does a null host argument.
    for (server_info* si = server_info_list; si; si = si->srv_next)
        if (si->cluster_id == cluster_id && si->port == port && si->host && host &&
            conn_hostcmp(si->host, host) == 0)
            return si;
    return nullptr;
}

void server_info_delete_by_addr(server_info* si) {
    if (!si)
        return;
    // A record with no predecessor is either the head or not linked; the second test keeps an
    // unlinked one from changing the head.
    if (si->srv_prev)
        si->srv_prev->srv_next = si->srv_next;
    else if (server_info_list == si)
        server_info_list = si->srv_next;
    if (si->srv_next)
        si->srv_next->srv_prev = si->srv_prev;
    // The timer must go while the record still exists to supply its id.
    if (si->timer_id)
        conn_delete_timer(static_cast<unsigned>(si->timer_id));
    tfree(si->srv_name);
    tfree(si->srv_appl_name);
    tfree(si->srv_appl_passwd);
    tfree(si->host);
    XKVListFree(si->proto_param);
    tfree(si);
}

void server_info_delete(int fd) {
    server_info_delete_by_addr(server_info_find_by_fd(fd));
}

void server_info_set_location(int fd, const char* host, int port, int cluster_id) {
    // Unlike the dispatch setter, this does not create a record for an unknown descriptor.
    server_info* si = server_info_find_by_fd(fd);
    if (!si)
        return;
    Replace(si->host, host);
    si->port = port;
    si->cluster_id = cluster_id;
}

void server_info_set_status(int fd, int stat) {
    if (server_info* si = server_info_find_by_fd(fd))
        si->status = stat;
}

int server_info_get_cluster_id(int fd) {
    server_info* si = server_info_find_by_fd(fd);
    return si ? si->cluster_id : 0;
}

int server_info_set_role(server_info* si, int new_role) {
    if (!si)
        return -1;
    // Storing only the role also wipes the history bits of the record.
    si->srv_flags = new_role & 0xf;
    if (new_role == 1) {
        // A cluster keeps one primary: the former one becomes backup with 0x10, the mark that it
        // was primary. If fd 7 is primary and fd 5 is given role 1, fd 7 ends with 0x12 and the
        // result is 5.
        for (server_info* o = server_info_list; o; o = o->srv_next)
            if (o != si && o->cluster_id == si->cluster_id && Role(o) == 1)
                o->srv_flags = 2 | 0x10;
        return si->srv_fd;
    }
    // With any other role, the first backup marked 0x10 takes over as primary and loses its mark.
    // Continuing the example, giving fd 5 role 2 sets fd 7 back to 1 and returns 7; -5 means that
    // no such backup exists.
    for (server_info* o = server_info_list; o; o = o->srv_next)
        if (o != si && o->cluster_id == si->cluster_id && Role(o) == 2 && (o->srv_flags & 0x10)) {
            o->srv_flags = 1;
            return o->srv_fd;
        }
    return -5;
}

int server_info_find_primary(int cluster_id) {
    for (server_info* si = server_info_list; si; si = si->srv_next)
        if (si->cluster_id == cluster_id && Role(si) == 1)
            return si->srv_fd;
    return -1;
}

int server_info_get_next(int cluster_id, int fd) {
    server_info* si = server_info_list;
    // Start with -5, then pass the descriptor last returned. That record must still be listed,
    // because an unknown descriptor gives 0, the same as the end of the cluster.
    if (fd != -5) {
        server_info* at = server_info_find_by_fd(fd);
        if (!at)
            return 0;
        si = at->srv_next;
    }
    for (; si; si = si->srv_next)
        if (si->cluster_id == cluster_id)
            return si->srv_fd;
    return 0;
}

int server_info_is_redundant(int cluster_id) {
    for (server_info* si = server_info_list; si; si = si->srv_next)
        if (si->cluster_id == cluster_id && (Role(si) == 1 || Role(si) == 2))
            return 1;
    return 0;
}

int server_info_get_cluster_stat(int cluster_id, int fd, int* other_status) {
    int mine = 0, other = 0;
    for (server_info* si = server_info_list; si; si = si->srv_next) {
        if (si->cluster_id != cluster_id)
            continue;
        // The sum packs both values into one number: status 256 with role 1 gives 257. If the
        // cluster has several other records, the last one in the list decides other.
        if (si->srv_fd == fd)
            mine = si->status + si->srv_flags;
        else
            other = si->status + si->srv_flags;
    }
    if (other_status)
        *other_status = other;
    return mine;
}

void server_info_set_sync_timer(server_info* si, int timeout_msec) {
    if (!si)
        return;
    // An all-zero time means that no timer is set, so a negative timeout cancels it.
    if (timeout_msec < 0) {
        si->sync_timer = timeval{};
        return;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    // The sum may pass one second and is carried over. At 900000 us a timeout of 1250 ms gives
    // 1150000 us, so the seconds grow by 1 + 1 and 150000 us remain.
    long long us = static_cast<long long>(now.tv_usec) + static_cast<long long>(timeout_msec % 1000) * 1000;
    si->sync_timer.tv_sec = now.tv_sec + timeout_msec / 1000 + static_cast<time_t>(us / 1000000);
    si->sync_timer.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void server_info_set_async_timer(server_info* si, unsigned long id) {
    // Only stores the id; a timer set earlier is not deleted here.
    if (si)
        si->timer_id = id;
}
unsigned long server_info_get_async_timer(server_info* si) {
    return si ? si->timer_id : 0;
}

int server_info_check_sync_timers(int cluster_id, void (*callback)(server_info* si)) {
    timeval now{};
    gettimeofday(&now, nullptr);
    long long best = 0;
    server_info* si = server_info_list;
    while (si) {
        // Taken first: the callback may delete its own record.
        server_info* next = si->srv_next;
        if (si->cluster_id == cluster_id && (si->sync_timer.tv_sec || si->sync_timer.tv_usec)) {
            // Milliseconds to the deadline: from 10.900000 to 12.150000 this is 2000 - 750 = 1250.
            // Less than one millisecond left truncates to 0 and counts as expired.
            long long left = static_cast<long long>(si->sync_timer.tv_sec - now.tv_sec) * 1000 +
                             (static_cast<long long>(si->sync_timer.tv_usec) - now.tv_usec) / 1000;
            if (left > 0) {
                // Only positive values reach best, so 0 can stand for "none yet" and, as the
                // result, for "no timer pending".
                if (best == 0 || left < best)
                    best = left;
            } else {
                // Cleared before the callback, so that the callback can set a new deadline or
                // delete the record. A deadline it sets is not part of this call's result.
                si->sync_timer = timeval{};
                if (callback)
                    callback(si);
            }
        }
        si = next;
    }
    return static_cast<int>(best);
}

void server_info_print(server_info* one) {
    // With a record given, the loop runs once for it; with null it walks the whole list.
    for (server_info* si = one ? one : server_info_list; si; si = one ? nullptr : si->srv_next) {
        static const char* const roles[] = {"Unkn", "Prim", "Bkup"};
        int role = Role(si);
        // Only one history mark is shown, and the first match wins: 0x10 hides 0x20 and 0x40.
        const char* history = (si->srv_flags & 0x10)   ? "/wasPrim"
                              : (si->srv_flags & 0x20) ? "/wasBkup"
                              : (si->srv_flags & 0x40) ? "/1st"
                                                       : "";
        const char* status = si->status == 0     ? "/disc"
                             : si->status == 256 ? "/Conn"
                             : si->status == 512 ? "/WARM"
                             : si->status == 768 ? "/HOT"
                                                 : "/???";
        char timer[32] = "", sync[48] = "";
        if (si->timer_id)
            std::snprintf(timer, sizeof timer, " timer=%lx", si->timer_id);
        if (si->sync_timer.tv_sec || si->sync_timer.tv_usec)
            std::snprintf(sync, sizeof sync, " sync_timer=%d.%d", static_cast<int>(si->sync_timer.tv_sec),
                          static_cast<int>(si->sync_timer.tv_usec));
        // The role can be as high as 15 but the table has three names, so larger values print
        // "ERR" instead of reading past its end.
        comlib_printf(0, "%d %s %s at %s:%d (id %d) %s%s%s%s%s\n", si->srv_fd,
                      si->srv_name ? si->srv_name : "NULL", si->srv_appl_name ? si->srv_appl_name : "NULL",
                      si->host ? si->host : "NULL", si->port, si->cluster_id, role <= 2 ? roles[role] : "ERR",
                      history, status, timer, sync);
    }
}
