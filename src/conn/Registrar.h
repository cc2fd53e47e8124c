// A registry of named, reference-counted items (port factories, providers)
// in registration order.
#ifndef KESTOVA_CONN_REGISTRAR_H
#define KESTOVA_CONN_REGISTRAR_H

#include "conn/PortTrace.h"
#include "service/base/linklistex.h"

#include <cstring>

// Keeps items in a linked list in which each name occurs once, and owns one reference to each item
// while it is listed. Register takes that reference, and UnRegister or the destructor gives it
// back. Results are 0 for success, 1014 for a null argument and 1000 for a name already taken or
// an item not found.
template <class T> class Registrar {
public:
    Registrar() = default;
    virtual ~Registrar() {
        while (T* item = factoryList.GetItem())
            item->Release("registrar");
    }
    Registrar(const Registrar&) = delete;
    Registrar& operator=(const Registrar&) = delete;

    int Register(T* item) {
        if (!item) {
            PORT_TRACE_NULL_ARG("factory");
            return 1014;
        }
        PORT_TRACE_LIFE("Register %s factory '%s'\n", item->GetFactoryType(), item->GetName());
        T* found = nullptr;
        // Names are compared by strcmp, so "Poll" and "poll" count as two items. A refused item
        // gains no reference and stays the caller's concern.
        if (Find(item->GetName(), found) == 0) {
            PORT_TRACE_LIFE("%s factory '%s' alredy registered\n", item->GetFactoryType(), item->GetName());
            return 1000;
        }
        item->AddRef("registrar");
        factoryList.AppendItem(item);
        return 0;
    }

    int Find(const char* name, T*& item) {
        if (!name)
            return 1014;
        for (T* p = factoryList.EnumItem(nullptr); p; p = factoryList.EnumItem(p)) {
            if (std::strcmp(p->GetName(), name) == 0) {
                // Written only on a match, and without an added reference: the pointer is good
                // only as long as someone else holds the item.
                item = p;
                return 0;
            }
        }
        return 1000;
    }

    int UnRegister(const char* name) {
        if (!name)
            return 1014;
        T* item = nullptr;
        if (Find(name, item) != 0)
            return 1000;
        // Unlinked before the Release, which may destroy the item while the list still needs it.
        factoryList.RemoveItem(item);
        item->Release("registrar");
        return 0;
    }

    int UnRegister(T* item) {
        if (!item)
            return 1014;
        // Checks the pointer itself, not the name, so an item that merely shares a listed name
        // does not lose a reference the registry never took.
        if (!factoryList.FindItem(item))
            return 1000;
        factoryList.RemoveItem(item);
        item->Release("registrar");
        return 0;
    }

    LINKLISTEX<T> factoryList;
};

#endif
