/* A driver written in C may pass any value of an enumeration's type: these
   calls are made from C, as a driver makes them. */
#include <stdint.h>

#include "kestova/kestova.h"

ksRQ c_ksSRqGetCallInfo(ksRQ rq, ksPORT port, int32_t selector) {
    return ksSRqGetCallInfo(rq, port, (ksCI_TYPE)selector);
}

ksRET c_ksDialOutError(ksPORT port, int32_t reason) {
    return ksDialOutError(port, (ksDIALOUTERR)reason);
}

ksRET c_ksFailure(ksPORT port, int32_t reason) {
    return ksFailure(port, (ksFAILURE)reason);
}

long c_ksGetLastError(int32_t type) {
    return ksGetLastError((ksERR_TYPE)type);
}

long c_ksGetLastPortError(ksPORT port, int32_t type) {
    return ksGetLastPortError(port, (ksERR_TYPE)type);
}
