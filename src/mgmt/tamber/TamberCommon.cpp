// The client's trace hook, its locked road to the server registry, and the
// two settings it reads from quodra.conf.
#include "mgmt/tamber/TamberInternal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "kestova/conn_api.h"
#include "kestova/gconf.h"
#include "kestova/gsupport.h"

namespace {
// Atomic because the sink can be changed while other threads trace. constinit makes it and the
// locks ready before any dynamic initialiser runs, so other files' static constructors may already
// use them.
constinit std::atomic<TamberTraceSink> traceSink{nullptr};
// Held for the registry call and the copying of its result, never while a dispatch function runs,
// so a dispatch function may itself use the registry.
constinit std::mutex registryLock;
// Guards the tried flag and the option reads. It is not recursive: LoadConfOnce has to release it
// before its callers take it again.
constinit std::mutex confLock;
constexpr const char* kSection = "tamber";

// The registry stores untyped dispatch pointers; the client's are always of
// its own type and are converted back before a call.
server_dispatch_func ToRegistry(Tamber_DispatchFunctionT f) {
    return reinterpret_cast<server_dispatch_func>(reinterpret_cast<void (*)()>(f));
}
Tamber_DispatchFunctionT FromRegistry(server_dispatch_func f) {
    return reinterpret_cast<Tamber_DispatchFunctionT>(reinterpret_cast<void (*)()>(f));
}

// quodra.conf is read once per process by whoever needs it first; the client
// reads it only when no section "tamber" is loaded and the file exists, so a
// host without the file sees no complaint about it.
void LoadConfOnce() {
    std::lock_guard<std::mutex> g(confLock);
    static bool tried = false;
    if (tried || conf_is_server_exist(kSection))
        return;
    // Set before the file is looked for, so a missing or unreadable file is not tried again.
    tried = true;
    const char* home = getenv("QUODRA_HOME");
    // The path serves the existence check alone; conf_read_file is not given it.
    std::string path = std::string(home ? home : ".") + "/quodra.conf";
    if (access(path.c_str(), R_OK) == 0)
        conf_read_file(nullptr);
}
} // namespace

void TamberSetTraceSink(TamberTraceSink sink) {
    traceSink.store(sink);
}

bool TamberTraceOn() {
    return traceSink.load() != nullptr;
}

void TamberTrace(const char* format, ...) {
    // The pointer is loaded once and the same copy is tested and called, so a sink cleared in
    // between cannot turn the call into one through null.
    TamberTraceSink sink = traceSink.load();
    if (!sink)
        return;
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    // vsnprintf returns the full length without the terminator: 511 characters still fit in the
    // 512 bytes, while 512 take the second pass with a buffer of 513.
    if (static_cast<size_t>(n) < sizeof small) {
        sink(small);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf has used up the argument list, so it must be started again.
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    sink(big.c_str());
}

void TamberRegistrySet(int fd, const char* kind, const char* name, const char* password,
                       Tamber_DispatchFunctionT dispatch) {
    std::lock_guard<std::mutex> g(registryLock);
    server_info_set(fd, kind, name, password, ToRegistry(dispatch));
}

// Name and password are copied under the lock, so the entry stays usable after another thread
// deletes the record. hasPassword tells an empty password from none.
TamberServerEntry TamberRegistryGet(int fd) {
    TamberServerEntry e;
    std::lock_guard<std::mutex> g(registryLock);
    server_info* si = server_info_find_by_fd(fd);
    if (!si)
        return e;
    e.found = true;
    e.dispatch = FromRegistry(si->dispatch_func);
    if (si->srv_appl_name)
        e.name = si->srv_appl_name;
    if (si->srv_appl_passwd) {
        e.password = si->srv_appl_passwd;
        e.hasPassword = true;
    }
    return e;
}

void TamberRegistryDelete(int fd) {
    std::lock_guard<std::mutex> g(registryLock);
    server_info_delete(fd);
}

// The dispatch function hears of the loss before the server is closed. The event lives on this
// stack and must not be kept after the callback returns.
void TamberReportLost(Tamber_DispatchFunctionT dispatch, int server, void (*close)(int)) {
    REvent e;
    memset(&e, 0, sizeof e);
    e.Event = REventServerDisconnected;
    e.Server = server;
    dispatch(&e);
    close(server);
}

// Returns the dispatch function only when conn_read gives 1, leaving the caller to deliver what
// was read. A result of 0 yields null quietly, and -1 reports the loss and closes the server. The
// function is looked up before reading, so no input is taken that nobody could receive.
Tamber_DispatchFunctionT TamberReadInput(int server, const char* handler, void (*close)(int)) {
    if (conn_alive(server) != 1)
        return nullptr;
    Tamber_DispatchFunctionT dispatch = TamberRegistryGet(server).dispatch;
    if (!dispatch) {
        TamberTrace("ERROR: TDispatch: not found dispatch procedure for %d\n", server);
        return nullptr;
    }
    int rc = conn_read(server);
    if (rc == 1)
        return dispatch;
    if (rc == -1)
        TamberReportLost(dispatch, server, close);
    else if (rc != 0)
        TamberTrace("ERROR: %s: bad conn_read() status\n", handler);
    return nullptr;
}

// The value is copied while the lock is held. A missing option and an empty one both come back as
// an empty string.
std::string TamberAgentPassword() {
    LoadConfOnce();
    std::lock_guard<std::mutex> g(confLock);
    const char* v = GetOption(kSection, "password", nullptr);
    return v ? std::string(v) : std::string();
}

// Off unless the option says otherwise: the words match in any case, so "TRUE" turns it on, but
// the number must be exactly "1", and "01" leaves it off.
bool TamberAcceptOlderAgent() {
    LoadConfOnce();
    std::lock_guard<std::mutex> g(confLock);
    const char* v = GetOption(kSection, "accept-older-agent", nullptr);
    if (!v)
        return false;
    return strcasecmp(v, "true") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0 ||
           strcmp(v, "1") == 0;
}
