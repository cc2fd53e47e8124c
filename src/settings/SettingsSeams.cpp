// Default seams: what the settings folder does while no higher folder is installed.
#include "settings/SettingsSeams.h"

// Gives access to three replaceable objects, with simple defaults that answer while none is
// installed. The install functions keep only a pointer, so the object must outlive its use, and
// passing null brings the default back.
void ApiEngineSeam::setBitXaq(const char* selector) {
    lastMask = selectorBitMask(selector);
}

// Leaves the outputs untouched; on false Logger::writeLine passes null for both ids to the prefix.
bool TablesSeam::getPortLogInfo(ksPORT, ksRQ&, const char*&, const char*&) {
    return false;
}
bool TablesSeam::setPortLastError(ksPORT, ksRET) {
    return false;
}
bool TablesSeam::getPortLastError(ksPORT, ksRET&) {
    return false;
}
bool TablesSeam::getActiveRequestPort(ksRQ, ksPORT&) {
    return false;
}
void TablesSeam::resetStatistics() {}

int VantrelSeam::log(int, va_list) {
    return 0;
}
int VantrelSeam::logWriteLocal(const char*) {
    return 0;
}
bool VantrelSeam::isLocalWriteTaken() {
    return true;
}

namespace {
ApiEngineSeam* gApi = nullptr;
TablesSeam* gTables = nullptr;
VantrelSeam* gVantrel = nullptr;
} // namespace

void installApiEngineSeam(ApiEngineSeam* seam) {
    gApi = seam;
}
void installTablesSeam(TablesSeam* seam) {
    gTables = seam;
}
void installVantrelSeam(VantrelSeam* seam) {
    gVantrel = seam;
}

ApiEngineSeam& apiEngineSeam() {
    static ApiEngineSeam fallback;
    return gApi ? *gApi : fallback;
}

TablesSeam& tablesSeam() {
    static TablesSeam fallback;
    return gTables ? *gTables : fallback;
}

VantrelSeam& vantrelSeam() {
    static VantrelSeam fallback;
    return gVantrel ? *gVantrel : fallback;
}

// The first character ends up as the highest bit: "101" goes 1, 2, 5. Any character other than '1'
// counts as 0.
unsigned long selectorBitMask(const char* selector) {
    unsigned long mask = 0;
    if (!selector)
        return 0;
    for (const char* p = selector; *p; ++p)
        mask = (mask << 1) + (*p == '1' ? 1 : 0);
    return mask;
}
