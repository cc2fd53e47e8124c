// A named switch with its link flag.
#include "tables/Switch.h"

#include "settings/Logger.h"

Switch::Switch(const char* name) {
    setName(name);
}

void Switch::setName(const char* name) {
    if (name != nullptr)
        pSwitchName = name;
}

void Switch::display() const {
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "Switch %s", pSwitchName.c_str());
}
