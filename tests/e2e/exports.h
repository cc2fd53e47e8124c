// Reading the shared object's exported names, and the connection library's
// names that are C++ on purpose: its overloaded functions, which a C name
// could not carry.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace e2e {

// The dynamic symbols a shared object defines (versions cut off), and the
// functions among them; ok is false when nm could not be run.
struct Exports {
    std::set<std::string> names, functions;
    bool ok = false;
};

inline Exports ReadExports(const char* path) {
    Exports e;
    FILE* p = popen(("nm -D --defined-only " + std::string(path)).c_str(), "r");
    if (!p)
        return e;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", addr, type, name) != 3)
            continue;
        std::string n = name;
        n = n.substr(0, n.find('@'));
        e.names.insert(n);
        if (std::string(type) == "T")
            e.functions.insert(n);
    }
    e.ok = pclose(p) == 0;
    return e;
}

struct CxxExport {
    const char* mangled;
    const char* signature;
};

inline constexpr CxxExport kConnCxxExports[] = {
    {"_Z9_ConnPollP6fd_setiiPi", "_ConnPoll(fd_set*, int, int, int*)"},
    {"_Z9_ConnPollP12_CONN_HANDLEiiPi", "_ConnPoll(CONN_HANDLE*, int, int, int*)"},
    {"_Z21UnRegisterPortFactoryPKc", "UnRegisterPortFactory(const char*)"},
    {"_Z21UnRegisterPortFactoryP11PortFactory", "UnRegisterPortFactory(PortFactory*)"},
};

// The configuration client's access-mask helpers, C++ by their interface.
inline constexpr CxxExport kCfgCxxExports[] = {
    {"_Z10_MaskIndexm", "_MaskIndex(unsigned long)"},
    {"_Z9_MaskFillmPcc", "_MaskFill(unsigned long, char*, char)"},
};

} // namespace e2e
