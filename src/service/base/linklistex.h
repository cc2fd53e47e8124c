// The intrusive singly linked list: items embed a LINKITEM link word; the
// header's tail is the link word the next append fills.
#ifndef KESTOVA_SERVICE_BASE_LINKLISTEX_H
#define KESTOVA_SERVICE_BASE_LINKLISTEX_H

struct LINKITEM {
    void* link = nullptr;
};

// head is the first word, so the header itself can stand in for the link
// word of "the item before the first".
struct _LINKLIST {
    void* head;
    void* tail;
};

void _AppendListItem(_LINKLIST* list, LINKITEM* item);
void _PutListItem(_LINKLIST* list, LINKITEM* item);
void _InsertListItem(_LINKLIST* list, LINKITEM* item, LINKITEM* after);
LINKITEM* _GetListItem(_LINKLIST* list);
LINKITEM* _FindListItem(_LINKLIST* list, LINKITEM* item);
LINKITEM* _RemoveListItem(_LINKLIST* list, LINKITEM* item);
LINKITEM* _GetEndItem(_LINKLIST* list);
int _ItemCount(_LINKLIST* list);
LINKITEM* _PrevListItem(_LINKLIST* list, LINKITEM* item);

template <class T> class LINKLISTEX : public _LINKLIST {
public:
    LINKLISTEX() {
        head = nullptr;
        tail = static_cast<_LINKLIST*>(this);
    }
    LINKLISTEX(const LINKLISTEX&) = delete;
    LINKLISTEX& operator=(const LINKLISTEX&) = delete;

    T* AppendItem(T* item) {
        _AppendListItem(this, li(item));
        return item;
    }
    T* AddItem(T* item) { return AppendItem(item); }
    void PutItem(T* item) { _PutListItem(this, li(item)); }
    void InsertItem(T* item, T* after) { _InsertListItem(this, li(item), li(after)); }
    T* GetItem() { return it(_GetListItem(this)); }
    T* GetEndItem() { return it(_GetEndItem(this)); }
    T* PeekItem() const { return it(static_cast<LINKITEM*>(head)); }
    T* EnumItem(T* item) const {
        return item ? it(static_cast<LINKITEM*>(li(item)->link)) : it(static_cast<LINKITEM*>(head));
    }
    T* PrevItem(T* item) { return it(_PrevListItem(this, li(item))); }
    T* FindItem(T* item) { return it(_FindListItem(this, li(item))); }
    T* RemoveItem(T* item) { return it(_RemoveListItem(this, li(item))); }
    // Removes and returns the item after the given one (the first for null).
    T* PopUpNext(T* item) {
        T* next = EnumItem(item);
        return next ? RemoveItem(next) : nullptr;
    }
    int ItemCount() { return _ItemCount(this); }

private:
    static LINKITEM* li(T* item) { return item ? static_cast<LINKITEM*>(item) : nullptr; }
    static T* it(LINKITEM* l) { return l ? static_cast<T*>(l) : nullptr; }
};

#endif
