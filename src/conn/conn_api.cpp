// The descriptor interface: the plain-function face of the library, written
// over the handle interface. A descriptor is a connection handle's number.
#include "kestova/conn_api.h"
#include "conn/ConnLib.h"
#include "conn/ConnQueue.h"
#include "conn/ConnSettings.h"
#include "conn/ConnWriteFlush.h"
#include "conn/ConnectionPort.h"
#include "kestova/gconf.h"
#include "service/kv/KVListFilter.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <new>
#include <set>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// conn_main_loop runs while this is zero. conn_shutdown adds one to stop it and conn_do_clearance
// takes one back.
std::atomic<int> leave_counter{0};
// Holds a non-null protocol at all times, since each setter replaces null with
// conn_simple_protocol. _conn_set_default_protocol swaps it out for a single connection, and being
// atomic lets that read and reset happen as one step.
std::atomic<protocol*> client_default{&conn_simple_protocol};
std::atomic<protocol*> server_default{&setup_protocol};
// Owned here and guarded by QueueLock(). Callers receive duplicates and setters store duplicates,
// so the stored list can be freed or replaced without touching a list someone else holds.
constinit XKVList* pending_params = nullptr;
// One record per thread, so an error stored by FailApi on one thread is not seen by conn_errno_mt
// on another.
thread_local conn_thread_data thread_data{};

// Does no range check of its own: Control and the other functions that call it turn away a
// negative fd first.
CONN_HANDLE* H(int fd) {
    return ConnHandleOf(fd);
}

// A single lock covers the operations on every request queue and also pending_params, so code
// already inside it should stay short.
ConnCriticalSection& QueueLock() {
    return *ConnGetQueueLock();
}

// Despite the name, the stored list stays in place; the caller gets a copy and must free it with
// XKVListFree. The list is dropped only by conn_clr_default_proto_params or by a new set. The
// result is null when nothing is pending.
XKVList* TakePendingParams() {
    ConnLock lock(QueueLock());
    return pending_params ? XKVListDup(pending_params) : nullptr;
}

// Gives callers a one-line failure exit: it traces the call text, keeps the code for conn_errno_mt
// and returns -1. Nothing here resets the stored code on success, so it is meaningful only right
// after a call that failed.
int FailApi(const char* text, int rc) {
    CONN_TRACE_FAILED_API(text, rc);
    thread_data.m_conn_errno = rc;
    return -1;
}

int Control(int fd, int cmd, void* arg, int size) {
    // A negative descriptor never reaches the library. Callers compare the result with 0, so 1024
    // reads as an ordinary failure.
    if (fd < 0)
        return 1024;
    return ConnIoCtl(H(fd), cmd, arg, size);
}

// Opens a client connection: the shared part of every connect function.
int ConnectTo(int mode, const CONN_ADDRESS& remote, const CONN_ADDRESS* local,
              conn_handler_proc connect_handler, conn_handler_proc exception_handler, protocol* proto,
              conn_queue* queue, XKVList* params) {
    CONN_CREATE info{};
    info.flags = mode;
    // The protocol is chosen in this order: an explicit proto, then UDP from the mode bits, then
    // the "protocol" parameter, then the client default. A proto passed together with
    // C2K_PROTO_UDP therefore wins over the UDP bit.
    if (proto) {
        info.protoid = conn_get_proto_by_ref(proto);
        info.proto = proto;
    } else if (mode & C2K_PROTO_UDP) {
        info.protoid = CONN_PROTO_UDP;
    } else {
        const char* name = params ? XKVListGetStringValue(params, "protocol", nullptr) : nullptr;
        int id = name ? ConnProtoByName(name) : CONN_PROTO_DEFAULT;
        // A missing name, the name "default" and any id below it all end at the client default.
        // The default is only read here, not reset as _conn_set_default_protocol would do.
        if (id <= CONN_PROTO_DEFAULT) {
            protocol* def = client_default.load();
            info.protoid = conn_get_proto_by_ref(def);
            info.proto = def;
        } else {
            info.protoid = id;
        }
    }
    // No connection is requested with the placeholder id; if the lookup still gives
    // CONN_PROTO_DEFAULT, it becomes the simple protocol.
    if (info.protoid == CONN_PROTO_DEFAULT)
        info.protoid = CONN_PROTO_SIMPLE;
    info.proto_params = params;
    // Both this and info are locals, so the pointer placed in init_ex is good only until this
    // function returns.
    _CONN_HANDLERS handlers{queue, reinterpret_cast<conn_handler_t>(connect_handler),
                            reinterpret_cast<conn_handler_t>(exception_handler)};
    info.init_ex = &handlers;
    if (conn_debug_open) {
        char text[300];
        conn_printf("conn_connect_to(%x, %s, %s)\n", static_cast<unsigned>(mode),
                    (mode & C2K_MODE_UNIX) ? "UNIX " : "IP",
                    ConnAddressToStringDebug(&remote, text, sizeof text));
    }
    CONN_HANDLE* port = CONN_NO_HANDLE;
    int rc = ConnConnectEx(&info, nullptr, &remote, local, &port);
    // Codes below 1000 count as success throughout this interface, so a nonzero rc here does not
    // by itself mean that the connect failed.
    if (rc >= 1000)
        return FailApi("ConnConnectEx(&info,0,remote,local,&port)", rc);
    return ConnHandleNumber(port);
}

int Listen(int mode, const CONN_ADDRESS& local, int backlog, const char* name, conn_handler_proc new_handler,
           conn_handler_proc exception_handler, protocol* proto, conn_queue* queue, XKVList* params) {
    CONN_CREATE info{};
    info.flags = mode;
    info.name = const_cast<char*>(name);
    // UDP takes precedence over proto here, the reverse of ConnectTo. For other modes a null proto
    // means the server default, which is read and left in place for later servers.
    if (mode & C2K_PROTO_UDP) {
        info.protoid = CONN_PROTO_UDP;
    } else {
        protocol* p = proto ? proto : server_default.load();
        info.protoid = conn_get_proto_by_ref(p);
        info.proto = p;
    }
    info.proto_params = params;
    _CONN_HANDLERS handlers{queue, reinterpret_cast<conn_handler_t>(new_handler),
                            reinterpret_cast<conn_handler_t>(exception_handler)};
    info.init_ex = &handlers;
    CONN_HANDLE* port = CONN_NO_HANDLE;
    int rc = ConnCreateServer(&info, nullptr, &local, backlog, &port);
    if (rc >= 1000)
        return FailApi("ConnCreateServer(&info,0,&local,backlog,&port)", rc);
    return ConnHandleNumber(port);
}

// A timer carries a full pointer only in its cookie, so the callback and its
// argument live in a record the cookie points to; the record goes when the
// timer fires or is deleted.
struct TimerRecord {
    // The callback and its argument are fixed when the record is made. Only id changes later,
    // under timer_records_lock.
    conn_timer_proc cb;
    void* arg;
    // Stays 0 until AddTimer has the timer handle; ForgetTimer finds the record by this value.
    unsigned id;
};
// Never held while a library call runs (timer callbacks run under the
// instance's timer lock).
constinit std::mutex timer_records_lock;
// The set is allocated once and never destroyed, so a timer that fires while the process runs its
// static destructors still finds it.
std::set<TimerRecord*>& TimerRecords() {
    static auto* records = new std::set<TimerRecord*>;
    return *records;
}

// Runs the user's callback at most once per record. Erasing the record from the set is what claims
// it: the side that erases it is the one that deletes it.
int TimerProc(CONN_EVENT* ev) {
    auto* rec = static_cast<TimerRecord*>(ev->cookie);
    {
        std::lock_guard<std::mutex> lock(timer_records_lock);
        // A record no longer in the set was removed by ForgetTimer, so its memory must not be
        // read. Looking up the pointer value alone does not touch the record.
        if (!rec || TimerRecords().erase(rec) == 0)
            return 0;
    }
    // Both fields are copied out before the record is deleted. The callback then runs with the
    // lock released, because it may itself add or delete timers and std::mutex cannot be locked
    // twice by one thread.
    conn_timer_proc cb = rec->cb;
    void* arg = rec->arg;
    delete rec;
    cb(arg);
    return 0;
}

// Returns the timer's handle value as a number, or 0 for a null callback, lack of memory or a
// failed create. The record is registered first, then the timer is created, then the result is
// settled under the lock.
unsigned AddTimer(int ms, conn_timer_proc cb, void* arg, int flags, const char* name) {
    if (!cb)
        return 0;
    auto* rec = new (std::nothrow) TimerRecord{cb, arg, 0};
    if (!rec)
        return 0;
    {
        // Registration must come before ConnCreateTimer: the timer can fire before that call
        // returns, and TimerProc ignores a record it cannot find in the set.
        std::lock_guard<std::mutex> lock(timer_records_lock);
        TimerRecords().insert(rec);
    }
    CONN_CREATE info{};
    info.name = const_cast<char*>(name);
    info.flags = flags;
    info.cookie = rec;
    CONN_HTIMER* t = nullptr;
    int rc = ConnCreateTimer(&info, TimerProc, ms, &t);
    // Keeps the low 32 bits of the handle as the public id; conn_delete_timer widens the same
    // number back into a handle.
    unsigned id = static_cast<unsigned>(reinterpret_cast<uintptr_t>(t));
    std::lock_guard<std::mutex> lock(timer_records_lock);
    // This test must come before any use of rec. When the record is gone, TimerProc has already
    // deleted it, and only the saved id may be returned.
    if (TimerRecords().count(rec) == 0)
        return rc == 0 ? id : 0; // already fired on another thread
    // The create failed and the callback has not claimed the record, so it is still ours to remove
    // and free.
    if (rc != 0) {
        TimerRecords().erase(rec);
        delete rec;
        return 0;
    }
    rec->id = id;
    return id;
}

// Drops the record of a timer that was deleted before it fired. The set is ordered by pointer, not
// by id, so this walks all of it; if the callback already took the record, nothing matches and
// nothing happens.
void ForgetTimer(unsigned id) {
    std::lock_guard<std::mutex> lock(timer_records_lock);
    for (auto it = TimerRecords().begin(); it != TimerRecords().end(); ++it)
        if ((*it)->id == id) {
            delete *it;
            TimerRecords().erase(it);
            return;
        }
}
} // namespace

// ---- start-up, shutdown, main loop ---------------------------------------------

int conn_startup_ex(int argc, char** argv, int provider, int thread_mode) {
    // The command line is handed over before the library starts, and again through args as
    // start-up parameters. The two arguments travel in borrowed fields: provider as protoid,
    // thread_mode as flags.
    conn_set_environment(argc, argv);
    ConnStartupArgs args{argc, argv};
    CONN_CREATE info{};
    info.flags = thread_mode;
    info.protoid = provider;
    info.proto_params = &args;
    int rc = ConnStartupEx(&info, nullptr, nullptr);
    if (rc >= 1000)
        return FailApi("ConnStartupEx(&info,0,0)", rc);
    // Done only after a successful start, so a failed one does not change the global instance.
    // conn_cleanup undoes it.
    ConnSetGlobalInstance();
    ConnIoCtl(CONN_NO_HANDLE, 3019, nullptr, 0);
    conn_read_debug_flags();
    return 0;
}

// Plain start-up: an empty command line, the default provider and thread mode 1.
int conn_startup() {
    return conn_startup_ex(0, nullptr, CP_72_DEFAULT, 1);
}

int conn_cleanup() {
    // The library's own code is passed back unchanged, not turned into -1 as in conn_startup_ex.
    int rc = ConnCleanup();
    // A refused clean-up (inside a procedure) leaves the instance as it was.
    if (rc == 0)
        ConnClrGlobalInstance();
    return rc;
}

// With a set, only that set is polled; with null, the general ConnPoll is used. The results are
// the event count on success, -2 when the poll returns 5, and -1 for any other nonzero code.
// conn_main_loop depends on -2 and -1 being different.
int conn_do_multi_scan(int mode, fd_set* set, int timeout_ms) {
    int n = 0;
    int rc = set ? _ConnPoll(set, mode, timeout_ms, &n) : ConnPoll(mode, timeout_ms, &n);
    if (rc == 5)
        return -2;
    if (rc != 0)
        return -1;
    return n;
}

int conn_multi_scan(fd_set* set, int timeout_ms, int mode) {
    return conn_do_multi_scan(mode, set, timeout_ms);
}

// Polls until a scan gives a positive count, a scan fails with -1, or conn_shutdown raises the
// counter. The return value is that of the last scan, so a loop ended by shutdown can return 0 or
// -2.
int conn_main_loop() {
    // A limit of zero or less is passed on as -1, so the poll gets one single value for "no limit
    // set".
    int wait = conn_param_max_loop_wait;
    if (wait <= 0)
        wait = -1;
    leave_counter.store(0);
    int rc = 0;
    while (leave_counter.load() == 0) {
        rc = conn_do_multi_scan(0x790, nullptr, wait);
        // Results 0 and -2 fall through and the loop scans again, checking the leave counter
        // between scans.
        if (rc > 0 || rc == -1)
            break;
    }
    return rc;
}

int conn_shutdown() {
    // Raised before the library call, so that a loop whose poll returns because of the shutdown
    // already finds the counter nonzero.
    leave_counter.fetch_add(1);
    return ConnShutDown();
}

void conn_do_clearance() {
    leave_counter.fetch_sub(1);
}

void conn_ignore_signals() {}

// Scans one descriptor and returns the event count, -2 when the poll returns 5, or -1 on failure.
// When bit 32 of mode is set, an unsuccessful poll is also checked against the socket's error
// state.
int conn_scan_socket_msec(int fd, int timeout_ms, int mode) {
    if (fd < 0)
        return -1;
    // Bit 32 removes the three bits in 0x700 from the mode given to the poll: 0x721 becomes 0x021.
    // Without bit 32 the mode goes through unchanged.
    int m = (mode & 32) ? (mode & ~0x700) : mode;
    int n = 0;
    int rc = _ConnPoll(H(fd), m, timeout_ms, &n);
    // Tested before the -2 case, so a socket with a pending error is reported as -1 even when the
    // poll itself returned 5.
    if ((mode & 32) && rc != 0 && conn_check_socket_status(fd) != 0)
        return -1;
    if (rc == 5)
        return -2;
    if (rc != 0)
        return -1;
    return n;
}

int conn_scan_socket(int fd, int timeout_s, int mode) {
    return conn_scan_socket_msec(fd, timeout_s * 1000, mode);
}

int conn_scan_input(int fd, int timeout_s) {
    return conn_scan_socket(fd, timeout_s, 1);
}

namespace {
// Milliseconds from now until a wall-clock stop time; 0 once it has passed.
int MsecUntil(const timeval& stop) {
    timeval now{};
    gettimeofday(&now, nullptr);
    // The subtraction is done in 64 bits and the microsecond part may be negative. With a stop
    // time of 10 s 200000 us and a current time of 9 s 900000 us, this is 1000 - 700 = 300 ms.
    int64_t ms = (static_cast<int64_t>(stop.tv_sec) - now.tv_sec) * 1000 +
                 (static_cast<int64_t>(stop.tv_usec) - now.tv_usec) / 1000;
    if (ms < 0)
        return 0;
    // Stop times further off than an int can hold, about 24.8 days, are cut to the largest int
    // instead of wrapping to a negative wait.
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}
} // namespace

int conn_scan_socket_stv(int fd, const timeval* stop, int mode) {
    // A missing stop time is an error, not an endless wait. A stop time already past becomes a
    // timeout of 0, so the socket is still scanned once.
    if (!stop)
        return -1;
    return conn_scan_socket_msec(fd, MsecUntil(*stop), mode);
}

int conn_multi_scan_stv(fd_set* set, const timeval* stop, int mode) {
    // Null is refused here too, so the timeout passed on is never negative.
    if (!stop)
        return -1;
    return conn_do_multi_scan(mode, set, MsecUntil(*stop));
}

// Returns 0 for no error, the socket's own error code, or -1 when the query fails. A caller that
// only needs good or bad can test for nonzero, as conn_scan_socket_msec does.
int conn_check_socket_status(int fd) {
    int status = 0;
    int rc = Control(fd, PORT_GET_SOCKET_ERROR, &status, sizeof status);
    return rc == 0 ? status : -1;
}

// Returns the value the library stores in next after it has processed the timers. Without an
// instance, or when processing fails, it returns a fixed 50.
int conn_process_timers() {
    ConnLib* lib = ConnLibInstance();
    int next = 0;
    if (!lib || lib->ProcessTimers(&next, nullptr) >= 1000)
        return 50;
    return next;
}

// ---- connecting, serving, closing ------------------------------------------------

int conn_connect(int mode, XKVList* params, conn_handler_proc connect_handler,
                 conn_handler_proc exception_handler, conn_queue* queue) {
    // The protocol name decides where the protocol and its parameters come from. Timeout, "mt" and
    // the address are read from the caller's params in either case.
    const char* name = params ? XKVListGetStringValue(params, "protocol", nullptr) : nullptr;
    if (!name)
        name = "simple";
    protocol* proto;
    XKVList* protoParams = params;
    XKVList* owned = nullptr;
    if (strcasecmp(name, "default") == 0) {
        // Takes the client default and puts the simple protocol back, so a configured default
        // serves one connection. The pending parameters replace the caller's list for the connect
        // itself, and owned remembers that this copy must be freed.
        proto = _conn_set_default_protocol(nullptr);
        owned = protoParams = TakePendingParams();
    } else {
        proto = conn_get_protocol_by_name(name);
        // An unknown name falls back to the simple protocol instead of failing, unlike
        // setup_protocol_by_fd. From here on proto is non-null, so ConnectTo uses it as given.
        if (!proto)
            proto = &conn_simple_protocol;
    }
    int rc = 0;
    int t = params ? XKVListGetIntValue(params, "timeout", &rc) : 0;
    // Only a timeout found and read, shown by rc equal to 1, replaces the one carried in mode. The
    // mask keeps the low 12 mode bits and clears what lies above, so the old timeout does not mix
    // with the new.
    if (params && rc == 1)
        mode = (mode & 0xfff) | C2K_TIMEOUT(t);
    // The presence of "mt" is what counts; its value is not examined. This comes after the timeout
    // step, which rebuilds mode.
    if (params && XKVListGetStringValue(params, "mt", nullptr))
        mode |= C2K_MODE_MT;
    CONN_ADDRESS remote{};
    int r;
    if (mode & C2K_MODE_UNIX)
        r = ConnInitPipeAddress(&remote, conn_cfg_get_path(params), 0);
    else
        r = ConnInitHostPortAddress(&remote, conn_cfg_get_host(params), conn_cfg_get_port(params));
    if (r != 0) {
        // owned is null unless the protocol was "default", and this exit must release the copy
        // just as the normal path does.
        XKVListFree(owned);
        return FailApi("conn_fill_address(&remote,mode,host,port)", r);
    }
    int fd = ConnectTo(mode, remote, nullptr, connect_handler, exception_handler, proto, queue, protoParams);
    XKVListFree(owned);
    // Pending parameters last for one connect. They are dropped whether or not the connect worked,
    // and even when the named protocol did not use them.
    conn_clr_default_proto_params();
    return fd;
}

// Connects with an explicit protocol and whatever parameters are pending. In UNIX mode host is the
// socket path and port is ignored. A null proto leaves the choice to ConnectTo.
int conn_connect_to(int mode, const char* host, int port, conn_handler_proc connect_handler,
                    conn_handler_proc exception_handler, protocol* proto, conn_queue* queue) {
    CONN_ADDRESS remote{};
    int r = (mode & C2K_MODE_UNIX) ? ConnInitPipeAddress(&remote, host, 0)
                                   : ConnInitHostPortAddress(&remote, host, port);
    if (r != 0)
        return FailApi("conn_fill_address(&remote,mode,host,port)", r);
    XKVList* params = TakePendingParams();
    int fd = ConnectTo(mode, remote, nullptr, connect_handler, exception_handler, proto, queue, params);
    // The copy was needed only for the connect call. The stored original is cleared separately on
    // the next line, so that a later connection does not inherit it.
    XKVListFree(params);
    conn_clr_default_proto_params();
    return fd;
}

namespace {
// An address record of a caller's socket address: its path in UNIX-domain mode.
int FillAddress(CONN_ADDRESS& out, int mode, const sockaddr_in* sa) {
    if (!sa)
        return 1014;
    if (mode & C2K_MODE_UNIX) {
        // The parameter type says sockaddr_in, but in UNIX mode the caller must pass a complete
        // sockaddr_un, because all of sun_path is read below.
        const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
        // sun_path may be filled to its last byte with no terminator. The extra zeroed byte
        // guarantees that path ends as a C string.
        char path[sizeof un->sun_path + 1] = {};
        std::memcpy(path, un->sun_path, sizeof un->sun_path);
        return ConnInitPipeAddress(&out, path, 0);
    }
    return ConnInitSocketAddress(&out, sa, sizeof *sa);
}
} // namespace

int conn_connect_ex(int mode, const sockaddr_in* local, const sockaddr_in* remote,
                    conn_handler_proc connect_handler, conn_handler_proc exception_handler, protocol* proto,
                    conn_queue* queue) {
    CONN_ADDRESS raddr{};
    int r = FillAddress(raddr, mode, remote);
    if (r != 0)
        return FailApi("conn_fill_sockaddr(&remote,mode,remote)", r);
    CONN_ADDRESS laddr{};
    // The local address is optional. When it is absent, ConnectTo is given null further down
    // instead of the blank laddr record.
    if (local) {
        r = FillAddress(laddr, mode, local);
        if (r != 0)
            return FailApi("conn_fill_sockaddr(&local,mode,local)", r);
    }
    XKVList* params = TakePendingParams();
    int fd = ConnectTo(mode, raddr, local ? &laddr : nullptr, connect_handler, exception_handler, proto,
                       queue, params);
    XKVListFree(params);
    conn_clr_default_proto_params();
    return fd;
}

int conn_create_udp_connection2(int mode, const sockaddr_in* local, const sockaddr_in* remote,
                                conn_handler_proc exception_handler, conn_request_proc request_handler,
                                conn_queue* queue) {
    CONN_ADDRESS laddr{};
    // Without a local address, port 0 is used, which lets the system pick a free port.
    int r = local ? ConnInitSocketAddress(&laddr, local, sizeof *local) : ConnInitPortAddress(&laddr, 0);
    if (r != 0)
        return FailApi("ConnInitSocketAddress(&local,local,sizeof(*local))", r);
    CONN_CREATE info{};
    info.flags = mode;
    info.protoid = CONN_PROTO_UDP;
    _CONN_HANDLERS handlers{queue, nullptr, reinterpret_cast<conn_handler_t>(exception_handler)};
    info.init_ex = &handlers;
    CONN_HANDLE* port = CONN_NO_HANDLE;
    // A remote address makes this a connected UDP port; without one a UDP server port is opened on
    // the local address. Both ways give a handle in port, and the steps after this are shared.
    if (remote) {
        CONN_ADDRESS raddr{};
        r = ConnInitSocketAddress(&raddr, remote, sizeof *remote);
        if (r != 0)
            return FailApi("ConnInitSocketAddress(&remote,remote,sizeof(*remote))", r);
        r = ConnConnectEx(&info, nullptr, &raddr, &laddr, &port);
        if (r >= 1000)
            return FailApi("ConnConnectEx(&info,0,&remote,&local,&port)", r);
    } else {
        r = ConnCreateServer(&info, nullptr, &laddr, 0, &port);
        if (r >= 1000)
            return FailApi("ConnCreateServer(&info,0,&local,0,&port)", r);
    }
    int fd = ConnHandleNumber(port);
    // The request handler can be set only once the port exists. If that fails, the port is closed
    // so the caller is not left with a descriptor it never received; the error was already
    // recorded by conn_set_request_handler.
    if (conn_set_request_handler(fd, request_handler) != 0) {
        ConnClose(port, 0);
        return -1;
    }
    return fd;
}

int conn_create_udp_connection(const sockaddr_in* local, const sockaddr_in* remote,
                               conn_handler_proc exception_handler, conn_request_proc request_handler,
                               conn_queue* queue) {
    return conn_create_udp_connection2(1, local, remote, exception_handler, request_handler, queue);
}

int conn_connect_to_server(const char* host, int port, conn_handler_proc exception_handler,
                           conn_queue* queue) {
    // Uses up the client default. After conn_set_default_protocol(&addp_protocol), the first call
    // here connects with addp and the next one with the simple protocol.
    return conn_connect_to(0, host, port, nullptr, exception_handler, _conn_set_default_protocol(nullptr),
                           queue);
}

int conn_async_connect_to_server(const char* host, int port, conn_handler_proc connect_handler,
                                 conn_handler_proc exception_handler, conn_queue* queue) {
    return conn_connect_to(1, host, port, connect_handler, exception_handler,
                           _conn_set_default_protocol(nullptr), queue);
}

int conn_create_server(int port, int backlog, conn_handler_proc new_handler,
                       conn_handler_proc exception_handler, conn_queue* queue) {
    CONN_ADDRESS local{};
    if (ConnInitPortAddress(&local, port) != 0)
        return FailApi("ConnInitPortAddress(&local,port)", 1014);
    // The null proto makes Listen use the server default, and the null params mean no protocol
    // settings are passed.
    return Listen(0, local, backlog, nullptr, new_handler, exception_handler, nullptr, queue, nullptr);
}

int conn_create_server_ex(const sockaddr_in* addr, int backlog, conn_handler_proc new_handler,
                          conn_handler_proc exception_handler, protocol* proto, conn_queue* queue) {
    CONN_ADDRESS local{};
    // A null address and one that cannot be converted are reported alike, as 1014.
    if (!addr || ConnInitSocketAddress(&local, addr, sizeof *addr) != 0)
        return FailApi("ConnInitSocketAddress(&local,addr,sizeof(*addr))", 1014);
    return Listen(0, local, backlog, nullptr, new_handler, exception_handler, proto, queue, nullptr);
}

int conn_new_server(int mode, XKVList* params, conn_handler_proc new_handler,
                    conn_handler_proc exception_handler, conn_queue* queue) {
    int rc = 0;
    int backlog = params ? XKVListGetIntValue(params, "backlog", &rc) : 0;
    // Only a backlog found and read, with rc equal to 1, is used; otherwise it is 5.
    if (rc != 1)
        backlog = 5;
    const char* name = params ? XKVListGetStringValue(params, "name", nullptr) : nullptr;
    CONN_ADDRESS local{};
    if (mode & C2K_MODE_UNIX) {
        // A UNIX-domain server cannot be combined with UDP here, so the pair is refused before any
        // address is built.
        if (mode & C2K_PROTO_UDP) {
            CONN_ERROR("Invalid argument '%s' value\n", "!(mode&C2K_PROTO_UDP)");
            return -1;
        }
        const char* path = conn_cfg_get_path(params);
        if (!path) {
            CONN_ERROR("unix path is not specified\n");
            return -1;
        }
        ConnInitPipeAddress(&local, path, 0);
    } else {
        int port = conn_cfg_get_port(params);
        // Rejects values outside 0 to 65535 before they reach the address record. Port 0 is
        // allowed.
        if (port < 0 || port > 65535) {
            CONN_ERROR("invalid port number %d\n", port);
            return -1;
        }
        ConnInitPortAddress(&local, port);
    }
    // Of the functions that call Listen, this is the one that passes on a server name and the
    // caller's parameters.
    return Listen(mode, local, backlog, name, new_handler, exception_handler, nullptr, queue, params);
}

// Wraps an already open file descriptor in a new connection handle of the FD protocol and sets the
// handler on that handle. The result is 0 or -1, not the number of the new handle.
int conn_register_input_handler(int fd, conn_handler_proc handler) {
    CONN_CREATE info{};
    info.protoid = CONN_PROTO_FD;
    CONN_HANDLE* h = CONN_NO_HANDLE;
    int rc = ConnCreateConnection(&info, nullptr, fd, 1, 0, &h);
    if (rc >= 1000)
        return FailApi("ConnCreateConnection(&info,0,fd,1,0,&h)", rc);
    return conn_set_input_handler(ConnHandleNumber(h), handler);
}

int conn_unregister_input_handler(int fd) {
    int rc = Control(fd, PORT_UNREGISTER, nullptr, 0);
    return rc == 0 ? 0 : FailApi("ConnIoCtl((CONN_HANDLE)fd,PORT_UNREGISTER,0,0)", rc);
}

// Returns the library's raw code, with 1024 for a negative descriptor. conn_close_ex reduces its
// result to 0 or -1, so the two are not interchangeable for callers that test the value.
int conn_close(int fd) {
    if (fd < 0)
        return 1024;
    return ConnClose(H(fd), 0);
}

int conn_close_ex(int fd, int mode) {
    if (fd < 0)
        return -1;
    // Only mode 2 is passed through; every other mode closes the same way conn_close does.
    int rc = ConnClose(H(fd), mode == 2 ? 2 : 0);
    return rc < 1000 ? 0 : -1;
}

// ---- handlers and request queues -------------------------------------------------

int conn_set_input_handler(int fd, conn_handler_proc handler) {
    // The handler travels in the argument pointer itself, not behind it, which is why the size is
    // 0. The exception and request handler setters work the same way.
    int rc = Control(fd, 3005, reinterpret_cast<void*>(handler), 0);
    return rc == 0 ? 0 : FailApi("ConnIoCtl((CONN_HANDLE)fd,CONNLIB_SET_INPUT_HANDLER,handler,0)", rc);
}

int conn_set_exception_handler(int fd, conn_handler_proc handler) {
    int rc = Control(fd, 3006, reinterpret_cast<void*>(handler), 0);
    return rc == 0 ? 0 : FailApi("ConnIoCtl((CONN_HANDLE)fd,CONNLIB_SET_EXCEPTION_HANDLER,handler,0)", rc);
}

int conn_set_request_handler(int fd, conn_request_proc handler) {
    int rc = Control(fd, 3004, reinterpret_cast<void*>(handler), 0);
    return rc == 0 ? 0 : FailApi("ConnIoCtl((CONN_HANDLE)fd,CONNLIB_SET_REQUEST_HANDLER,handler,0)", rc);
}

int conn_change_request_handler(int fd, conn_request_proc handler, conn_queue* queue) {
    // The queue is switched before the handler. If the switch is refused, the function stops here
    // and the old handler stays in place.
    int rc = Control(fd, 3003, queue, 0);
    if (rc != 0)
        return FailApi("ConnIoCtl((CONN_HANDLE)fd,CONNLIB_SET_INPUT_QUEUE,queue,0)", rc);
    return conn_set_request_handler(fd, handler);
}

// The request returned is no longer in the queue and belongs to the caller, who releases it with
// conn_free_request. Null means there was no queue or nothing to take.
request* conn_get_request_from_queue(conn_queue* queue) {
    if (!queue)
        return nullptr;
    ConnLock lock(QueueLock());
    return conn_queue_take(queue);
}

// On success the queue holds the request. With a null queue nothing is stored or freed, so the
// request is still the caller's.
void conn_add_request_to_queue(conn_queue* queue, request* req) {
    if (!queue) {
        if (conn_trace_on(CONN_TRACE_API))
            conn_printf("Null queue pointer, socket %d\n", req ? req->req_socket : -1);
        return;
    }
    if (!req)
        return;
    ConnLock lock(QueueLock());
    conn_queue_append(queue, req);
}

request* conn_add_data_to_queue(conn_queue* queue, const void* data, int length, int fd, int copy) {
    if (!queue) {
        if (conn_trace_on(CONN_TRACE_API))
            conn_printf("Null queue pointer, socket %d\n", fd);
        return nullptr;
    }
    // Null data is accepted only with length 0, which makes an empty request.
    if (length < 0 || (!data && length > 0))
        return nullptr;
    // The same record the library's input path makes, so conn_free_request frees both alike.
    auto* ex = new (std::nothrow) request_ex{};
    if (!ex)
        return nullptr;
    request* r = &ex->base;
    // With copy set, the request has its own buffer. Otherwise it points straight at the caller's
    // data, which must stay valid for as long as the request is in use.
    if (copy) {
        r->req_data = static_cast<unsigned char*>(ConnDupBuffer(data, length));
        // A null result is a failure only when there were bytes to copy; an empty request may have
        // no buffer.
        if (!r->req_data && length > 0) {
            delete ex;
            return nullptr;
        }
    } else {
        r->req_data = static_cast<unsigned char*>(const_cast<void*>(data));
    }
    r->req_length = length;
    r->req_socket = fd;
    // The lock is taken only once the request is complete, so a reader never sees a half-filled
    // one and allocation stays outside the lock. After the append, another thread may take and
    // free the request, so the returned pointer is good only while the caller knows nobody drains
    // the queue.
    ConnLock lock(QueueLock());
    conn_queue_append(queue, r);
    return r;
}

int conn_queue_is_empty(conn_queue* queue) {
    // A null queue counts as empty.
    return !queue || !queue->q_head ? 1 : 0;
}

void conn_move_queue(conn_queue* dest, conn_queue* src, int fd) {
    if (!dest || !src)
        return;
    ConnLock lock(QueueLock());
    // Mind the order: this function takes the destination first, while the helper takes the source
    // first.
    conn_queue_move(src, dest, fd);
}

void conn_free_queue(conn_queue* queue) {
    if (!queue)
        return;
    ConnLock lock(QueueLock());
    // Requests are removed and freed one at a time until the queue is empty, all under the lock.
    // The queue structure itself is not freed and can be used again.
    while (request* r = conn_queue_take(queue))
        conn_request_free(r);
}

void conn_clear_queue(conn_queue* queue, int fd) {
    if (!queue)
        return;
    ConnLock lock(QueueLock());
    conn_queue_clear_socket(queue, fd);
}

void conn_free_request(request* req) {
    if (req)
        conn_request_free(req);
}

// Every request the library or conn_add_data_to_queue makes is a request_ex,
// so the sender address behind it is always there (zero when none was kept).
int conn_udp_get_addr(const request* req, sockaddr_in* addr) {
    // Bad arguments give 1 here, not the -1 used by most of this interface.
    if (!req || !addr)
        return 1;
    // This cast relies on base being the first member of request_ex and on the request having been
    // made as a request_ex. A bare request built by a caller would be read past its end.
    const auto* ex = reinterpret_cast<const request_ex*>(req);
    std::memcpy(addr, &ex->addr, sizeof *addr);
    return 0;
}

int conn_udp_get_ipv6_addr(const request* req, CONN_SOCKADDR* addr) {
    if (!req || !addr)
        return 1;
    // Copies the larger CONN_SOCKADDR, so an IPv6 sender fits. conn_udp_get_addr copies only as
    // many bytes as a sockaddr_in holds.
    std::memcpy(addr, &reinterpret_cast<const request_ex*>(req)->addr, sizeof *addr);
    return 0;
}

const unsigned char* conn_request_data(const request* req) {
    return req ? req->req_data : nullptr;
}
// The -1 for a null request keeps it apart from an empty request, whose length is 0.
int conn_request_length(const request* req) {
    return req ? req->req_length : -1;
}
int conn_request_socket(const request* req) {
    return req ? req->req_socket : -1;
}

// ---- input, output, state --------------------------------------------------------

int conn_write(int fd, const void* data, int length) {
    // A negative length is stopped here because the cast below would turn it into a huge count: -1
    // would become 4294967295.
    if (fd < 0 || length < 0)
        return -1;
    int rc = ConnWrite(H(fd), data, static_cast<unsigned>(length), nullptr);
    // Success is reported as 0, not as the number of bytes written.
    return rc < 1000 ? 0 : FailApi("ConnWrite((CONN_HANDLE)fd,data,length,0)", rc);
}

int conn_write_flush(int fd, const void* data, int length) {
    if (fd < 0 || length < 0)
        return -1;
    ConnLib* lib = ConnLibInstance();
    // Goes to the library instance directly, because the final true argument is what asks for the
    // flush. Without an instance the code is set to 1000, which the next line treats as a failure.
    int rc = lib ? lib->Write(H(fd), data, static_cast<unsigned>(length), nullptr, true) : 1000;
    return rc < 1000 ? 0 : FailApi("ConnWriteFlush((CONN_HANDLE)fd,data,length)", rc);
}

int conn_sendto(int fd, const void* data, int size, const sockaddr_in* to) {
    if (fd < 0 || size < 0)
        return -1;
    CONN_ADDRESS a{};
    if (to)
        ConnInitSocketAddress(&a, to, sizeof *to);
    // With no destination, null is passed in place of the blank address record, which makes this
    // the same call as conn_write.
    int rc = ConnWrite(H(fd), data, static_cast<unsigned>(size), to ? &a : nullptr);
    return rc < 1000 ? 0 : FailApi("ConnWrite((CONN_HANDLE)fd,data,size,to)", rc);
}

// Returns the number the control call stores in n, or -1. No data is handed to the caller.
int conn_read(int fd) {
    int n = 0;
    int rc = Control(fd, 3008, &n, sizeof n);
    return rc == 0 ? n : -1;
}

int conn_output_queue_length(int fd) {
    int n = 0;
    int rc = Control(fd, PORT_GET_QUEUE_SIZE, &n, sizeof n);
    return rc == 0 ? n : -1;
}

int conn_output_queue_status(int fd) {
    int n = conn_output_queue_length(fd);
    // Reduces the length to -1 for failure, 1 for output waiting and 0 for none; a queue size of
    // 2048 gives 1.
    return n < 0 ? -1 : n > 0 ? 1 : 0;
}

int conn_flush_socket(int fd) {
    int n = 0;
    int rc = Control(fd, PORT_GET_ZERO, &n, sizeof n);
    // Any nonzero answer becomes 1, so callers can tell 1, 0 and the failure value -1 apart.
    return rc == 0 ? (n ? 1 : 0) : -1;
}

// A descriptor is alive when its port answers the state query. The state value itself is not
// examined.
int conn_alive(int fd) {
    int state = 0;
    int rc = Control(fd, PORT_GET_STATE, &state, sizeof state);
    if (rc != 0) {
        CONN_TRACE_FAILED_API("ConnIoCtl((CONN_HANDLE)fd,PORT_GET_STATE,&state,sizeof(state))", rc);
        return 0;
    }
    return 1;
}

int conn_connected(int fd) {
    return conn_alive(fd);
}

int conn_is_valid(int fd) {
    // Asks with a control of its own and, unlike conn_alive, traces nothing when the answer is no.
    return Control(fd, 3017, nullptr, 0) == 0 ? 1 : 0;
}

int conn_get_parent_sock(int fd) {
    int32_t parent = -1;
    return Control(fd, 3001, &parent, sizeof parent) == 0 ? parent : -1;
}

// Returns the connection pointer the control call writes, or null on failure. No lock is taken
// here to keep the connection in place while the caller uses it.
connection* conn_find_no_lock(int fd) {
    connection* c = nullptr;
    return Control(fd, 3011, &c, sizeof c) == 0 ? c : nullptr;
}

int conn_get_sock_name(int fd, int* port) {
    if (!port) {
        CONN_ERROR("Invalid argument '%s' value\n", "port");
        return -1;
    }
    return Control(fd, PORT_GET_SOCKPORT, port, sizeof *port) == 0 ? 0 : -1;
}

int conn_get_peer_name(int fd, char* host, int* port) {
    CONN_ADDRESS remote{};
    if (fd < 0 || ConnGetAddress(H(fd), nullptr, &remote) != 0)
        return -1;
    char text[256] = "";
    ConnAddressPrint(&remote, "%a", text, sizeof text);
    // All 256 bytes of text are copied whatever the length of the name, so host must point to at
    // least 256 bytes. Either output may be null when it is not wanted.
    if (host)
        std::memcpy(host, text, sizeof text);
    if (port)
        ConnAddressGetPort(&remote, port);
    return 0;
}

conn_thread_data* conn_get_thread_data() {
    return &thread_data;
}
// Gives the same per-thread record as conn_get_thread_data, not a pointer to the error number
// alone.
conn_thread_data* conn_get_errno() {
    return &thread_data;
}
int conn_errno_mt() {
    return thread_data.m_conn_errno;
}
// The cause is copied into the thread's record so there is a lasting address to return. The value
// behind it is refreshed only by another call; conn_exception_cause_mt reads the current state
// directly.
int* conn_get_exception_cause() {
    thread_data.m_exception_cause = ConnGetExceptionState().cause;
    return &thread_data.m_exception_cause;
}
int conn_exception_cause_mt() {
    return ConnGetExceptionState().cause;
}
int conn_get_exception_addr() {
    return -1;
}

// ---- timers ----------------------------------------------------------------------

unsigned conn_add_timer(int ms, conn_timer_proc callback, void* arg) {
    return AddTimer(ms, callback, arg, 0, "$timer");
}

// The first argument is ignored, so this behaves exactly like conn_add_timer.
unsigned conn_add_mt_timer(int, int ms, conn_timer_proc callback, void* arg) {
    return AddTimer(ms, callback, arg, 0, "$timer");
}

unsigned conn_add_bkgnd_timer(conn_timer_proc callback, void* arg) {
    // A zero delay with the background flag; the record and the id are handled as for any other
    // timer.
    unsigned id = AddTimer(0, callback, arg, CONN_TIMER_BACKGROUND, "$bkgnd");
    if (conn_debug_timers)
        conn_printf("._%s_AddBgTimer(id=%x)\n", "", id);
    return id;
}

int conn_delete_timer(unsigned id) {
    // Rebuilds the handle from the number AddTimer returned, so id must be exactly that value.
    CONN_HTIMER* t = reinterpret_cast<CONN_HTIMER*>(static_cast<uintptr_t>(id));
    int rc = ConnDeleteTimer(&t);
    // The record is dropped only after the library has removed the timer. While the timer is still
    // live, TimerProc may need the record.
    if (rc == 0)
        ForgetTimer(id);
    if (rc != 0)
        conn_printf("ERROR: conn_delete_timer(%x), timer not found\n", id);
    return rc;
}

void conn_delete_bkgnd_timer(unsigned) {}

// ---- protocol selection ----------------------------------------------------------

int conn_set_protocol(int fd, protocol* proto) {
    // A null proto selects the simple protocol, the same rule the default setters follow.
    int rc = Control(fd, 3002, proto ? proto : &conn_simple_protocol, 0);
    return rc == 0 ? 0 : FailApi("ConnIoCtl((CONN_HANDLE)fd,CONNLIB_SET_PROTOCOL,proto,0)", rc);
}

// Returns the protocol now in force. _conn_set_default_protocol returns the previous one, so the
// two cannot be swapped for each other.
protocol* conn_set_default_protocol(protocol* proto) {
    protocol* p = proto ? proto : &conn_simple_protocol;
    client_default.store(p);
    return p;
}

protocol* _conn_set_default_protocol(protocol* proto) {
    // Called with null, this takes the current default and leaves the simple protocol behind in
    // one step, so two threads connecting at once cannot both receive the same configured default.
    return client_default.exchange(proto ? proto : &conn_simple_protocol);
}

protocol* conn_set_server_default_protocol(protocol* proto) {
    // Null restores setup_protocol, not the simple protocol used on the client side.
    protocol* p = proto ? proto : &setup_protocol;
    server_default.store(p);
    return p;
}

// Matches names without regard to case. A null name means simple, "stream" is another word for
// "tcp", and a name not listed gives -1.
int conn_get_proto_by_name(const char* name) {
    if (!name || strcasecmp(name, "simple") == 0)
        return CONN_PROTO_SIMPLE;
    if (strcasecmp(name, "default") == 0)
        return CONN_PROTO_DEFAULT;
    if (strcasecmp(name, "addp") == 0)
        return CONN_PROTO_ADDP;
    if (strcasecmp(name, "kpl") == 0)
        return CONN_PROTO_KPL;
    if (strcasecmp(name, "tcp") == 0 || strcasecmp(name, "stream") == 0)
        return CONN_PROTO_TCP;
    if (strcasecmp(name, "udp") == 0)
        return CONN_PROTO_UDP;
    return -1;
}

protocol* conn_get_protocol_by_name(const char* name) {
    switch (conn_get_proto_by_name(name)) {
    case CONN_PROTO_SIMPLE:
        return &conn_simple_protocol;
    case CONN_PROTO_DEFAULT:
        // Looks at the client default without using it up.
        return client_default.load();
    case CONN_PROTO_ADDP:
        return &addp_protocol;
    case CONN_PROTO_KPL:
        return &kpl_protocol;
    case CONN_PROTO_TCP:
        return &conn_tcp_protocol;
    case CONN_PROTO_UDP:
        return &conn_udp_protocol;
    default:
        return nullptr;
    }
}

// Matches exact lower case, unlike conn_get_proto_by_name: "ADDP" gives 0 here, although it is a
// known protocol there.
int conn_is_default_protocol(const char* name) {
    return !name || !*name || std::strcmp(name, "simple") == 0 || std::strcmp(name, "addp") == 0 ? 1 : 0;
}

int conn_is_default_transport(const char* name) {
    return !name || !*name || std::strcmp(name, "tcp") == 0 ? 1 : 0;
}

const char* ConnGetProtocolNameDebug(int id) {
    // The position in this table is the protocol id, so the order must follow the CONN_PROTO_
    // numbers. The 12 names match the limit of 11 tested below; a new name needs that limit raised
    // as well.
    static const char* const names[] = {"default", "tcp",   "udp",  "simple", "addp",   "kpl",
                                        "ext",     "hello", "stat", "setup",  "socket", "fd"};
    if (id == -1)
        return "unknown";
    if (id < 0 || id > 11)
        return "invalid";
    return names[id];
}

// The caller owns the returned copy and must free it; the pending list stays set.
XKVList* conn_get_default_proto_params() {
    return TakePendingParams();
}

void conn_clr_default_proto_params() {
    ConnLock lock(QueueLock());
    XKVListFree(pending_params);
    // Resetting the pointer keeps a later clear or set from freeing the same list twice.
    pending_params = nullptr;
}

// Sets the parameters the next connection takes (the local configuration's
// client protocol section).
void conn_set_default_proto_params(XKVList* params) {
    ConnLock lock(QueueLock());
    // Freeing the old list before copying the new one works because callers only ever hold
    // duplicates, so params is not the stored list. The caller keeps ownership of params.
    XKVListFree(pending_params);
    pending_params = params ? XKVListDup(params) : nullptr;
}

int conn_protocol_reconfig(int fd, XKVList* params) {
    // The control takes the address of the list pointer, so the size is that of a pointer, not of
    // the list.
    int rc = Control(fd, PORT_RECONFIGURE, &params, sizeof params);
    return rc == 0 ? 0
                   : FailApi("ConnIoCtl((CONN_HANDLE)fd,PROTOCOL_RECONFIGURE,&params,sizeof(params))", rc);
}

int setup_protocol_by_fd(int fd, XKVList* params) {
    const char* name = params ? XKVListGetStringValue(params, "protocol", nullptr) : nullptr;
    // Having no protocol named is not an error: the descriptor keeps the protocol it has, and 0 is
    // returned.
    if (!name)
        return 0;
    if (conn_debug_open)
        conn_printf("setup_protocol(%d, %s)\n", fd, name);
    protocol* p = conn_get_protocol_by_name(name);
    if (!p) {
        conn_printf("ERROR: protocol [%s] not supported\n", name);
        return -1;
    }
    // The protocol is switched before the parameters are sent, so that they reach the new protocol
    // and not the one it replaces.
    if (conn_set_protocol(fd, p) != 0)
        return -1;
    return conn_protocol_reconfig(fd, params);
}

int addp_xoff(int fd, int seconds) {
    int tout = seconds;
    // Passes the address of a local copy of seconds. A failure is traced but does not go through
    // FailApi, so the number conn_errno_mt returns is not set here.
    int rc = Control(fd, 2003, &tout, sizeof tout);
    if (rc != 0) {
        CONN_TRACE_FAILED_API("ConnIoCtl((CONN_HANDLE)fd,PROTOCOL_ADDP_XOFF,&tout,sizeof(tout))", rc);
        return -1;
    }
    return 0;
}

int addp_xon(int fd) {
    int rc = Control(fd, 2004, nullptr, 0);
    if (rc != 0) {
        CONN_TRACE_FAILED_API("ConnIoCtl((CONN_HANDLE)fd,PROTOCOL_ADDP_XON,0,0)", rc);
        return -1;
    }
    return 0;
}

int addp_xconfig() {
    return -1;
}

// ---- socket utilities ---------------------------------------------------------------

int conn_set_non_blocking(int sd, int flag) {
    // This and the socket helpers after it take a system socket, not a connection descriptor. The
    // current flags are read first so that only O_NONBLOCK changes and the others survive.
    int f = fcntl(sd, F_GETFL, 0);
    if (f < 0)
        return -1;
    f = flag ? (f | O_NONBLOCK) : (f & ~O_NONBLOCK);
    return fcntl(sd, F_SETFL, f) < 0 ? -1 : 0;
}

int conn_set_nodelay(int sd, int flag) {
    int v = flag ? 1 : 0;
    return setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : -1;
}

int conn_set_tos(int sd, int tos) {
    // A bad socket or a value outside 0 to 255 is skipped and still returns 0, so 0 does not prove
    // that the option was set.
    if (sd < 0 || tos > 255 || tos < 0)
        return 0;
    int rc = setsockopt(sd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (conn_trace_on(CONN_TRACE_INNER))
        conn_printf(rc == 0 ? "conn_set_tos(%d, 0x%X) ok\n" : "conn_set_tos(%d, 0x%X) failed\n", sd,
                    static_cast<unsigned>(tos));
    if (rc != 0)
        return -1;
    // The value is read back because the system may keep something other than what was asked. A
    // difference is only traced; the call still succeeds.
    int back = conn_get_tos(sd);
    if (back != tos && conn_trace_on(CONN_TRACE_INNER))
        conn_printf("conn_set_tos: warning tos(0x%X) != tos2(0x%X)\n", static_cast<unsigned>(tos),
                    static_cast<unsigned>(back));
    return 0;
}

int conn_get_tos(int sd) {
    if (sd < 0)
        return 0;
    int tos = 0;
    socklen_t len = sizeof tos;
    if (getsockopt(sd, IPPROTO_IP, IP_TOS, &tos, &len) != 0) {
        if (conn_trace_on(CONN_TRACE_INNER))
            conn_printf("conn_get_tos(%d) failed\n", sd);
        // Failure gives 0, which is also a valid setting, so callers cannot tell the two apart
        // from the result.
        return 0;
    }
    return tos;
}

int conn_gethostbyname(sockaddr_in* addr, const char* host, int port) {
    if (!addr || !host)
        return -1;
    CONN_ADDRESS fqdn{}, sa{};
    // Accepts only an IPv4 result, because the caller's buffer is a sockaddr_in. A host that
    // resolves to another family gives -1.
    if (conn_getaddrinfo(host, port, &fqdn, &sa) != 0 || sa.ca_family != CONN_ADDR_SOCKADDR ||
        sa.addr.saddr.sa_family != AF_INET)
        return -1;
    std::memcpy(addr, &sa.addr.saddr, sizeof *addr);
    return 0;
}

int conn_hostcmp(const char* a, const char* b) {
    // Equal names match without being looked up, even when they would not resolve.
    if (a && b && std::strcmp(a, b) == 0)
        return 0;
    sockaddr_in x{}, y{};
    if (conn_gethostbyname(&x, a, 0) != 0 || conn_gethostbyname(&y, b, 0) != 0)
        return -1;
    // Compares the IPv4 addresses, so two different names for one host give 0. Only zero or
    // nonzero is meaningful: -1 can be a failed lookup as well as an ordering, and a null name
    // counts as a failed lookup.
    return std::memcmp(&x.sin_addr, &y.sin_addr, sizeof x.sin_addr);
}

// ---- more connect paths, security, and calls kept for older callers -------------------

int conn_connect_to_unix_server(const char* path, conn_handler_proc exception_handler, conn_queue* queue) {
    return conn_connect_to(C2K_MODE_UNIX, path, 0, nullptr, exception_handler,
                           _conn_set_default_protocol(nullptr), queue);
}

int conn_async_connect_to_unix_server(const char* path, conn_handler_proc connect_handler,
                                      conn_handler_proc exception_handler, conn_queue* queue) {
    return conn_connect_to(C2K_MODE_UNIX | C2K_MODE_ASYNC, path, 0, connect_handler, exception_handler,
                           _conn_set_default_protocol(nullptr), queue);
}

int conn_upgrade_security(int fd, XKVList* params, int server, const void* data, int size) {
    if (fd < 0)
        return -1;
    // A negative size is sent as 0, since the cast to unsigned would otherwise make it enormous.
    int rc = ConnUpgradeSecurity(H(fd), params, server, data, static_cast<unsigned>(size < 0 ? 0 : size));
    return rc < 1000 ? 0 : FailApi("ConnUpgradeSecurity((CONN_HANDLE)fd,params,flags,data,size)", rc);
}

int setup_client_protocol_configure(const char* server) {
    // Old parameters are dropped before the new choice is read. Otherwise, a switch from addp to
    // the simple protocol would leave addp settings for the next connection.
    conn_clr_default_proto_params();
    const char* name = conf_get_option(server, "protocol");
    if (!name || strcasecmp(name, "default") == 0) {
        conn_set_default_protocol(&conn_simple_protocol);
        return 0;
    }
    if (strcasecmp(name, "addp") == 0) {
        conn_set_default_protocol(&addp_protocol);
        XKVList* section = conf_to_xkvlist(server);
        conn_set_default_proto_params(section);
        // The setter stored its own copy, so the list read from the configuration is freed here.
        XKVListFree(section);
        return 0;
    }
    conn_printf("(setup-client-proto) unknown protocol [%s]\n", name);
    // An unknown name leaves the client default as it was, though the pending parameters have
    // already been cleared.
    return -1;
}

int setup_server_protocol_configure() {
    return 0;
}

namespace {
// Prints only when conn_debug_api is on. It has no result, so each caller picks its own return
// value.
void Unimplemented(const char* name) {
    if (conn_debug_api)
        conn_printf("Unimplemented call - %s\n", name);
}
} // namespace

void conn_set_mode(int) {}
void conn_set_max_packet_length(int) {}
void conn_print_stats() {
    ConnIoCtl(CONN_NO_HANDLE, 3018, nullptr, 0);
}
int conn_disable_output(int fd) {
    // The same control serves both directions, with 0 to disable and 1 to enable. A refusal is
    // only logged, and the caller gets 0 either way.
    int v = 0;
    if (Control(fd, 19, &v, sizeof v) != 0)
        Unimplemented("conn_disable_output");
    return 0;
}
int conn_enable_output(int fd) {
    int v = 1;
    if (Control(fd, 19, &v, sizeof v) != 0)
        Unimplemented("conn_enable_output");
    return 0;
}
// The key-value printers read one filter for the whole process; an instance
// must be running to change or read it.
int ConnSetTKVListPrintFilter(const TKVList* options, const TKVList* data) {
    // The 1000 returned without an instance falls in the failure range that callers test with rc
    // >= 1000.
    if (!ConnLibInstance())
        return 1000;
    int rc = TKVListSetPrintFilter(options, data);
    if (rc >= 1000) {
        CONN_TRACE_FAILED_INNER("ConnLibInstance().SetTKVListPrintFilter(logFilter, logFilterData)", rc);
        return rc;
    }
    return 0;
}

KVLIST_FILTER ConnGetTKVListPrintFilter() {
    if (!ConnLibInstance())
        return nullptr;
    // The cast drops const to fit the handle type. This is the filter shared by the whole process,
    // so a change made through it would affect every printer.
    return const_cast<kestova::kv::KVListFilter*>(kestova::kv::print_filter());
}

int conn_register_output_handler(int fd, conn_handler_proc handler) {
    // The library is asked first; the message and the -1 come only when it refuses the control.
    if (Control(fd, 17, reinterpret_cast<void*>(handler), 0) == 0)
        return 0;
    if (conn_debug_api)
        conn_printf("Unimplemented call - conn_register_output_handler(%d)\n", fd);
    return -1;
}
int conn_unregister_output_handler(int fd) {
    if (Control(fd, 18, nullptr, 0) == 0)
        return 0;
    if (conn_debug_api)
        conn_printf("Unimplemented call - conn_unregister_output_handler(%d)\n", fd);
    return -1;
}
// From here to the end, the functions do no work beyond the debug message and return a fixed
// value: -1, except for null from conn_stats_xkvlist and 0 from conn_set_buffer_cache_limit.
int kpl_configure(XKVList*) {
    Unimplemented("kpl_configure");
    return -1;
}
int setup_protocol_from_xkvlist(int, XKVList*) {
    Unimplemented("setup_protocol_from_xkvlist");
    return -1;
}
XKVList* conn_stats_xkvlist() {
    Unimplemented("conn_stats_xkvlist");
    return nullptr;
}
int conn_set_buffer_cache_limit(int) {
    Unimplemented("conn_set_buffer_cache_limit");
    return 0;
}
int conn_flush_all_out() {
    Unimplemented("conn_flush_all_out");
    return -1;
}
int conn_disable_input(int) {
    Unimplemented("conn_disable_input");
    return -1;
}
int conn_enable_input(int) {
    Unimplemented("conn_enable_input");
    return -1;
}
int conn_write_now(int, const void*, int) {
    Unimplemented("conn_write_now");
    return -1;
}
