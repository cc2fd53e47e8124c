// The handle interface: thin forwarders to the calling thread's instance.
#include "conn/ConnLib.h"
#include "conn/ConnSettings.h"
#include "kestova/conn_api.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {
// The thread's own instance (holding one reference) and the process-wide one.
thread_local ConnLib* tlsInstance = nullptr;
// Constant initialization makes the pointer valid before dynamic initializers run, whatever their
// order.
constinit std::atomic<ConnLib*> globalConnLib{nullptr};

// A plain cast: the opaque instance pointer is the ConnLib pointer itself, with no lookup behind
// it.
ConnLib* AsLib(CONN_INSTANCE* i) {
    return reinterpret_cast<ConnLib*>(i);
}
CONN_INSTANCE* AsInstance(ConnLib* l) {
    return reinterpret_cast<CONN_INSTANCE*>(l);
}
// Folds the non-error codes into 0: 2 becomes 0, while 1000 and above pass through.
int Low(int rc) {
    return rc < 1000 ? 0 : rc;
}
} // namespace

ConnLib* ConnLibThreadInstance() {
    return tlsInstance;
}

// The thread's own instance wins over the process-wide one, so a thread that started its own
// library is not affected by ConnSetGlobalInstance elsewhere. With neither, it prints a message
// and returns null.
ConnLib* ConnLibInstance() {
    if (ConnLib* l = tlsInstance)
        return l;
    if (ConnLib* g = globalConnLib.load())
        return g;
    conn_printf("Common: error -instance is not initialized\n");
    return nullptr;
}

// Attaches an instance to the calling thread, or detaches with null. A thread that has one must
// detach first, even to set the same one again, or it gets 1012. The ConnLibBase copy of the
// pointer is kept in step with this one.
int ConnSetInstance(ConnLib* lib) {
    if (tlsInstance && lib)
        return 1012;
    ConnLib* old = tlsInstance;
    tlsInstance = lib;
    ConnLibBase::SetThreadInstance(lib);
    if (lib)
        lib->AddRef("thread");
    if (old) {
        if (globalConnLib.load() == old && !lib) {
            // The process-wide pointer holds no reference of its own; a
            // global instance outlives its thread only until clean-up.
        }
        // Comes last because it may drop the final reference; both thread pointers no longer name
        // the instance by then.
        old->Release("thread");
    }
    return 0;
}

// The low five bits of flags choose the mode: 0 makes a single-threaded instance, 1 a
// multi-threaded one, 2 shares the instance in init_ex, 3 is refused. Flags of 0x21 give 0x21 &
// 0x1f = 1, so higher bits do not disturb the choice.
int ConnStartupEx(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_INSTANCE** result) {
    int selector = info ? (info->flags & 0x1f) : 0;
    auto* base = info ? static_cast<CONN_INSTANCE*>(info->init_ex) : nullptr;
    if (tlsInstance) {
        CONN_ERROR("ConnStartup: instance already initialized\n");
        return 1000;
    }
    ConnThreadModel* model = nullptr;
    switch (selector) {
    case 0:
        model = &ConnSingleThreadModelInstance();
        break;
    case 1:
        model = &ConnMultiThreadModelInstance();
        break;
    case 2:
    case 3: {
        if (!base) {
            CONN_ERROR("Invalid argument '%s' == null\n", "base");
            return 1014;
        }
        ConnLib* b = AsLib(base);
        // Sharing puts several threads on one instance, so its locks must come from the
        // multi-threaded model.
        if (b->GetThreadModel() != CONN_THREAD_MODEL_MT) {
            CONN_ERROR("ConnStartup: Invalid thread model '%d' of base instance\n", b->GetThreadModel());
            return 1000;
        }
        if (selector == 3) {
            CONN_TRACE_FAILED_INNER("ConnCreateThreadQueue(lib,provider)", 1012);
            return 1012;
        }
        // No new instance is made: info's other fields and proc are unused, and the thread takes a
        // reference to the base.
        return ConnSetInstance(b);
    }
    default:
        return 1001;
    }
    auto* lib = new (std::nothrow) ConnLib(info, proc, *model);
    if (!lib)
        return 1001;
    // Holds the instance through Init and the attach. After success the thread's reference keeps
    // it and this one is returned; after a failed Init, releasing this one gives up the instance.
    lib->AddRef("startup");
    int rc = lib->Init(info);
    if (rc != 0) {
        CONN_TRACE_FAILED_INNER("lib->Init(info)", rc);
        lib->Release("startup");
        return rc;
    }
    rc = ConnSetInstance(lib);
    lib->Release("startup");
    if (rc != 0) {
        CONN_TRACE_FAILED_INNER("ConnSetInstance(lib)", rc);
        return rc;
    }
    if (result)
        return ConnGetTlsInstance(result);
    return 0;
}

// Leaves proto_params null, so Init finds no command line and takes the provider from protoid
// unless there is none to take.
int ConnStartup(int provider, int type, CONN_INSTANCE* base) {
    CONN_CREATE info{};
    info.protoid = provider;
    info.flags = type;
    info.init_ex = base;
    return ConnStartupEx(&info, nullptr, nullptr);
}

// Asks the instance to leave; connections and the queue stay until ConnCleanup.
int ConnShutDown() {
    ConnLib* lib = ConnLibInstance();
    if (!lib)
        return 1000;
    int rc = lib->ShutDown();
    if (rc >= 1000)
        CONN_TRACE_FAILED_INNER("ConnLibInstance().ShutDown()", rc);
    return Low(rc);
}

int ConnCleanup() {
    ConnLib* lib = ConnLibInstance();
    if (!lib)
        return 1000;
    int rc = lib->Cleanup();
    if (rc >= 1000) {
        CONN_TRACE_FAILED_INNER("ConnLibInstance().Cleanup()", rc);
        return rc;
    }
    // The global pointer is cleared before the thread's reference goes, since that release may
    // destroy the instance. A refused clean-up has returned above, leaving both pointers in place.
    if (globalConnLib.load() == lib && tlsInstance == lib)
        ConnClrGlobalInstance();
    if (tlsInstance == lib)
        ConnSetInstance(nullptr);
    return 0;
}

// The quiet form of ConnLibInstance: same order of choice, but a missing instance gives 1000
// without a message. A null result just tests for existence.
int ConnGetInstance(CONN_INSTANCE** result) {
    ConnLib* l = tlsInstance ? tlsInstance : globalConnLib.load();
    if (!l)
        return 1000;
    if (result)
        *result = AsInstance(l);
    return 0;
}

int ConnGetTlsInstance(CONN_INSTANCE** result) {
    if (!tlsInstance)
        return 1000;
    if (result)
        *result = AsInstance(tlsInstance);
    return 0;
}

// Publishes whichever instance the caller currently sees, for threads without their own. The
// ConnLibBase copy must follow, as it does in ConnClrGlobalInstance.
int ConnSetGlobalInstance() {
    CONN_INSTANCE* i = nullptr;
    int rc = ConnGetInstance(&i);
    if (rc != 0)
        return rc;
    globalConnLib.store(AsLib(i));
    ConnLibBase::SetProcessInstance(AsLib(i));
    return 0;
}

int ConnClrGlobalInstance() {
    globalConnLib.store(nullptr);
    ConnLibBase::SetProcessInstance(nullptr);
    return 0;
}

void ConnDLLCleanup() {
    ConnSetInstance(nullptr);
    ConnClrGlobalInstance();
}

int ConnInitNetwork() {
    return 0;
}
int ConnCleanupNetwork() {
    return 0;
}
void ConnTest() {}

// Gives the same 1012 as selector 3 in ConnStartupEx.
int ConnCreateThreadQueue(CONN_INSTANCE*, int) {
    return 1012;
}

// Expands to code that returns from the enclosing function, so nothing after it runs. Without an
// instance the result is 1000 and the arguments of the call are not evaluated.
#define CONN_FORWARD(call)                                                                                   \
    do {                                                                                                     \
        ConnLib* lib = ConnLibInstance();                                                                    \
        if (!lib)                                                                                            \
            return 1000;                                                                                     \
        return lib->call;                                                                                    \
    } while (0)

int ConnCreateServer(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* local, int backlog,
                     CONN_HANDLE** port) {
    CONN_FORWARD(CreateServer(info, proc, local, backlog, port));
}
int ConnConnectEx(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* remote,
                  const CONN_ADDRESS* local, CONN_HANDLE** port) {
    CONN_FORWARD(ConnectEx(info, proc, remote, local, port));
}
int ConnConnect(const CONN_CREATE* info, CONN_EVENT_PROC proc, const CONN_ADDRESS* remote,
                CONN_HANDLE** port) {
    return ConnConnectEx(info, proc, remote, nullptr, port);
}
int ConnCreateConnection(const CONN_CREATE* info, CONN_EVENT_PROC proc, int fd, int type, int flags,
                         CONN_HANDLE** handle) {
    CONN_FORWARD(CreateConnection(info, proc, fd, type, flags, handle));
}
int ConnCreateFile(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_HANDLE** port) {
    CONN_FORWARD(CreateFile(info, proc, port));
}
int ConnWrite(CONN_HANDLE* handle, const void* data, unsigned size, const CONN_ADDRESS* to) {
    CONN_FORWARD(Write(handle, data, size, to));
}
int ConnClose(CONN_HANDLE* handle, int flags) {
    // Close may overwrite the handle it is given, so a local copy takes that and the caller's
    // variable keeps its value. ConnCloseEx passes the caller's own variable instead.
    CONN_HANDLE* copy = handle;
    CONN_FORWARD(Close(&copy, flags, 0));
}
int ConnCloseEx(CONN_HANDLE** handle, int flags) {
    CONN_FORWARD(Close(handle, flags, 0));
}
int ConnIsValidConnection(CONN_HANDLE* handle) {
    CONN_FORWARD(IsValid(handle));
}
int ConnControl(CONN_HANDLE* handle, int cmd, void* arg, int size) {
    CONN_FORWARD(IoCtl(ConnHandleNumber(handle), cmd, arg, size));
}
int ConnIoCtl(CONN_HANDLE* handle, int cmd, void* arg, int size) {
    CONN_FORWARD(IoCtl(ConnHandleNumber(handle), cmd, arg, size));
}
int ConnDispatchEvent(CONN_HANDLE* handle, CONN_EVENT* event) {
    return ConnIoCtl(handle, 3014, event, static_cast<int>(sizeof(CONN_EVENT)));
}
int ConnGetAddress(CONN_HANDLE* handle, CONN_ADDRESS* local, CONN_ADDRESS* remote) {
    CONN_FORWARD(GetAddress(handle, local, remote));
}
int ConnQueryConnection(CONN_HANDLE* handle, uint64_t id, void** cookie) {
    CONN_FORWARD(QueryConnection(handle, id, cookie));
}
int ConnSetupConnection(CONN_HANDLE* handle, uint64_t id, void* cookie) {
    CONN_FORWARD(SetupConnection(handle, id, cookie));
}
int ConnReleaseConnection(CONN_HANDLE* handle) {
    CONN_FORWARD(ReleaseConnection(handle, 0));
}
int ConnUpgradeSecurity(CONN_HANDLE* handle, XKVList* params, int flags, const void* data, unsigned size) {
    CONN_FORWARD(UpgradeSecurity(handle, params, flags, data, size));
}
int ConnCreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout, CONN_HTIMER** timer) {
    CONN_FORWARD(CreateTimer(info, proc, timeout, timer));
}
int ConnCreateConnectionTimer(CONN_HANDLE* handle, int timeout, int id, CONN_HTIMER** timer) {
    CONN_FORWARD(CreateConnectionTimer(handle, timeout, id, timer));
}
int ConnDeleteTimer(CONN_HTIMER** timer) {
    CONN_FORWARD(DeleteTimer(timer));
}
int ConnDefaultEventProc(CONN_EVENT*) {
    return 0;
}
int ConnPoll(int mode, int timeout, int* nRequests) {
    CONN_FORWARD(Poll(mode, timeout, nRequests));
}
int ConnPollSet(fd_set* ports, int mode, int timeout, int* nRequests) {
    CONN_FORWARD(Poll(ports, mode, timeout, nRequests));
}
int ConnPollConnection(CONN_HANDLE* handle, int mode, int timeout, int* nRequests) {
    CONN_FORWARD(Poll(handle, mode, timeout, nRequests));
}
int _ConnPoll(fd_set* ports, int mode, int timeout, int* nRequests) {
    return ConnPollSet(ports, mode, timeout, nRequests);
}
int _ConnPoll(CONN_HANDLE* handle, int mode, int timeout, int* nRequests) {
    return ConnPollConnection(handle, mode, timeout, nRequests);
}
int ConnSendEvent(CONN_INSTANCE* instance, int event, const void* data, int size) {
    ConnLib* lib = instance ? AsLib(instance) : ConnLibInstance();
    // A cleaned-up instance has no queue any more, so an event sent to it gives 1000 too.
    if (!lib || !lib->Queue())
        return 1000;
    return lib->Queue()->SendEvent(event, data, size);
}

// Accepts just event 8 carrying a PORT_ERROR_INFO of the exact size, and a message buffer of at
// least 400 bytes. The two code outputs may be null, and the address part of the text stays empty
// when the event has none.
int ConnGetErrorInfo(const CONN_EVENT* event, char* msg, int size, int* cerr, int* oerr) {
    CONN_CHECK_NULL(msg, "msg");
    CONN_CHECK_VALUE(size >= 400, "size");
    CONN_CHECK_NULL(event, "event");
    CONN_CHECK_VALUE(event->event == 8, "event->event");
    CONN_CHECK_NULL(event->data, "event->data");
    CONN_CHECK_VALUE(event->size == static_cast<int>(sizeof(PORT_ERROR_INFO)), "event->size");
    const auto* info = static_cast<const PORT_ERROR_INFO*>(event->data);
    if (cerr)
        *cerr = info->perr;
    if (oerr)
        *oerr = info->err;
    char addr[300] = "";
    if (info->addr)
        ConnAddressToString(info->addr, addr, sizeof addr);
    std::snprintf(msg, static_cast<size_t>(size), "connlib exception - %s (%d) os err - %s(%d) %s\n",
                  ConnGetErrorName(info->perr), info->perr, ConnGetConnErrnoName(info->err), info->err, addr);
    return 0;
}

int ConnProtoByName(const char* name) {
    return conn_get_proto_by_name(name);
}

// Matching ignores case. Null and unknown names give 0, the same as "default", so a caller cannot
// tell a misspelling from the default. ConnLib::Init has its own, case-sensitive table for the
// command line; a new provider needs an entry in both.
int ConnProviderByName(const char* name) {
    static const struct {
        const char* name;
        int id;
    } names[] = {{"default", 0},     {"select", 1},  {"poll", 2}, {"queue", 3},
                 {"asyncselect", 4}, {"pollset", 6}, {"epoll", 7}};
    if (!name)
        return 0;
    for (const auto& n : names)
        if (strcasecmp(name, n.name) == 0)
            return n.id;
    return 0;
}
