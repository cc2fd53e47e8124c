// The process-wide node list of the last parse (and of the settings file).
#include "settings/NodeList.h"

#include <deque>
#include <string_view>

#include "settings/Node.h"

namespace {

std::deque<Node>* pmNodeList = nullptr;

std::deque<Node>& GlobalNodeList() {
    if (!pmNodeList)
        pmNodeList = new std::deque<Node>;
    return *pmNodeList;
}

} // namespace

NodeList::NodeList() {
    GlobalNodeList().clear();
}

NodeList::~NodeList() {
    delete pmNodeList;
    pmNodeList = nullptr;
}

void NodeList::addNode(const char* name, const char* type, const char* value) {
    GlobalNodeList().emplace_back(name, type, value);
}

void NodeList::reset() {
    GlobalNodeList().clear();
}

const char* NodeList::getNodeValue(const char* name) const {
    if (!name)
        return nullptr;
    for (const Node& n : GlobalNodeList())
        if (std::string_view(n.getName()) == name)
            return n.getValue();
    return nullptr;
}

const char* NodeList::getNodeValue() const {
    auto& l = GlobalNodeList();
    return l.empty() ? nullptr : l.front().getValue();
}

const char* NodeList::getNodeName(int pos) const {
    auto& l = GlobalNodeList();
    if (pos < 0 || static_cast<size_t>(pos) >= l.size())
        return "";
    return l[static_cast<size_t>(pos)].getName();
}

int NodeList::getNodeListSize() const {
    return static_cast<int>(GlobalNodeList().size());
}

int NodeList::getLenAllNodes() const {
    size_t total = 0;
    for (const Node& n : GlobalNodeList())
        total += std::string_view(n.getName()).size() + std::string_view(n.getValue()).size() + 2;
    return static_cast<int>(total);
}

const char* NodeList::getStringAllNodes(const char* delimiter) {
    if (!delimiter || std::string_view(delimiter).size() != 1)
        return nullptr;
    const char d = delimiter[0];
    pStringAllNodes.clear();
    pStringAllNodes.reserve(static_cast<size_t>(getLenAllNodes()) + 2);
    pStringAllNodes.push_back(d);
    for (const Node& n : GlobalNodeList()) {
        pStringAllNodes += n.getName();
        pStringAllNodes.push_back(d);
        if (std::string_view(n.getName()) != "ListEnd") {
            pStringAllNodes += n.getValue();
            pStringAllNodes.push_back(d);
        }
    }
    return pStringAllNodes.c_str();
}
