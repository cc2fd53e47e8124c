// Reference counting under the counter's own lock.
#include "conn/Reference.h"

long Reference::AddRef(const char* /*tag*/) {
    return refCount.Increment();
}

long Reference::Release(const char* /*tag*/) {
    long n = refCount.Decrement();
    if (n == 0)
        delete this;
    return n;
}
