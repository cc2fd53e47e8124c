// The g_ thread, mutex and semaphore wrappers and the interlocked counters:
// each a thin map onto one POSIX call with a null check.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>

#include "kestova/gservice.h"

extern "C" {

int g_thread_create(TGThreadFunction entry, void* arg, TGThreadDescriptor* id, void* /*stack*/,
                    size_t /*stack_size*/, int /*priority*/, int /*flags*/) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1000;
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    if (rc == 0 && id)
        *id = (TGThreadDescriptor)tid;
    return rc;
}

int g_thread_start_ex(TGThreadFunction entry, void* arg, TGThreadDescriptor* id, void* stack,
                      size_t stack_size, int priority) {
    return g_thread_create(entry, arg, id, stack, stack_size, priority, 1);
}

int g_thread_start(TGThreadFunction entry, void* arg, TGThreadDescriptor* id) {
    return g_thread_start_ex(entry, arg, id, nullptr, 0, 0);
}

// A cancellation of the calling thread unwinds through here as a forced
// unwind, which is no std::exception: it travels on, so the thread never
// survives its cancellation. The C calls throw nothing else.
int g_thread_cancel(TGThreadDescriptor id) {
    try {
        return pthread_cancel((pthread_t)id);
    } catch (const std::exception&) {
        return -100;
    }
}

int g_thread_join(TGThreadDescriptor id) {
    try {
        return pthread_join((pthread_t)id, nullptr);
    } catch (const std::exception&) {
        return -100;
    }
}

int g_thread_suspend(TGThreadDescriptor) {
    return -1;
}
int g_thread_resume(TGThreadDescriptor) {
    return -1;
}
TGThreadDescriptor g_thread_get_id(void) {
    return (TGThreadDescriptor)pthread_self();
}
int g_get_sysinfo(TGSysInfo*) {
    return -1;
}
int g_get_cpu_number(TGSysInfo*) {
    return (int)sysconf(_SC_NPROCESSORS_ONLN);
}

int g_new_stack(void** block, size_t size) {
    if (!block || size == 0)
        return -1;
    *block = malloc(size);
    return *block ? 0 : -1;
}

void g_delete_stack(void* block, size_t size) {
    if (block && size != 0)
        free(block);
}

void g_mutex_attr_init(TGMutexAttr* attr) {
    if (attr)
        memset(attr, 0, sizeof *attr);
}

int g_mutex_init(TGMutex* m, TGMutexAttr*) {
    if (!m)
        return -1;
    memset(m, 0, sizeof *m);
    return pthread_mutex_init(m, nullptr);
}

TGMutex* g_mutex_create(const char*) {
    auto* m = static_cast<TGMutex*>(calloc(1, sizeof(TGMutex)));
    if (!m)
        return nullptr;
    if (g_mutex_init(m, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

// Unlocks only a mutex the try-lock took: unlocking one held by another
// thread (or by nobody) is undefined.
int g_mutex_destroy(TGMutex* m) {
    if (!m)
        return -1;
    if (pthread_mutex_trylock(m) == 0)
        pthread_mutex_unlock(m);
    return pthread_mutex_destroy(m);
}

int g_mutex_lock(TGMutex* m) {
    return m ? pthread_mutex_lock(m) : -1;
}
int g_mutex_unlock(TGMutex* m) {
    return m ? pthread_mutex_unlock(m) : -1;
}
int g_mutex_trylock(TGMutex* m) {
    return m ? pthread_mutex_trylock(m) : -1;
}

void g_mutex_lock_cleanup(void* m) {
    if (m)
        pthread_mutex_unlock(static_cast<TGMutex*>(m));
}

int g_recursive_mutex_init(TGRecursiveMutex* m) {
    if (!m)
        return -1;
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

int g_recursive_mutex_destroy(TGRecursiveMutex* m) {
    return m ? pthread_mutex_destroy(m) : -1;
}
int g_recursive_mutex_lock(TGRecursiveMutex* m) {
    return m ? pthread_mutex_lock(m) : -1;
}
int g_recursive_mutex_unlock(TGRecursiveMutex* m) {
    return m ? pthread_mutex_unlock(m) : -1;
}
int g_recursive_mutex_trylock(TGRecursiveMutex* m) {
    return m ? pthread_mutex_trylock(m) : -1;
}

// Every semaphore function answers -1 for a null semaphore, as the mutex
// functions do for a null mutex.
int g_sem_init(TGSemaphore* s, const char*, int count, int) {
    if (!s)
        return -1;
    memset(s, 0, sizeof *s);
    return sem_init(s, 0, (unsigned)count) == 0 ? 0 : -1;
}

int g_sem_destroy(TGSemaphore* s) {
    if (!s)
        return -1;
    return sem_destroy(s) == 0 ? 0 : -1;
}
int g_sem_post(TGSemaphore* s) {
    if (!s)
        return -1;
    return sem_post(s) == 0 ? 0 : -1;
}

int g_sem_post_count(TGSemaphore* s, int release_count) {
    if (!s)
        return -1;
    for (int i = 0; i < release_count; i++)
        if (sem_post(s) != 0)
            return -1;
    return 0;
}

// A signal delivered to the waiting thread is not a post: wait again.
int g_sem_wait(TGSemaphore* s) {
    if (!s)
        return -1;
    try {
        int rc;
        do
            rc = sem_wait(s);
        while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : -1;
    } catch (const std::exception&) {
        return -100;
    }
}

int atomic_add_return(int i, int* v) {
    return __atomic_add_fetch(v, i, __ATOMIC_SEQ_CST);
}
int GInterlockedIncrement(int* v) {
    return atomic_add_return(1, v);
}
int GInterlockedDecrement(int* v) {
    return atomic_add_return(-1, v);
}

int gservice_multithreaded(void) {
    return 1;
}
void g_service_mt_dummy(void) {}
const char* gthreadlib_get_version_info(void) {
    return "8.1.300.00";
}

} // extern "C"
