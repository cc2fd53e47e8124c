/* A driver written in C may pass any value of an enumeration's type: these
   opens are made from C, as a driver makes them. */
#include <stdint.h>

#include "kestova/mc.h"

MC_HANDLE c_mcOpenServer(char* host, int port, TMCCallback callback, int32_t mode) {
    return mcOpenServer(host, port, callback, (TMCOpenMode)mode);
}

MC_HANDLE c_mcOpenServerEx(char* host, int port, TMCCallback callback, int32_t mode, XKVList* protocol) {
    return mcOpenServerEx(host, port, callback, (TMCOpenMode)mode, protocol);
}
