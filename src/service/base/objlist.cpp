// The plain object list of the support library (LIST of untyped objects) and
// its allocation pair; the configuration records keep every list field in it.
#include <stdlib.h>

#include <atomic>

#include "kestova/glist.h"
#include "kestova/kvlist.h"
#include "service/kv/kv_internal.h"

namespace {

// Keeps a doubly linked list of untyped object pointers, whose nodes come from a replaceable pair
// of hooks. The list owns its nodes but not the objects: removing a node or deleting the list
// leaves the object to the caller. Adding, removing and clearing keep head, tail and count in
// step, and both searches return the first match from the head. A header comes from ListCreate, or
// is the caller's own and goes through InitList before use.
PNODE allocate_default() {
    return static_cast<PNODE>(SpecialAlloc(sizeof(NODE)));
}
void deallocate_default(PNODE node) {
    SpecialFree(node);
}

// Process-wide hooks; replaced only as a pair.
std::atomic<PNODE (*)(void)> node_allocate{allocate_default};
std::atomic<void (*)(PNODE)> node_deallocate{deallocate_default};

} // namespace

extern "C" {

void* SpecialAlloc(size_t size) {
    return kestova::kv::kv_alloc(size);
}

void SpecialFree(void* block) {
    if (block)
        tfree(block);
}

PLIST ListCreate(void) {
    auto* list = static_cast<PLIST>(SpecialAlloc(sizeof(LIST)));
    InitList(list);
    return list;
}

// Forgets the nodes without freeing them, so a filled list goes through ListRemoveAllNodes
// instead.
void InitList(PLIST list) {
    if (!list)
        return;
    list->pNodeHead = list->pNodeTail = nullptr;
    list->nObjectsCount = 0;
}

PNODE ListAddHead(PLIST list, void* object) {
    if (!list)
        return nullptr;
    PNODE node = node_allocate.load()();
    node->pObject = object;
    node->pNodePrev = nullptr;
    node->pNodeNext = list->pNodeHead;
    if (list->pNodeHead)
        list->pNodeHead->pNodePrev = node;
    else
        list->pNodeTail = node;
    list->pNodeHead = node;
    list->nObjectsCount++;
    return node;
}

PNODE ListAddTail(PLIST list, void* object) {
    if (!list)
        return nullptr;
    PNODE node = node_allocate.load()();
    node->pObject = object;
    node->pNodeNext = nullptr;
    node->pNodePrev = list->pNodeTail;
    if (list->pNodeTail)
        list->pNodeTail->pNodeNext = node;
    else
        list->pNodeHead = node;
    list->pNodeTail = node;
    list->nObjectsCount++;
    return node;
}

// The node must belong to this list: its neighbours are patched without a search.
void ListRemoveNode(PLIST list, PNODE node) {
    if (!list || !node)
        return;
    if (node->pNodePrev)
        node->pNodePrev->pNodeNext = node->pNodeNext;
    else
        list->pNodeHead = node->pNodeNext;
    if (node->pNodeNext)
        node->pNodeNext->pNodePrev = node->pNodePrev;
    else
        list->pNodeTail = node->pNodePrev;
    if (list->nObjectsCount)
        list->nObjectsCount--;
    node_deallocate.load()(node);
}

void ListRemoveAllNodes(PLIST list) {
    if (!list)
        return;
    for (PNODE n = list->pNodeHead; n;) {
        // The link is read first, since the node is gone after the hook.
        PNODE next = n->pNodeNext;
        node_deallocate.load()(n);
        n = next;
    }
    InitList(list);
}

void ListDelete(PLIST list) {
    if (!list)
        return;
    ListRemoveAllNodes(list);
    // The header is freed too, so this is for lists made by ListCreate.
    SpecialFree(list);
}

PNODE ListFindByPtr(PLIST list, void* object) {
    if (!list)
        return nullptr;
    for (PNODE n = list->pNodeHead; n; n = n->pNodeNext)
        if (n->pObject == object)
            return n;
    return nullptr;
}

PNODE ListFindByData(PLIST list, void* pattern, ObjectCompareProc compare) {
    if (!list || !compare)
        return nullptr;
    // compare gets the pattern first and returns 0 for a match, as strcmp does.
    for (PNODE n = list->pNodeHead; n; n = n->pNodeNext)
        if (compare(pattern, n->pObject) == 0)
            return n;
    return nullptr;
}

void __install_list_block_allocator(PNODE (*allocate)(void), void (*deallocate)(PNODE)) {
    if (!allocate || !deallocate)
        return;
    // A call that would change just one hook is ignored. Nodes alive at a change go to the new
    // deallocate hook, so the pair belongs in place before the first node is made.
    if (allocate == node_allocate.load() || deallocate == node_deallocate.load())
        return;
    node_allocate.store(allocate);
    node_deallocate.store(deallocate);
}

} // extern "C"
