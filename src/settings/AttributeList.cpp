// The process-wide attribute list of the last parse.
#include "settings/AttributeList.h"

#include <deque>
#include <string_view>

#include "settings/Attribute.h"

namespace {

// A deque keeps the texts of earlier attributes in place while more are added.
std::deque<Attribute>* pmAttributeList = nullptr;

std::deque<Attribute>& GlobalAttributeList() {
    if (!pmAttributeList)
        pmAttributeList = new std::deque<Attribute>;
    return *pmAttributeList;
}

} // namespace

AttributeList::AttributeList() {
    GlobalAttributeList();
}

AttributeList::~AttributeList() {
    delete pmAttributeList;
    pmAttributeList = nullptr;
}

void AttributeList::addAttribute(const char* name, const char* value) {
    GlobalAttributeList().emplace_back(name, value);
}

void AttributeList::reset() {
    GlobalAttributeList().clear();
}

const char* AttributeList::getAttributeValue(const char* name) const {
    if (!name)
        return nullptr;
    for (const Attribute& a : GlobalAttributeList())
        if (std::string_view(a.getName()) == name)
            return a.getValue();
    return nullptr;
}

int AttributeList::getAttributeListSize() const {
    return static_cast<int>(GlobalAttributeList().size());
}
