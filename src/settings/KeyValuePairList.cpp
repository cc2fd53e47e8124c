// The delimiter-first key/value parser over one process-wide numbered map.
#include "settings/KeyValuePairList.h"

#include <map>
#include <mutex>
#include <string>

#include "settings/Locks.h"
#include "settings/Logger.h"
#include "settings/Utilities.h"

namespace {

// Splits a text at its own first character into keys and values and keeps them in one heap map,
// created on first use and shared by every instance. addElement appends after the pairs already
// there, and the getters read by number, by key or with a cursor. The cursor belongs to the
// instance, but the map does not: reset(), and so the destructor, empties it for all instances.
// The text pointers handed out point into the map's strings, so they must not be used after that.
std::map<int, KeyValuePair>* mPairList = nullptr;

std::map<int, KeyValuePair>& GlobalTKVPList() {
    if (!mPairList)
        mPairList = new std::map<int, KeyValuePair>;
    return *mPairList;
}

const KeyValuePair* pairAt(int n) {
    auto& m = GlobalTKVPList();
    auto it = m.find(n);
    return it == m.end() ? nullptr : &it->second;
}

const char* kCaller = "KeyValuePairList::addElement()";

} // namespace

KeyValuePairList::KeyValuePairList() {
    GlobalTKVPList();
}

KeyValuePairList::~KeyValuePairList() {
    clean();
}

int KeyValuePairList::addElement(const char* text, bool bUserData) {
    auto& m = GlobalTKVPList();
    if (!text || !*text)
        return static_cast<int>(m.size());
    const char d = text[0];
    std::string copy(text);
    // With a closing delimiter in place, both find calls below succeed: "|a|1|b" becomes "|a|1|b|"
    // with last at 6.
    if (copy.size() < 2 || copy.back() != d)
        copy.push_back(d);
    // The final delimiter is the copy's last character.
    const size_t last = copy.size() - 1;
    const std::string shownText = Utilities::uDataShown(text, bUserData);
    // Numbering continues after the stored pairs: with two in the map the next gets 3. Only
    // reset() removes pairs, so numbers stay without gaps.
    int number = static_cast<int>(m.size()) + 1;
    size_t pos = 1;
    while (pos < last) {
        size_t keyEnd = copy.find(d, pos);
        std::string key = copy.substr(pos, keyEnd - pos);
        std::string value;
        size_t next;
        // In "|a|1|b|" the key b ends at 6, which is last, so no value follows; next becomes 7 and
        // ends the loop.
        if (keyEnd == last) {
            // The guard must end with this block: csLogger is not recursive and is locked again
            // further down in the same pass.
            std::lock_guard<std::mutex> lock(csLogger);
            logr.logf(ksNO_PORT, 0, kCaller, debug,
                      "The key-value pair string <%s> has no value for the last key, using a null value",
                      shownText.c_str());
            next = keyEnd + 1;
        } else {
            size_t valEnd = copy.find(d, keyEnd + 1);
            value = copy.substr(keyEnd + 1, valEnd - keyEnd - 1);
            next = valEnd + 1;
        }
        if (key.empty()) {
            std::lock_guard<std::mutex> lock(csLogger);
            logr.logf(ksNO_PORT, 0, kCaller, debug,
                      "The key-value pair string <%s> has a null key, will bypass this key-value pair",
                      shownText.c_str());
        } else {
            {
                std::lock_guard<std::mutex> lock(csLogger);
                logr.logf(ksNO_PORT, 0, kCaller, debug, "key <%s> value <%s>",
                          Utilities::uDataShown(key.c_str(), bUserData).c_str(),
                          Utilities::uDataShown(value.c_str(), bUserData).c_str());
            }
            // The number advances only here, so a pair bypassed for its empty key uses none up. An
            // empty value is ignored by setValue and stays absent.
            KeyValuePair& p = m[number++];
            p.setKey(key.c_str());
            p.setValue(value.c_str());
        }
        pos = next;
    }
    return static_cast<int>(m.size());
}

int KeyValuePairList::getNumberPairs() const {
    return static_cast<int>(GlobalTKVPList().size());
}

const char* KeyValuePairList::getNodeName(int n) const {
    const KeyValuePair* p = pairAt(n);
    return p ? p->getKey() : nullptr;
}

const char* KeyValuePairList::getNodeValue(int n) const {
    const KeyValuePair* p = pairAt(n);
    if (!p)
        return nullptr;
    return p->getValue() ? p->getValue() : "";
}

const char* KeyValuePairList::getValue(const char* key) const {
    if (!key)
        return nullptr;
    // The map is walked in number order, so of duplicate keys the lowest number decides, even when
    // that pair has no value and a later one has.
    for (auto& [n, p] : GlobalTKVPList())
        if (p.getKey() && std::string_view(p.getKey()) == key)
            return p.getValue();
    return nullptr;
}

int KeyValuePairList::getLenAllKVPairs() {
    int total = 0;
    for (auto& [n, p] : GlobalTKVPList()) {
        // Terminators are not counted: Customer/42 and Lang/EN give 8 + 2 + 4 + 2 = 16.
        total += p.getKey() ? static_cast<int>(std::char_traits<char>::length(p.getKey())) : 0;
        total += p.getValue() ? static_cast<int>(std::char_traits<char>::length(p.getValue())) : 0;
    }
    iLength = total;
    return total;
}

const char* KeyValuePairList::getNextKey() {
    // The cursor moves before the read, so the first call gives pair 1 and getNextValueLength()
    // then speaks of that same pair.
    return getNodeName(++iNxtKey);
}

int KeyValuePairList::getNextValueLength() const {
    const KeyValuePair* p = pairAt(iNxtKey);
    if (!p || !p->getValue())
        return 0;
    // Counts the terminator, so "42" gives 3, while 0 means no pair or no value.
    return static_cast<int>(std::char_traits<char>::length(p->getValue())) + 1;
}

void KeyValuePairList::reset() {
    GlobalTKVPList().clear();
    iNxtKey = 0;
}
