// The installed configuration-server client functions, with their defaults.
#include "mgmt/log/LogConfClient.h"

#include <atomic>

namespace {

// Without the client no names are known, and there is no port record and no
// connection parameters.
const char* defaultPairName(int, int) {
    return "Unknown";
}

CfgPortInfo* noPortInfo(const char*, CfgApplication*) {
    return nullptr;
}
void noFree(CfgPortInfo*) {}
XKVList* noParams(CfgConnInfo*) {
    return nullptr;
}

// The entries follow the field order of LogConfClient. noFree pairs with noPortInfo, which hands
// out nothing to release.
constexpr LogConfClient kDefaults = {defaultPairName, noPortInfo, noFree, noParams};
std::atomic<const LogConfClient*> installed{&kDefaults};

} // namespace

// Only the pointer is kept, so the caller's table must stay valid for as long as it is installed.
void logSetConfClient(const LogConfClient* client) {
    installed.store(client ? client : &kDefaults);
}

const char* logConfGetPairName(int enumeration, int value) {
    // Loaded once, so the null test and the call use the same table even if another is installed
    // in between. A function left null falls back to the default.
    const LogConfClient* c = installed.load();
    return c->GetPairName ? c->GetPairName(enumeration, value) : defaultPairName(enumeration, value);
}

CfgPortInfo* logConfGetServerPortInfo(const char* id, CfgApplication* server) {
    const LogConfClient* c = installed.load();
    return c->GetServerPortInfo ? c->GetServerPortInfo(id, server) : nullptr;
}

void logConfFreeServerPortInfo(CfgPortInfo* info) {
    const LogConfClient* c = installed.load();
    // A null record is accepted, so callers can pass on a failed lookup's result unchecked.
    if (info && c->FreeServerPortInfo)
        c->FreeServerPortInfo(info);
}

XKVList* logConfReconfigConnParams(CfgConnInfo* connection) {
    const LogConfClient* c = installed.load();
    return c->ReconfigConnParams ? c->ReconfigConnParams(connection) : nullptr;
}
