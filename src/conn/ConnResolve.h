// Synchronous name resolution for connections through the system resolver.
#pragma once

#include "kestova/conn.h"

struct _CONN_ADDRESS_QUERY {
    CONN_ADDRESS addr;
    CONN_INSTANCE* hInst;
    CONN_HANDLE* handle;
};

// Flag of ConnGetAddressInfo: numeric text only, never a lookup.
constexpr int CONN_RESOLVE_NUMERIC = 1;

// Both directions at once, by the record's kind.
int ConnAddressResolve(const CONN_ADDRESS* addr, int flags, CONN_ADDRESS* fqdn, CONN_ADDRESS* saddr,
                       ADDR_RESOLUTION_MODE mode);
int ConnGetAddressInfo(const CONN_ADDRESS* addr, int flags, CONN_ADDRINFO& result, ADDR_RESOLUTION_MODE mode);
// The lookup of the TCP transport's connect; always complete on return.
int ConnResolveAddress(CONN_INSTANCE* hInst, CONN_HANDLE* handle, const CONN_ADDRESS& addr,
                       CONN_ADDRESS& result, ADDR_RESOLUTION_MODE mode);
int CompleteQueryAddress(_CONN_ADDRESS_QUERY* query);
