// One child entry of the last parsed message (or one settings-file line):
// name and value; the type is not kept.
#pragma once

#include <cstdint>
#include <string_view>

#include "settings/Attribute.h"

class Node {
public:
    // Copies name and value into the store.
    Node(std::string_view name, std::string_view value, TextStore& store)
        : pName(store.copy(name)), pValue(store.copy(value)), iNameLength(static_cast<uint32_t>(name.size())),
          iValueLength(static_cast<uint32_t>(value.size())) {}
    const char* getName() const { return pName; }
    const char* getValue() const { return pValue; }
    std::string_view name() const { return {pName, iNameLength}; }
    std::string_view value() const { return {pValue, iValueLength}; }

private:
    const char* pName;
    const char* pValue;
    uint32_t iNameLength;
    uint32_t iValueLength;
};
