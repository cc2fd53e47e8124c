// Critical sections, scoped locks, interlocked counters, thread-specific
// slots and the two threading models of the connection library.
#pragma once

#include <pthread.h>

#include <atomic>
#include <new>

#include "kestova/conn.h"

// Recursive: the owning thread may take it again; TryLock never waits.
class ConnCriticalSection {
public:
    explicit ConnCriticalSection(unsigned long spinCount = 0);
    ~ConnCriticalSection();
    ConnCriticalSection(const ConnCriticalSection&) = delete;
    ConnCriticalSection& operator=(const ConnCriticalSection&) = delete;

    void Lock() { ConnEnterCriticalSection(&cSection); }
    void UnLock() { ConnLeaveCriticalSection(&cSection); }
    int TryLock() { return ConnTryEnterCriticalSection(&cSection); }

    CONN_CRITICAL_SECTION cSection;
    int trace = 0;
};

using ConnCSLock = ConnCriticalSection;

// Takes the section directly, not through a threading model.
class ConnLock {
public:
    explicit ConnLock(ConnCriticalSection& c) : cs(c) { cs.Lock(); }
    ~ConnLock() { cs.UnLock(); }
    ConnLock(const ConnLock&) = delete;
    ConnLock& operator=(const ConnLock&) = delete;

private:
    ConnCriticalSection& cs;
};

// A counter changed atomically by any thread, in both threading models (a
// reference count is taken and dropped on every lock of a connection: an
// atomic operation, where a critical section would be two more system-level
// lock operations each time).
class ConnInterlocked {
public:
    explicit ConnInterlocked(long initial = 0) : value(initial) {}
    long Increment() { return value.fetch_add(1, std::memory_order_acq_rel) + 1; }
    long Decrement() { return value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    long ExchangeAdd(long n) { return value.fetch_add(n, std::memory_order_acq_rel); } // the old value
    long Get() { return value.load(std::memory_order_acquire); }

private:
    std::atomic<long> value;
};

// A thread-specific pointer slot (POSIX key without destructor).
class ConnTls {
public:
    ConnTls();
    ~ConnTls();
    ConnTls(const ConnTls&) = delete;
    ConnTls& operator=(const ConnTls&) = delete;
    int SetPtrValue(void* value);
    void* GetPtrValue() const;

private:
    pthread_key_t key;
};

// Single-threaded model: every lock taken through it is a no-op.
class ConnThreadModel {
public:
    virtual ~ConnThreadModel() = default;
    virtual int GetThreadModel() { return CONN_THREAD_MODEL_ST; }
    virtual void Lock(ConnCriticalSection&) {}
    virtual void UnLock(ConnCriticalSection&) {}
    virtual int TryLock(ConnCriticalSection&) { return 1; }
};

class ConnMultiThreadModel : public ConnThreadModel {
public:
    int GetThreadModel() override { return CONN_THREAD_MODEL_MT; }
    void Lock(ConnCriticalSection& cs) override { cs.Lock(); }
    void UnLock(ConnCriticalSection& cs) override { cs.UnLock(); }
    int TryLock(ConnCriticalSection& cs) override { return cs.TryLock(); }
};

// The process-wide models (no state, shared by every instance).
ConnThreadModel& ConnSingleThreadModelInstance();
ConnThreadModel& ConnMultiThreadModelInstance();

// Scoped lock through a threading model.
class ConnModelLock {
public:
    ConnModelLock(ConnThreadModel& m, ConnCriticalSection& c) : model(m), cs(c) { model.Lock(cs); }
    ~ConnModelLock() { model.UnLock(cs); }
    ConnModelLock(const ConnModelLock&) = delete;
    ConnModelLock& operator=(const ConnModelLock&) = delete;

private:
    ConnThreadModel& model;
    ConnCriticalSection& cs;
};

// The process-wide queue lock of the legacy queue functions.
ConnCriticalSection* ConnGetQueueLock();

// How many procedures of the application (connection, timer and instance
// event procedures, the closed callback) the calling thread is inside. The
// library's frames below a procedure still use the instance when it returns:
// the instance is not cleaned up from inside one.
inline thread_local int tProcedureDepth = 0;

class ProcedureScope {
public:
    ProcedureScope() { ++tProcedureDepth; }
    ~ProcedureScope() { --tProcedureDepth; }
    ProcedureScope(const ProcedureScope&) = delete;
    ProcedureScope& operator=(const ProcedureScope&) = delete;
};

// The hooks of ConnSetLockHook; every event queue calls them around its
// blocking wait (each may be null).
void ConnCallPreWaitHook();
void ConnCallPostWaitHook();

// A process-wide object built on first use and never destroyed: a main-loop,
// clock or driver thread (detached) may still use it while the process, or
// the unloading of the library, runs the destructors of static objects.
template <typename T> T& ConnImmortal() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}
