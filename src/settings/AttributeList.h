// The attributes of the last parsed Zerrin message, in the order found. All
// instances share one process-wide list.
#pragma once

class AttributeList {
public:
    AttributeList();
    virtual ~AttributeList();
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    void addAttribute(const char* name, const char* value);
    void reset();
    // The first attribute with exactly that name; null when none. Valid until
    // the next reset.
    const char* getAttributeValue(const char* name) const;
    int getAttributeListSize() const;
};

extern AttributeList attributeList;
