// Lock classes over the g_ mutex wrappers: CGMutex (not recursive), the
// scoped guard CGLock and CGRecursiveMutex.
#ifndef KESTOVA_SERVICE_BASE_GMUTEX_H
#define KESTOVA_SERVICE_BASE_GMUTEX_H

#include "kestova/gservice.h"

class CGMutex {
public:
    CGMutex() {
        TGMutexAttr attr;
        g_mutex_attr_init(&attr);
        // The type is set between the two init calls, so that g_mutex_init is given the changed
        // attributes.
        attr.type = 1;
        g_mutex_init(&m_lock, &attr);
    }
    virtual ~CGMutex() { g_mutex_destroy(&m_lock); }
    CGMutex(const CGMutex&) = delete;
    CGMutex& operator=(const CGMutex&) = delete;

    void lock() const { g_mutex_lock(&m_lock); }
    void unlock() const { g_mutex_unlock(&m_lock); }
    // Hands back the wrapper's result unchanged; the caller must test it before relying on the
    // lock.
    int trylock() const { return g_mutex_trylock(&m_lock); }

    // The guard locks a constant reference, so the lock itself is mutable.
    mutable TGMutex m_lock;
};

// Offers the same const lock() and unlock() as CGMutex, so CGLock can hold either.
class CGRecursiveMutex {
public:
    CGRecursiveMutex() { g_recursive_mutex_init(&m_lock); }
    ~CGRecursiveMutex() { g_recursive_mutex_destroy(&m_lock); }
    CGRecursiveMutex(const CGRecursiveMutex&) = delete;
    CGRecursiveMutex& operator=(const CGRecursiveMutex&) = delete;

    void lock() const { g_recursive_mutex_lock(&m_lock); }
    void unlock() const { g_recursive_mutex_unlock(&m_lock); }
    int trylock() const { return g_recursive_mutex_trylock(&m_lock); }

    mutable TGRecursiveMutex m_lock;
};

// Locks on construction and unlocks at the end of the scope, early returns included. TLock needs
// const lock() and unlock().
template <class TLock> class CGLock {
public:
    explicit CGLock(const TLock& sync) : m_sync_object(sync) { m_sync_object.lock(); }
    virtual ~CGLock() { m_sync_object.unlock(); }
    CGLock(const CGLock&) = delete;
    CGLock& operator=(const CGLock&) = delete;

private:
    // Only a reference is held, so the lock must outlive the guard.
    const TLock& m_sync_object;
};

#endif
