// Configuration store: the built-in defaults, "kestova.ini" and the settings
// pushed by a Zerrin server at login.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "settings/Configuration.h"
#include "settings/NodeList.h"
#include "settings/Versions.h"

int Configuration::init() {
    for (int i = 0; i < S_COUNT; ++i)
        unset(static_cast<SettingId>(i));
    pLoadSharingZerrinsFormer = Setting{};
    bCfgMgrModified = bCfgMgrBUModified = bSecuritySet = false;
    iConnectionLevel = 0;
    getIniFile();
    return 0;
}

void Configuration::getIniFile() {}

void Configuration::setConfig(bool bIniFile) {
    (void)bIniFile;
}

bool Configuration::validate(ksPORT ksPort) {
    (void)ksPort;
    return true;
}

const char* Configuration::display() {
    return pMsgBuffer.c_str();
}

const char* Configuration::getLogHeader() {
    return pLogHeader.c_str();
}
