// Feeds arbitrary bytes to the settings-file reader, then applies and renders
// what it took, as init does.
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "settings/AttributeList.h"
#include "settings/Configuration.h"
#include "settings/LastError.h"
#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/NodeList.h"
#include "settings/Utilities.h"
#include "settings/XaqOptions.h"

LibraryMutex csThread;
std::mutex csLogger;
Logger logr;
Utilities util;
Configuration cfg;
AttributeList attributeList;
NodeList nodeList;
LastError lastError;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader echoes every line on standard output.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    cfg.init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!f)
        return 0;
    cfg.readIniFile(f);
    fclose(f);
    cfg.setConfig(true);
    XaqOptions outputs(cfg.getLogFileName());
    (void)outputs.getFileName();
    cfg.setConnectionLevel(65);
    (void)cfg.display();
    cfg.setConnectionLevel(0);
    return 0;
}
