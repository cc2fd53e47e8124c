// The installed configuration-server client functions and start-up
// information, with their defaults.
#include "mgmt/log/LogConfClient.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mgmt/log/LogCatalogue.h"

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

constexpr LogConfClient kDefaults = {defaultPairName, noPortInfo, noFree, noParams};
std::atomic<const LogConfClient*> installed{&kDefaults};

std::atomic<const TGStartupInfo*> startupInfo{nullptr};
std::once_flag commandLineOnce;
TGStartupInfo commandLine = {0, nullptr, nullptr};

// The process's arguments from /proc/self/cmdline, kept for its lifetime.
void readCommandLine() {
    FILE* fp = std::fopen("/proc/self/cmdline", "rb");
    if (!fp)
        return;
    size_t cap = 4096, len = 0;
    char* text = static_cast<char*>(std::malloc(cap + 1));
    while (text) {
        size_t got = std::fread(text + len, 1, cap - len, fp);
        len += got;
        if (len < cap)
            break;
        char* grown = static_cast<char*>(std::realloc(text, cap * 2 + 1));
        if (!grown)
            break;
        text = grown;
        cap *= 2;
    }
    std::fclose(fp);
    if (!text)
        return;
    text[len] = 0;
    int argc = 0;
    for (size_t i = 0; i < len; i += std::strlen(text + i) + 1)
        argc++;
    char** argv = static_cast<char**>(std::calloc((size_t)argc + 1, sizeof(char*)));
    if (!argv) {
        std::free(text);
        return;
    }
    int k = 0;
    for (size_t i = 0; i < len; i += std::strlen(text + i) + 1)
        argv[k++] = text + i;
    commandLine.argc = argc;
    commandLine.argv = argv;
}

} // namespace

void logSetConfClient(const LogConfClient* client) {
    installed.store(client ? client : &kDefaults);
}

const char* logConfGetPairName(int enumeration, int value) {
    const LogConfClient* c = installed.load();
    return c->GetPairName ? c->GetPairName(enumeration, value) : defaultPairName(enumeration, value);
}

CfgPortInfo* logConfGetServerPortInfo(const char* id, CfgApplication* server) {
    const LogConfClient* c = installed.load();
    return c->GetServerPortInfo ? c->GetServerPortInfo(id, server) : nullptr;
}

void logConfFreeServerPortInfo(CfgPortInfo* info) {
    const LogConfClient* c = installed.load();
    if (info && c->FreeServerPortInfo)
        c->FreeServerPortInfo(info);
}

XKVList* logConfReconfigConnParams(CfgConnInfo* connection) {
    const LogConfClient* c = installed.load();
    return c->ReconfigConnParams ? c->ReconfigConnParams(connection) : nullptr;
}

void logSetStartupInfo(const TGStartupInfo* info) {
    startupInfo.store(info);
}

const TGStartupInfo* logGetStartupInfo() {
    if (const TGStartupInfo* info = startupInfo.load())
        return info;
    std::call_once(commandLineOnce, readCommandLine);
    return commandLine.argv ? &commandLine : nullptr;
}
