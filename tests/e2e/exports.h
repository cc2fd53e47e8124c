// The connection library's exported names that are C++ on purpose: its
// overloaded functions, which a C name could not carry.
#pragma once

#include <cstddef>

namespace e2e {

struct CxxExport {
    const char* mangled;
    const char* signature;
};

inline constexpr CxxExport kConnCxxExports[] = {
    {"_Z9_ConnPollP6fd_setiiPi", "_ConnPoll(fd_set*, int, int, int*)"},
    {"_Z9_ConnPollP12_CONN_HANDLEiiPi", "_ConnPoll(CONN_HANDLE*, int, int, int*)"},
    {"_Z21UnRegisterPortFactoryP11PortFactory", "UnRegisterPortFactory(PortFactory*)"},
};

} // namespace e2e
