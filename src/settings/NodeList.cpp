// The process-wide node list of the last parse (and of the settings file).
#include "settings/NodeList.h"

#include <vector>

#include "settings/Node.h"

namespace {

// As for the attributes: records and texts keep their storage across resets,
// and the texts stay in place while more nodes are added.
struct Nodes {
    // Each Node points into texts, so the two must be emptied together.
    std::vector<Node> items;
    TextStore texts;
};

Nodes* pmNodeList = nullptr;

// Builds the list on first use, so it also comes back if it is needed after a NodeList was
// destroyed.
Nodes& GlobalNodeList() {
    if (!pmNodeList)
        pmNodeList = new Nodes;
    return *pmNodeList;
}

std::string_view textOf(const char* s) {
    return s ? std::string_view(s) : std::string_view();
}

constexpr std::string_view kListEnd = "ListEnd";

} // namespace

// The list is shared, so creating another instance empties it for all of them.
NodeList::NodeList() {
    reset();
}

NodeList::~NodeList() {
    delete pmNodeList;
    pmNodeList = nullptr;
}

void NodeList::addNode(const char* name, const char* type, const char* value) {
    (void)type;
    addNode(textOf(name), textOf(value));
}

// Node copies both texts, so the caller's buffers may go afterwards; duplicate names are kept as
// separate entries.
void NodeList::addNode(std::string_view name, std::string_view value) {
    Nodes& l = GlobalNodeList();
    l.items.emplace_back(name, value, l.texts);
}

// Pointers handed out by getNodeValue and getNodeName must not be used after this, as their text
// is given up for reuse.
void NodeList::reset() {
    Nodes& l = GlobalNodeList();
    l.items.clear();
    l.texts.clear();
}

const char* NodeList::getNodeValue(const char* name) const {
    if (!name)
        return nullptr;
    const std::string_view wanted(name);
    for (const Node& n : GlobalNodeList().items)
        if (n.name() == wanted)
            return n.getValue();
    return nullptr;
}

const char* NodeList::getNodeValue() const {
    const auto& l = GlobalNodeList().items;
    return l.empty() ? nullptr : l.front().getValue();
}

const char* NodeList::getNodeName(int pos) const {
    const auto& l = GlobalNodeList().items;
    if (pos < 0 || static_cast<size_t>(pos) >= l.size())
        return "";
    return l[static_cast<size_t>(pos)].getName();
}

int NodeList::getNodeListSize() const {
    return static_cast<int>(GlobalNodeList().items.size());
}

// For a=1 and b=2 this gives (1+1+2) + (1+1+2) = 8; getStringAllNodes adds the leading delimiter
// and so builds 9 characters.
int NodeList::getLenAllNodes() const {
    size_t total = 0;
    for (const Node& n : GlobalNodeList().items)
        total += n.name().size() + n.value().size() + 2;
    return static_cast<int>(total);
}

const char* NodeList::getStringAllNodes(const char* delimiter) {
    // The tests run left to right, so an empty delimiter is refused before its second character is
    // read.
    if (!delimiter || delimiter[0] == '\0' || delimiter[1] != '\0')
        return nullptr;
    const char d = delimiter[0];
    pStringAllNodes.clear();
    pStringAllNodes.reserve(static_cast<size_t>(getLenAllNodes()) + 2);
    pStringAllNodes.push_back(d);
    for (const Node& n : GlobalNodeList().items) {
        pStringAllNodes += n.name();
        pStringAllNodes.push_back(d);
        if (n.name() != kListEnd) {
            pStringAllNodes += n.value();
            pStringAllNodes.push_back(d);
        }
    }
    // The text belongs to this instance and is overwritten by its next call.
    return pStringAllNodes.c_str();
}
