// Names of the result codes and of the operating-system error kinds.
#include "conn/ConnResult.h"

#include <errno.h>

namespace {

// Codes 1000 to 1028 in order; 1021 has no name of its own.
constexpr const char* kErrorNames[] = {
    "init",    "out of memory", "protocol", "listen",  "accept",   "bind",    "connect", "resolve",
    "send",    "recv",          "IO",       "close",   "internal", "queue",   "arg",     "state",
    "command", "scan",          "destroy",  "timerid", "notimers", "unknown", "ioctl",   "timeout",
    "handle",  "aborted",       "security", "proxy",   "too slow"};

// Pairs a system errno with the library's own kind number. The two number spaces differ, so a raw
// errno must go through ConnMapOsError before it can index kKindNames: ECONNREFUSED becomes 24,
// and slot 24 holds "econnrefused".
struct ErrnoKind {
    int err;
    // Doubles as an index into kKindNames, so a new kind needs its name at the matching position
    // there, or a null slot.
    int kind;
};

// errno to kind; kinds 0, 33 and 39 have no errno.
constexpr ErrnoKind kErrnoKinds[] = {
    {ENOTSOCK, 1},        {EDESTADDRREQ, 2},    {EMSGSIZE, 3},   {EPROTOTYPE, 4},    {ENOPROTOOPT, 5},
    {EPROTONOSUPPORT, 6}, {ESOCKTNOSUPPORT, 7}, {EOPNOTSUPP, 8}, {EPFNOSUPPORT, 9},  {EAFNOSUPPORT, 10},
    {EADDRINUSE, 11},     {EADDRNOTAVAIL, 12},  {ENETDOWN, 13},  {ENETUNREACH, 14},  {ENETRESET, 15},
    {ECONNABORTED, 16},   {ECONNRESET, 17},     {ENOBUFS, 18},   {EISCONN, 19},      {ENOTCONN, 20},
    {ESHUTDOWN, 21},      {ETOOMANYREFS, 22},   {ETIMEDOUT, 23}, {ECONNREFUSED, 24}, {EHOSTDOWN, 25},
    {EHOSTUNREACH, 26},   {EAGAIN, 27},         {EALREADY, 28},  {EINPROGRESS, 29},  {ELOOP, 30},
    {ENAMETOOLONG, 31},   {ENOTEMPTY, 32},      {EUSERS, 34},    {EDQUOT, 35},       {ESTALE, 36},
    {EREMOTE, 37},        {EBADF, 38},          {EACCES, 40}};

// Kind names in order; null where a kind has no name ("ehostdonw" as it has always read).
constexpr const char* kKindNames[] = {
    "noerror",         "enotsock",       "edestaddrreq", "emsgsize",     "eprototype",   "enotprotopt",
    "eprotonosupport", "esocknosupport", "eopnotsupp",   "epfnosupport", "eafnosupport", "eaddrinuse",
    "eaddrnotavail",   "enetdown",       "enetunreach",  "enetreset",    "econnaborted", "econnreset",
    "enobufs",         "eiscon",         "enotcon",      "eshutdown",    "etoomanyrefs", "etimedout",
    "econnrefused",    "ehostdonw",      "ehostunreach", "ewouldblock",  "ealready",     "einprogress",
    nullptr,           nullptr,          nullptr,        nullptr,        nullptr,        nullptr,
    nullptr,           nullptr,          "badf",         "eportunreach", "eacces"};

} // namespace

// Returns string literals, which the caller must not free. The small codes 0 to 2 are matched one
// by one, and codes from 1000 are looked up by their offset.
const char* ConnGetErrorName(int code) {
    switch (code) {
    case 0:
        return "success";
    case 1:
        return "queue_empty";
    case 2:
        return "pending";
    default:
        break;
    }
    // The bound comes from the table's size, so a name appended there is reachable at once. 1007
    // gives index 7, "resolve"; 1028 is the last code with an entry.
    if (code >= 1000 && code < 1000 + (int)(sizeof(kErrorNames) / sizeof(kErrorNames[0])))
        return kErrorNames[code - 1000];
    // Reached by negative codes, by 3 to 999 and by 1029 upwards.
    return "unknown";
}

// Linear search; an errno without an entry, 0 included, gives -1.
int ConnMapOsError(int err) {
    for (const ErrnoKind& e : kErrnoKinds)
        if (e.err == err)
            return e.kind;
    return -1;
}

// Accepts any int: the range test comes before the table is indexed, and a null slot such as kind
// 30 reads "unknown".
const char* ConnGetConnErrnoName(int kind) {
    if (kind < 0 || kind >= (int)(sizeof(kKindNames) / sizeof(kKindNames[0])) || !kKindNames[kind])
        return "unknown";
    return kKindNames[kind];
}

// An unmapped errno passes through as -1 and comes out as "unknown", so errno 0 does not read
// "noerror".
const char* ConnGetOsErrorName(int err) {
    return ConnGetConnErrnoName(ConnMapOsError(err));
}

const char* commonlib_get_version_info(void) {
    return "8.1.300.18 C2 MT-Safe";
}
