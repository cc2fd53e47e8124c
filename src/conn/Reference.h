// The reference-counted base of queues, connections, port factories and
// providers; the last Release destroys the object.
#ifndef KESTOVA_CONN_REFERENCE_H
#define KESTOVA_CONN_REFERENCE_H

#include "conn/EngineBase.h"

class Reference {
public:
    Reference() = default;
    virtual long AddRef(const char* tag);
    virtual long Release(const char* tag);
    virtual ~Reference() = default;
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    long GetRefCount() { return refCount.Get(); }

protected:
    ConnInterlocked refCount;
};

#endif
