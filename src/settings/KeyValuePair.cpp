// One key/value pair.
#include "settings/KeyValuePair.h"

// Keeps copies of a key and a value, each with its own flag; ignored texts leave the earlier value
// standing until clean().
void KeyValuePair::setKey(const char* key) {
    if (key && *key) {
        pKey = key;
        bKey = true;
    }
}

void KeyValuePair::setValue(const char* value) {
    if (value && *value) {
        pValue = value;
        bValue = true;
    }
}

void KeyValuePair::clean() {
    std::string().swap(pKey);
    std::string().swap(pValue);
    bKey = bValue = false;
}
