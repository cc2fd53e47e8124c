// The process-wide attribute list of the last parse.
#include "settings/AttributeList.h"

#include <vector>

#include "settings/Attribute.h"

namespace {

// The records and their texts keep their storage across resets, so a parse
// costs no allocation once the list has seen a message of that size; the texts
// stay in place while more attributes are added.
struct Attributes {
    std::vector<Attribute> items;
    TextStore texts;
};

Attributes* pmAttributeList = nullptr;

Attributes& GlobalAttributeList() {
    if (!pmAttributeList)
        pmAttributeList = new Attributes;
    return *pmAttributeList;
}

std::string_view textOf(const char* s) {
    return s ? std::string_view(s) : std::string_view();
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
    addAttribute(textOf(name), textOf(value));
}

void AttributeList::addAttribute(std::string_view name, std::string_view value) {
    Attributes& l = GlobalAttributeList();
    l.items.emplace_back(name, value, l.texts);
}

void AttributeList::reset() {
    Attributes& l = GlobalAttributeList();
    l.items.clear();
    l.texts.clear();
}

const char* AttributeList::getAttributeValue(const char* name) const {
    if (!name)
        return nullptr;
    const std::string_view wanted(name);
    for (const Attribute& a : GlobalAttributeList().items)
        if (a.name() == wanted)
            return a.getValue();
    return nullptr;
}

int AttributeList::getAttributeListSize() const {
    return static_cast<int>(GlobalAttributeList().items.size());
}
