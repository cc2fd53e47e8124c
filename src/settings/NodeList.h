// The child entries of the last parsed Zerrin message (also the settings
// file's pairs), in document order. All instances share one process-wide list.
#pragma once

#include <string>
#include <string_view>

class NodeList {
public:
    NodeList();
    virtual ~NodeList();
    NodeList(const NodeList&) = delete;
    NodeList& operator=(const NodeList&) = delete;

    // A null value is stored as "".
    void addNode(const char* name, const char* type, const char* value);
    // The same for texts whose lengths the caller knows already (no type).
    void addNode(std::string_view name, std::string_view value);
    void reset();
    // The first node with exactly that name; null when none.
    const char* getNodeValue(const char* name) const;
    // The first node's value; null on an empty list.
    const char* getNodeValue() const;
    // Name at position 0..size-1; "" outside.
    const char* getNodeName(int pos) const;
    int getNodeListSize() const;
    // Sum of name and value lengths plus 2 per node.
    int getLenAllNodes() const;
    // "|a|1|b|2|" for delimiter "|"; a "ListEnd" node adds no value. null
    // when the delimiter is not exactly one character.
    const char* getStringAllNodes(const char* delimiter);

private:
    std::string pStringAllNodes;
};

extern NodeList nodeList;
