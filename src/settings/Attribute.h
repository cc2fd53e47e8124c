// One attribute of the last parsed message: name and value.
#pragma once

#include <string>

class Attribute {
public:
    Attribute(const char* name, const char* value) : pValue(value ? value : ""), pName(name ? name : "") {}
    virtual ~Attribute() = default;
    const char* getName() const { return pName.c_str(); }
    const char* getValue() const { return pValue.c_str(); }

private:
    std::string pValue;
    std::string pName;
};
