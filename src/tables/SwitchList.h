// The switch table: named switches with their link flags, in insertion order.
// Switches are never removed.
#ifndef KESTOVA_TABLES_SWITCHLIST_H
#define KESTOVA_TABLES_SWITCHLIST_H

#include <vector>

#include "tables/Switch.h"

class SwitchList {
public:
    SwitchList() = default;
    virtual ~SwitchList() = default;

    // Exact, case-sensitive name; false for an unknown or null name.
    bool isLinkUp(const char* name) const;
    // Adds the switch first when it is unknown.
    void setStatus(const char* name, bool up);
    void addSwitch(const char* name);
    bool isAnySwitchUp() const;
    void setAllSwitchesDown();
    void display() const;
    int getSize() const { return static_cast<int>(vSwitches.size()); }
    void clear() { vSwitches.clear(); }

private:
    Switch* find(const char* name);
    const Switch* find(const char* name) const;

    std::vector<Switch> vSwitches;
};

extern SwitchList switchList;

#endif
