// Parser of a key/value text whose first character is its delimiter
// ("|Customer|42|Lang|EN|") into pairs numbered from 1. All instances share one
// process-wide map: create, parse, read, destroy, one list at a time.
#pragma once

#include "settings/KeyValuePair.h"

class KeyValuePairList {
public:
    KeyValuePairList();
    virtual ~KeyValuePairList();
    KeyValuePairList(const KeyValuePairList&) = delete;
    KeyValuePairList& operator=(const KeyValuePairList&) = delete;

    // Parses the text into the map; returns the number of pairs in it. Logs
    // at debug (takes csLogger: the caller must not hold it); a caller that
    // parses user data says so with bUserData, and the lines then follow the
    // log's user-data rule (Utilities::isUDataLogged).
    int addElement(const char* text, bool bUserData = false);
    int getNumberPairs() const;
    // Numbers run from 1 to getNumberPairs(); others give null (0 for lengths).
    const char* getNodeName(int n) const;
    // "" when the pair has no value.
    const char* getNodeValue(int n) const;
    // First pair whose key equals key; null when none or when it has no value.
    const char* getValue(const char* key) const;
    int getLenAllKVPairs();
    const char* getNextKey();
    int getNextValueLength() const;
    void reset();
    void clean() { reset(); }

private:
    int iLength = 0;
    int iNxtKey = 0;
};
