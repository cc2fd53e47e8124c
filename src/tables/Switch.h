// A telephony switch known by name, with whether its link was last reported up.
#ifndef KESTOVA_TABLES_SWITCH_H
#define KESTOVA_TABLES_SWITCH_H

#include <string>

class Switch {
public:
    explicit Switch(const char* name);
    virtual ~Switch() = default;

    const char* getName() const { return pSwitchName.c_str(); }
    void setName(const char* name);
    void setStatus(bool up) { bLinkUp = up; }
    bool getStatus() const { return bLinkUp; }
    bool isUp() const { return bLinkUp; }
    void display() const;

private:
    std::string pSwitchName;
    bool bLinkUp = false;
};

#endif
