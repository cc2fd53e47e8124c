// The bridge between connecting clients and the asynchronous resolver: the
// resolver's entry points are installed through a small table, so the
// connection library builds and runs (synchronously) without it.
#ifndef KESTOVA_CONN_CONNRESOLVERBRIDGE_H
#define KESTOVA_CONN_CONNRESOLVERBRIDGE_H

#include "kestova/conn.h"

#include <ctime>
#include <netdb.h>
#include <netinet/in.h>

typedef void (*ConnResolverHandler)(int handle, void* user_data, int status, void* cache_data,
                                    time_t expiration);

// The resolver's functions, with the signatures of its gdns_ interface.
struct ConnAsyncResolver {
    int (*open_2)(ConnResolverHandler handler, int reserved);
    int (*close)(int h);
    // Releases what the resolver keeps for the given library instance, and
    // nothing that another instance uses.
    void (*cleanup)(void* instance);
    int (*gethostbyname)(int h, const char* name, struct hostent** host, time_t* expiration, void* user_data);
    int (*getaddrinfo)(int h, const char* name, CONN_ADDRESS** result, time_t* expiration, void* user_data,
                       int flags, int res_mode);
    int (*gethostbyaddr)(int h, const struct in_addr* addr, struct hostent** host, time_t* expiration,
                         void* user_data);
};

// Installs (or, with null, removes) the resolver.
void ConnSetAsyncResolver(const ConnAsyncResolver* resolver);
const ConnAsyncResolver* ConnGetAsyncResolver();

// The resolver's handler: turns an answer into control 3020 on its connection.
void conn_gdns_query_handler_2(int handle, void* user_data, int status, void* cache_data, time_t expiration);

// The resolver of src/conn/dns, which the instance installs at start-up.
const ConnAsyncResolver* ConnDefaultAsyncResolver();
// Handles what the installed resolver has received or timed out, without
// waiting, when the resolver runs on its own pump (its state was made off
// the instance's threads); false when there was no pump to run. The
// instance's poll pass calls it while a resolver is open.
bool ConnPumpAsyncResolver();
// Keys the resolver's states by the library instance of the calling thread
// (each instance has its own clients, cache, socket and timers), and makes
// a state made on an instance's thread use the instance's event queue and
// timers.
void ConnInstallResolverTransport();

#endif
