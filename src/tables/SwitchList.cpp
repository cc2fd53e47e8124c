// The switch table.
#include "tables/SwitchList.h"

#include <cstring>

#include "settings/Logger.h"

// Keeps switches in a vector and finds them by a linear, exact name comparison on which the other
// lookups rest. A status report for an unknown name adds the switch first, while isLinkUp() only
// reads and answers false. Pointers from find() point into the vector, so they hold only until the
// next insertion or clear().
Switch* SwitchList::find(const char* name) {
    return const_cast<Switch*>(static_cast<const SwitchList*>(this)->find(name));
}

const Switch* SwitchList::find(const char* name) const {
    if (name == nullptr)
        return nullptr;
    for (const Switch& s : vSwitches) {
        if (std::strcmp(s.getName(), name) == 0)
            return &s;
    }
    return nullptr;
}

bool SwitchList::isLinkUp(const char* name) const {
    const Switch* s = find(name);
    return s != nullptr && s->isUp();
}

void SwitchList::setStatus(const char* name, bool up) {
    if (name == nullptr)
        return;
    Switch* s = find(name);
    if (s == nullptr) {
        addSwitch(name);
        // Looks the name up again because addSwitch() returns nothing; the entry now exists, so
        // the result is not null.
        s = find(name);
    }
    s->setStatus(up);
    logr.logfLocked(ksNO_PORT, 0, "SwitchList::setStatus()", debug, "Switch %s is %d", name, up ? 1 : 0);
}

void SwitchList::addSwitch(const char* name) {
    static const char* const kCaller = "SwitchList::addSwitch()";
    if (name == nullptr)
        return;
    logr.logfLocked(ksNO_PORT, 0, kCaller, debug, "Switch list size before %d", getSize());
    // Keeps names unique: a known switch stays as it is, link flag included.
    if (find(name) != nullptr)
        return;
    // A new switch starts with its link down.
    vSwitches.emplace_back(name);
    logr.logfLocked(ksNO_PORT, 0, kCaller, debug, "Added switch %s", name);
    logr.logfLocked(ksNO_PORT, 0, kCaller, debug, "Switch list size after %d", getSize());
}

bool SwitchList::isAnySwitchUp() const {
    for (const Switch& s : vSwitches) {
        if (s.isUp())
            return true;
    }
    return false;
}

void SwitchList::setAllSwitchesDown() {
    for (Switch& s : vSwitches)
        s.setStatus(false);
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "All switches set to link down, number of switches = %d",
                    getSize());
}

void SwitchList::display() const {
    logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "Switch list size %d", getSize());
    for (const Switch& s : vSwitches)
        logr.logfLocked(ksNO_PORT, 0, nullptr, flow, "\tSwitch %s", s.getName());
}
