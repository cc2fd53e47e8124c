// The exported mc connection functions over the manager and its proxies.
#include "kestova/mc.h"
#include "mgmt/mc/TMCManager.h"
#include "mgmt/mc/TMCSimpleConsumer.h"

#include <new>

namespace {

// The proxy of a handle for the length of one call, or none for 0 and for
// handles the manager does not hold.
TMCManager::Ref proxy_of(MC_HANDLE handle) {
    // A non-zero answer here means the handle is 0, so this branch returns an empty Ref without
    // touching the manager.
    if (mcIsValidHandle(handle))
        return {};
    TMCManager* m = TMCManager::instance();
    return m ? m->acquire(handle) : TMCManager::Ref();
}

// Runs f on the handle's proxy and passes its result on. The Ref stays alive until f has returned,
// so the proxy is held for the whole call; without a proxy f does not run and the result is -1.
template <class F> int with_proxy(MC_HANDLE handle, F&& f) {
    TMCManager::Ref p = proxy_of(handle);
    return p ? f(*p.get()) : -1;
}

} // namespace

extern "C" {

// The result reads the other way round from the name: 1 for handle 0, 0 for any other value, the
// all-ones handle of a failed connect included. Whether a connection stands behind the handle is
// settled by acquire in proxy_of.
KS_API int mcIsValidHandle(MC_HANDLE handle) {
    return handle == 0 ? 1 : 0;
}

KS_API MC_HANDLE mcOpenServerEx(char* host, int port, TMCCallback callback, TMCOpenMode mode,
                                XKVList* protocol) {
    // Bad arguments give 0, while a bad mode gives all ones, so a caller must test for both values
    // before using the handle.
    if (!callback || !host || !*host || port <= 0)
        return 0;
    // Any other mode fails as a connect that cannot be made, before anything is made.
    if (mode != MC_OPENMODE_SYNC && mode != MC_OPENMODE_ASYNC)
        return static_cast<MC_HANDLE>(-1);
    TMCManager* m = TMCManager::instance();
    if (!m)
        return 0;
    // Failed allocation comes back as a null pointer and is reported as 0, so no bad_alloc leaves
    // this C function.
    auto* consumer = new (std::nothrow) TMCSimpleConsumer(callback);
    if (!consumer)
        return 0;
    // Once a proxy has taken the consumer it also destroys it, because the signature of
    // TMCSimpleConsumer is 1.
    MC_HANDLE h = m->open_message_server(host, port, consumer, mode, protocol);
    if (h == 0)
        delete consumer; // a failed connect (all ones) has deleted it with its proxy
    return h;
}

KS_API MC_HANDLE mcOpenServer(char* host, int port, TMCCallback callback, TMCOpenMode mode) {
    return mcOpenServerEx(host, port, callback, mode, nullptr);
}

// The result is 0 whether or not the manager exists or holds the handle, so it tells nothing about
// the close.
KS_API int mcCloseServer(MC_HANDLE handle) {
    if (TMCManager* m = TMCManager::instance())
        m->close_message_server(handle);
    return 0;
}

KS_API int mcDispatchEx(MC_HANDLE handle, int timeout, int mode) {
    // The Ref is a temporary that ends with this test, so the scan below runs on the descriptor
    // without holding the proxy.
    if (!proxy_of(handle))
        return -1;
    return conn_scan_socket((int)handle, timeout, mode);
}

KS_API int mcDispatch(MC_HANDLE handle) {
    return mcDispatchEx(handle, 60, 23);
}

KS_API int mcSendMessage(MC_HANDLE handle, TMCMessage* msg) {
    if (!msg)
        return -1;
    return with_proxy(handle, [&](TMCServerProxy& p) { return p.send_message(msg); });
}

KS_API int mcSendSimpleMessage(MC_HANDLE handle, TMCMessageType type, TMCMessagePriority priority,
                               int keyFlags, int iKeyValue, unsigned long ulKeyValue, const char* szKeyValue,
                               void* data, long length) {
    // The last argument, 0, is subscrType: a plain message names no type to subscribe to.
    return with_proxy(handle, [&](TMCServerProxy& p) {
        return p.send_message(type, priority, keyFlags, iKeyValue, ulKeyValue, szKeyValue, data, length, 0);
    });
}

KS_API int mcSubscribeAll(MC_HANDLE handle) {
    return with_proxy(handle, [](TMCServerProxy& p) { return p.subscribe_all(); });
}
KS_API int mcSubscribeType(MC_HANDLE handle, TMCMessageType type) {
    return with_proxy(handle, [=](TMCServerProxy& p) { return p.subscribe_type(type); });
}
KS_API int mcSubscribeTypeKey(MC_HANDLE handle, TMCMessageType type, TMCMessageKey* key) {
    return with_proxy(handle, [=](TMCServerProxy& p) { return p.subscribe_typekey(type, key); });
}
KS_API int mcUnSubscribeAll(MC_HANDLE handle) {
    return with_proxy(handle, [](TMCServerProxy& p) { return p.unsubscribe_all(); });
}
KS_API int mcUnSubscribeType(MC_HANDLE handle, TMCMessageType type) {
    return with_proxy(handle, [=](TMCServerProxy& p) { return p.unsubscribe_type(type); });
}
KS_API int mcUnSubscribeTypeKey(MC_HANDLE handle, TMCMessageType type, TMCMessageKey* key) {
    return with_proxy(handle, [=](TMCServerProxy& p) { return p.unsubscribe_typekey(type, key); });
}

KS_API int mcSubscribeQuery(MC_HANDLE, char*) {
    return -1;
}

} // extern "C"
