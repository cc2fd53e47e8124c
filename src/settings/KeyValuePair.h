// One pair of a KeyValuePairList: a key and a value, each absent until set.
#pragma once

#include <string>

class KeyValuePair {
public:
    KeyValuePair() = default;
    virtual ~KeyValuePair() = default;
    // Empty and null texts are ignored.
    void setKey(const char* key);
    void setValue(const char* value);
    const char* getKey() const { return bKey ? pKey.c_str() : nullptr; }
    const char* getValue() const { return bValue ? pValue.c_str() : nullptr; }
    void clean();

private:
    std::string pValue;
    std::string pKey;
    bool bValue = false;
    bool bKey = false;
};
