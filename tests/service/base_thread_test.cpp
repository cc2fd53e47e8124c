// Thread, mutex, semaphore and counter wrappers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "kestova/gservice.h"
#include "service/base/GMutex.h"

namespace {

// Both the return value and the variable must hold the result after the change: 41 plus 1 gives 42
// in each. The last row ends exactly at the largest int, so no row overflows.
TEST(BaseThread, CountersReturnTheNewValue) {
    struct Case {
        int start, delta, expect;
    } cases[] = {{0, 1, 1}, {1, -1, 0}, {0, -1, -1}, {41, 1, 42}, {5, 10, 15}, {0x7FFFFFFE, 1, 0x7FFFFFFF}};
    for (const Case& c : cases) {
        int v = c.start;
        // The delta picks the wrapper: 1 goes to the increment, -1 to the decrement, and anything
        // else to the general add, so 5 with a delta of 10 must give 15.
        int r = c.delta == 1    ? GInterlockedIncrement(&v)
                : c.delta == -1 ? GInterlockedDecrement(&v)
                                : atomic_add_return(c.delta, &v);
        EXPECT_EQ(r, c.expect) << c.start << " " << c.delta;
        EXPECT_EQ(v, c.expect);
    }
}

// Each round goes up twice and down once, a net gain of 1, so four threads of 20000 rounds must
// end at 80000. A lost update in either direction would shift that total.
TEST(BaseThread, CountersAreAtomicAcrossThreads) {
    // Static, so that the capture-less lambda can name it; a lambda with captures would not
    // convert to the plain function pointer a thread start takes.
    static int counter = 0;
    constexpr int kThreads = 4, kRounds = 20000;
    auto body = [](void*) -> void* {
        for (int i = 0; i < kRounds; i++) {
            GInterlockedIncrement(&counter);
            GInterlockedIncrement(&counter);
            GInterlockedDecrement(&counter);
        }
        return nullptr;
    };
    TGThreadDescriptor ids[kThreads];
    for (auto& id : ids)
        ASSERT_EQ(g_thread_start(body, nullptr, &id), 0);
    for (auto id : ids)
        EXPECT_EQ(g_thread_join(id), 0);
    // The plain read is valid only because every thread has been joined by now.
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(BaseThread, FixedResultsAndNullChecks) {
    // The 7 is a marker: it must still be there after the failing g_get_sysinfo call, which shows
    // that the call leaves its output alone.
    TGSysInfo info = 7;
    EXPECT_EQ(g_thread_suspend(g_thread_get_id()), -1);
    EXPECT_EQ(g_thread_resume(g_thread_get_id()), -1);
    EXPECT_EQ(g_get_sysinfo(&info), -1);
    EXPECT_EQ(info, 7);
    EXPECT_GE(g_get_cpu_number(&info), 1);
    EXPECT_EQ(gservice_multithreaded(), 1);
    EXPECT_STREQ(gthreadlib_get_version_info(), "8.1.300.00");
    EXPECT_EQ(g_mutex_lock(nullptr), -1);
    EXPECT_EQ(g_mutex_unlock(nullptr), -1);
    EXPECT_EQ(g_mutex_trylock(nullptr), -1);
    EXPECT_EQ(g_mutex_destroy(nullptr), -1);
    EXPECT_EQ(g_mutex_init(nullptr, nullptr), -1);
    EXPECT_EQ(g_recursive_mutex_init(nullptr), -1);
    EXPECT_EQ(g_recursive_mutex_lock(nullptr), -1);
    void* block = nullptr;
    // A null output pointer and a zero size are each refused on their own; only the third request
    // yields a block, which is given back with the size it was asked for.
    EXPECT_EQ(g_new_stack(nullptr, 10), -1);
    EXPECT_EQ(g_new_stack(&block, 0), -1);
    ASSERT_EQ(g_new_stack(&block, 4096), 0);
    EXPECT_NE(block, nullptr);
    g_delete_stack(block, 4096);
}

// The thread writes through a pointer to a local of this test, so the join has to come before
// value is read or goes out of scope.
TEST(BaseThread, ThreadPassesItsArgument) {
    int value = 0;
    // Starts at 0 so that the later check proves the create call filled it in.
    TGThreadDescriptor id = 0;
    auto body = [](void* p) -> void* {
        *static_cast<int*>(p) = 99;
        return nullptr;
    };
    ASSERT_EQ(g_thread_create(body, &value, &id, nullptr, 0, 0, 0), 0);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(g_thread_join(id), 0);
    EXPECT_EQ(value, 99);
}

TEST(BaseThread, MutexCreateTrylockAndDestroy) {
    // The equal names are deliberate: a name does not make two creations share one mutex, so b can
    // be taken while a is held.
    TGMutex* a = g_mutex_create("same");
    TGMutex* b = g_mutex_create("same");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    EXPECT_EQ(g_mutex_lock(a), 0);
    EXPECT_EQ(g_mutex_trylock(b), 0) << "two creations are independent mutexes";
    // Held by this thread: another thread's try-lock sees it busy.
    struct Probe {
        TGMutex* m;
        // Starts at -5, which is neither 0 nor EBUSY, so a probe that never ran cannot pass for
        // either result.
        int rc;
    } probe{a, -5};
    auto body = [](void* p) -> void* {
        auto* pr = static_cast<Probe*>(p);
        pr->rc = g_mutex_trylock(pr->m);
        return nullptr;
    };
    TGThreadDescriptor id;
    // The probe must run while this thread still holds a, hence the join before the unlock.
    ASSERT_EQ(g_thread_start(body, &probe, &id), 0);
    g_thread_join(id);
    EXPECT_EQ(probe.rc, EBUSY);
    EXPECT_EQ(g_mutex_unlock(a), 0);
    EXPECT_EQ(g_mutex_unlock(b), 0);
    EXPECT_EQ(g_mutex_destroy(a), 0);
    EXPECT_EQ(g_mutex_destroy(b), 0);
    // Destroying a mutex made by g_mutex_create does not release its memory; the caller frees the
    // block afterwards, in that order.
    free(a);
    free(b);
}

// Two locks by one thread need two unlocks. Only then can the second thread's try-lock return 0.
TEST(BaseThread, RecursiveMutexReentersAndIsFreeAfterUnwinding) {
    TGRecursiveMutex m;
    ASSERT_EQ(g_recursive_mutex_init(&m), 0);
    EXPECT_EQ(g_recursive_mutex_lock(&m), 0);
    EXPECT_EQ(g_recursive_mutex_lock(&m), 0);
    EXPECT_EQ(g_recursive_mutex_unlock(&m), 0);
    EXPECT_EQ(g_recursive_mutex_unlock(&m), 0);
    int rc = -5;
    auto body = [](void* p) -> void* {
        auto* mm = static_cast<TGRecursiveMutex*>(p);
        int r = g_recursive_mutex_trylock(mm);
        // The probe gives the mutex back only if it took it; otherwise the destroy at the end
        // would meet a mutex still held by a finished thread.
        if (r == 0)
            g_recursive_mutex_unlock(mm);
        return reinterpret_cast<void*>(static_cast<intptr_t>(r));
    };
    // Plain pthread calls are used here because the result travels back as the thread's return
    // value, an int widened to pointer size and narrowed again after the join.
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, body, &m), 0);
    void* out;
    pthread_join(t, &out);
    rc = static_cast<int>(reinterpret_cast<intptr_t>(out));
    EXPECT_EQ(rc, 0) << "another thread can take it once both locks are undone";
    EXPECT_EQ(g_recursive_mutex_destroy(&m), 0);
}

TEST(BaseThread, LockClassesGuardACriticalSection) {
    static CGMutex mutex;
    // A plain long, so the mutex alone keeps the increments from being lost: 4 threads times 20000
    // gives 80000.
    static long shared = 0;
    auto body = [](void*) -> void* {
        for (int i = 0; i < 20000; i++) {
            // The guard lives for one pass of the loop, so the mutex is taken and released around
            // each increment.
            CGLock<CGMutex> guard(mutex);
            shared++;
        }
        return nullptr;
    };
    TGThreadDescriptor ids[4];
    for (auto& id : ids)
        ASSERT_EQ(g_thread_start(body, nullptr, &id), 0);
    for (auto id : ids)
        g_thread_join(id);
    EXPECT_EQ(shared, 80000);
    // Success here shows that the last guard released the mutex. The try-lock takes it again, so
    // it needs its own unlock.
    EXPECT_EQ(mutex.trylock(), 0);
    mutex.unlock();
    CGRecursiveMutex rm;
    rm.lock();
    // The owner's try-lock succeeds and adds a second level, which is why two unlocks follow.
    EXPECT_EQ(rm.trylock(), 0);
    rm.unlock();
    rm.unlock();
}

TEST(BaseThread, SemaphorePostCounts) {
    TGSemaphore s;
    ASSERT_EQ(g_sem_init(&s, "ignored", 0, 1), 0);
    struct Case {
        int posts, expect_value;
    } cases[] = {{0, 0}, {3, 3}, {1, 4}};
    // The rows share one semaphore and build on each other: 0, then 0 + 3 = 3, then 3 + 1 = 4.
    // Reordering them changes the expected values.
    for (const Case& c : cases) {
        EXPECT_EQ(g_sem_post(&s, c.posts), 0);
        int v = -1;
        sem_getvalue(&s, &v);
        EXPECT_EQ(v, c.expect_value);
    }
    // Without a count one post is added, making 5, so exactly five waits can pass without
    // blocking. With a post missing, the loop would hang.
    EXPECT_EQ(g_sem_post(&s), 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(g_sem_wait(&s), 0);
    int v = -1;
    sem_getvalue(&s, &v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(g_sem_destroy(&s), 0);
}

// A signal that interrupts the wait is not a post: the wait goes on until the
// real post arrives.
// A null semaphore is refused by every semaphore function, as a null mutex is
// by the mutex functions.
TEST(BaseThread, NullSemaphoreIsRefusedEverywhere) {
    const struct {
        const char* call;
        // Lambdas without captures let calls with different argument lists share one function
        // pointer type.
        int (*run)();
    } cases[] = {
        {"g_sem_init", [] { return g_sem_init(nullptr, "s", 1, 1); }},
        {"g_sem_destroy", [] { return g_sem_destroy(nullptr); }},
        {"g_sem_post", [] { return g_sem_post(nullptr); }},
        {"g_sem_post with a count", [] { return g_sem_post(nullptr, 2); }},
        {"g_sem_wait", [] { return g_sem_wait(nullptr); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.run(), -1) << c.call;
}

TEST(BaseThread, SemaphoreWaitSurvivesSignals) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // The handler does nothing but must exist: the default action of SIGUSR1 would end the whole
    // process.
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr); // no SA_RESTART: sem_wait returns EINTR
    static TGSemaphore s;
    // Keeps -7 for as long as the wait has not returned.
    static std::atomic<int> result{-7};
    static std::atomic<bool> started{false};
    ASSERT_EQ(g_sem_init(&s, nullptr, 0, 0), 0);
    auto body = [](void*) -> void* {
        started = true;
        result = g_sem_wait(&s);
        return nullptr;
    };
    TGThreadDescriptor id;
    ASSERT_EQ(g_thread_start(body, nullptr, &id), 0);
    // The 30 second limit keeps a thread that never starts from spinning this loop for ever.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!started && std::chrono::steady_clock::now() < until)
        sched_yield();
    // The flag is set just before the wait, so an early signal may arrive before the thread
    // blocks. Five signals, 2 ms apart, give several chances to hit the wait itself.
    for (int i = 0; i < 5; i++) {
        pthread_kill((pthread_t)id, SIGUSR1);
        struct timespec ts = {0, 2000000};
        nanosleep(&ts, nullptr);
    }
    EXPECT_EQ(result.load(), -7) << "the wait ended without a post";
    // This post has to precede the join, since nothing else ends the wait.
    g_sem_post(&s);
    g_thread_join(id);
    EXPECT_EQ(result.load(), 0);
    g_sem_destroy(&s);
    // Signal handlers belong to the whole process, so the default is put back for later tests.
    signal(SIGUSR1, SIG_DFL);
}

// A thread cancelled inside g_sem_wait ends (its clean-up handler runs) rather
// than returning -100 and running on.
TEST(BaseThread, CancellationInsideAWaitIsNotSwallowed) {
    static TGSemaphore s;
    static std::atomic<int> cleaned{0}, returned{0};
    ASSERT_EQ(g_sem_init(&s, nullptr, 0, 0), 0);
    auto body = [](void*) -> void* {
        // The push and pop are macros that must pair up in the same block. The pop's 0 removes the
        // handler without running it, so cleaned becomes 1 only through cancellation.
        pthread_cleanup_push([](void*) { cleaned = 1; }, nullptr);
        g_sem_wait(&s);
        returned = 1;
        pthread_cleanup_pop(0);
        return nullptr;
    };
    TGThreadDescriptor id;
    ASSERT_EQ(g_thread_start(body, nullptr, &id), 0);
    // No start flag is needed: under the default deferred mode, an early request stays pending
    // until the thread reaches a cancellation point, here the wait, after the handler is pushed.
    EXPECT_EQ(g_thread_cancel(id), 0);
    void* out = nullptr;
    pthread_join((pthread_t)id, &out);
    EXPECT_EQ(out, PTHREAD_CANCELED);
    EXPECT_EQ(cleaned.load(), 1);
    EXPECT_EQ(returned.load(), 0);
    g_sem_destroy(&s);
}

} // namespace
