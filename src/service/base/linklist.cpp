// The nine functions of the intrusive list over _LINKLIST.
#include "service/base/linklistex.h"

namespace {

// The link word that points at the first item: the header's head field.
inline void** head_word(_LINKLIST* list) {
    return &list->head;
}
inline LINKITEM* next_of(LINKITEM* item) {
    return static_cast<LINKITEM*>(item->link);
}

// A header that was only zeroed has no tail yet: make it empty.
inline void fix_tail(_LINKLIST* list) {
    if (!list->tail) {
        list->head = nullptr;
        list->tail = list;
    }
}

} // namespace

// Runs in constant time with no case for an empty list: there tail addresses the header, so the
// store below sets head.
void _AppendListItem(_LINKLIST* list, LINKITEM* item) {
    if (!list || !item)
        return;
    fix_tail(list);
    item->link = nullptr;
    // tail points at a link word: the header's head or the last item's link.
    *static_cast<void**>(list->tail) = item;
    list->tail = &item->link;
}

void _PutListItem(_LINKLIST* list, LINKITEM* item) {
    if (!list || !item)
        return;
    fix_tail(list);
    item->link = list->head;
    list->head = item;
    // A null link means the list was empty, so the new item is also the last.
    if (!item->link)
        list->tail = &item->link;
}

// `after` must already be on this list; null puts the item in front.
void _InsertListItem(_LINKLIST* list, LINKITEM* item, LINKITEM* after) {
    if (!list || !item)
        return;
    if (!after) {
        _PutListItem(list, item);
        return;
    }
    fix_tail(list);
    item->link = after->link;
    after->link = item;
    if (!item->link)
        list->tail = &item->link;
}

LINKITEM* _GetListItem(_LINKLIST* list) {
    if (!list || !list->head)
        return nullptr;
    auto* item = static_cast<LINKITEM*>(list->head);
    list->head = item->link;
    // With the last item gone tail returns to the header; otherwise the next append would write
    // into the removed item's link.
    if (!list->head)
        list->tail = list;
    item->link = nullptr;
    return item;
}

LINKITEM* _FindListItem(_LINKLIST* list, LINKITEM* item) {
    if (!list || !item)
        return nullptr;
    for (auto* p = static_cast<LINKITEM*>(list->head); p; p = next_of(p))
        if (p == item)
            return p;
    return nullptr;
}

LINKITEM* _RemoveListItem(_LINKLIST* list, LINKITEM* item) {
    if (!list || !item)
        return nullptr;
    // Walks the link words rather than the items, so unlinking the first item and a later one is
    // the same store.
    void** word = head_word(list);
    while (*word && *word != item)
        word = &static_cast<LINKITEM*>(*word)->link;
    if (!*word)
        return nullptr;
    *word = item->link;
    // The word that pointed at the last item becomes the tail: removing B from A, B leaves A's
    // link, removing a lone A leaves the header.
    if (!item->link)
        list->tail = (word == head_word(list)) ? static_cast<void*>(list) : static_cast<void*>(word);
    item->link = nullptr;
    return item;
}

// tail leads only to the last item's own link, but unlinking needs the word before it, so the list
// is walked.
LINKITEM* _GetEndItem(_LINKLIST* list) {
    if (!list || !list->head)
        return nullptr;
    auto* last = static_cast<LINKITEM*>(list->head);
    while (last->link)
        last = next_of(last);
    return _RemoveListItem(list, last);
}

int _ItemCount(_LINKLIST* list) {
    if (!list)
        return 0;
    int n = 0;
    for (auto* p = static_cast<LINKITEM*>(list->head); p; p = next_of(p))
        n++;
    return n;
}

// Null stands for both the first item and one not on the list; _FindListItem tells them apart.
LINKITEM* _PrevListItem(_LINKLIST* list, LINKITEM* item) {
    if (!list || !item)
        return nullptr;
    LINKITEM* prev = nullptr;
    for (auto* p = static_cast<LINKITEM*>(list->head); p; prev = p, p = next_of(p))
        if (p == item)
            return prev;
    return nullptr;
}
