// One child entry of the last parsed message (or one settings-file line):
// name and value; the type is not kept.
#pragma once

#include <string>

class Node {
public:
    Node(const char* name, const char* type, const char* value)
        : pName(name ? name : ""), pValue(value ? value : "") {
        (void)type;
    }
    virtual ~Node() = default;
    const char* getName() const { return pName.c_str(); }
    const char* getValue() const { return pValue.c_str(); }

private:
    std::string pName;
    std::string pValue;
};
