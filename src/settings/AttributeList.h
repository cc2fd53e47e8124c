// The attributes of the last parsed Zerrin message, in the order found. All
// instances share one process-wide list.
#pragma once

#include <string_view>

class AttributeList {
public:
    AttributeList();
    virtual ~AttributeList();
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    void addAttribute(const char* name, const char* value);
    // The same for texts whose lengths the caller knows already.
    void addAttribute(std::string_view name, std::string_view value);
    void reset();
    // The first attribute with exactly that name; null when none. Valid until
    // the next reset.
    const char* getAttributeValue(const char* name) const;
    int getAttributeListSize() const;
};

extern AttributeList attributeList;
