// Critical sections, counters, thread-specific slots, threading models,
// thread start and sleep, the queue lock, wait hooks and generations.
#include "conn/ConnThread.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

// Wraps POSIX threads in critical sections, thread slots, thread start and sleep. A critical
// section is a recursive mutex with a condition variable beside it; it must be initialised before
// use and deleted only when no thread holds it, which ConnCriticalSection ties to its own
// lifetime. The threading models, the queue lock and the generation counter are process-wide
// objects made on first use. The wait hooks are plain globals, and a started thread runs detached.
void ConnInitializeCriticalSection(CONN_CRITICAL_SECTION* cs) {
    if (!cs)
        return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    cs->refcount = 0;
    cs->owner_tid = 0;
    pthread_cond_init(&cs->cv, nullptr);
}

// The spin count is ignored: a contended entry goes straight to the mutex.
void ConnInitializeCriticalSectionAndSpinCount(CONN_CRITICAL_SECTION* cs, unsigned long) {
    ConnInitializeCriticalSection(cs);
}

void ConnEnterCriticalSection(CONN_CRITICAL_SECTION* cs) {
    if (cs)
        pthread_mutex_lock(&cs->mutex);
}

void ConnLeaveCriticalSection(CONN_CRITICAL_SECTION* cs) {
    if (cs)
        pthread_mutex_unlock(&cs->mutex);
}

// Gives 1 when the section was taken, 0 when another thread holds it or cs is null. The owner
// succeeds again too and owes one leave for each success.
int ConnTryEnterCriticalSection(CONN_CRITICAL_SECTION* cs) {
    return cs && pthread_mutex_trylock(&cs->mutex) == 0 ? 1 : 0;
}

void ConnDeleteCriticalSection(CONN_CRITICAL_SECTION* cs) {
    if (!cs)
        return;
    pthread_mutex_destroy(&cs->mutex);
    pthread_cond_destroy(&cs->cv);
}

ConnCriticalSection::ConnCriticalSection(unsigned long spinCount) {
    ConnInitializeCriticalSectionAndSpinCount(&cSection, spinCount);
}

ConnCriticalSection::~ConnCriticalSection() {
    ConnDeleteCriticalSection(&cSection);
}

ConnTls::ConnTls() {
    pthread_key_create(&key, nullptr);
}
ConnTls::~ConnTls() {
    pthread_key_delete(key);
}
int ConnTls::SetPtrValue(void* v) {
    return pthread_setspecific(key, v) == 0 ? 0 : CONN_ERR_INTERNAL;
}
void* ConnTls::GetPtrValue() const {
    return pthread_getspecific(key);
}

// The thread models are never destroyed: made on first use, a destroyed one
// would go before the globals of the libraries that still call the
// connection library while they unload (the logging library's server closes
// its timers then).
ConnThreadModel& ConnSingleThreadModelInstance() {
    static ConnThreadModel* model = new ConnThreadModel;
    return *model;
}

ConnThreadModel& ConnMultiThreadModelInstance() {
    static ConnMultiThreadModel* model = new ConnMultiThreadModel;
    return *model;
}

ConnCriticalSection* ConnGetQueueLock() {
    return &ConnImmortal<ConnCriticalSection>();
}

namespace {

// Set during configuration, before any loop runs.
using WaitHook = void (*)();
constinit WaitHook g_preWaitHook = nullptr;
constinit WaitHook g_postWaitHook = nullptr;

struct StartRecord {
    void (*proc)(void*);
    void* arg;
};

void* ThreadStarter(void* p) {
    StartRecord rec = *static_cast<StartRecord*>(p);
    // Freed before proc runs, from a copy, so nothing leaks if proc ends the thread without
    // returning.
    delete static_cast<StartRecord*>(p);
    rec.proc(rec.arg);
    return nullptr;
}

} // namespace

void ConnSetLockHook(void (*pre)(void), void (*post)(void)) {
    g_preWaitHook = pre;
    g_postWaitHook = post;
}

void ConnCallPreWaitHook() {
    if (g_preWaitHook)
        g_preWaitHook();
}

void ConnCallPostWaitHook() {
    if (g_postWaitHook)
        g_postWaitHook();
}

int _ConnCreateThread(void (*proc)(void*), void* arg, unsigned long* handle) {
    if (!handle || !proc)
        return CONN_ERR_ARG;
    *handle = 0;
    StartRecord* rec = new (std::nothrow) StartRecord{proc, arg};
    if (!rec)
        return CONN_ERR_NOMEM;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
        fprintf(stderr, "Error set attributes\n");
        delete rec;
        return CONN_ERR_INIT;
    }
    pthread_t tid;
    // On success the new thread owns rec and may already have freed it; only the failure path
    // deletes it here.
    int rc = pthread_create(&tid, &attr, ThreadStarter, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "Cannot create thread\n");
        delete rec;
        return CONN_ERR_INIT;
    }
    *handle = (unsigned long)tid;
    return CONN_SUCCESS;
}

int _ConnTerminateThread(unsigned long handle) {
    if (handle == 0)
        return CONN_ERR_ARG;
    // Cancellation is a request: the thread may still be running when this returns.
    pthread_cancel((pthread_t)handle);
    return CONN_SUCCESS;
}

void ConnSleep(int ms) {
    // With no descriptors poll only waits; a negative time would make it wait forever, hence the
    // 0.
    poll(nullptr, 0, ms < 0 ? 0 : ms);
}

long ConnGetGeneration(void) {
    // Gives the value before the addition: 0, then 1, then 2. ConnImmortal keeps one object per
    // type, so another use with ConnInterlocked would share this counter.
    return ConnImmortal<ConnInterlocked>().ExchangeAdd(1);
}
