// Result and error-kind names, locks, counters, threads and the buffer pools.
#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "conn/ConnBuffer.h"
#include "conn/ConnResult.h"
#include "conn/ConnThread.h"

namespace {

// These tests check the base layer of the connection library: tables of codes and names first,
// then record sizes, locks, threads and buffer pools. The table tests loop over rows and attach
// the failing code to the message. The lock tests probe from a second thread, because the owner of
// a recursive lock would simply get in again, and they join that thread before reading its result.
// The buffer free list belongs to the process and not to a test, so its test empties it before
// counting and again at the end.
TEST(ConnResultNames, EveryCodeHasItsName) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {{0, "success"},    {1, "queue_empty"}, {2, "pending"},          {3, "unknown"},
                 {999, "unknown"},  {1000, "init"},     {1001, "out of memory"}, {1002, "protocol"},
                 {1003, "listen"},  {1004, "accept"},   {1005, "bind"},          {1006, "connect"},
                 {1007, "resolve"}, {1008, "send"},     {1009, "recv"},          {1010, "IO"},
                 {1011, "close"},   {1012, "internal"}, {1013, "queue"},         {1014, "arg"},
                 {1015, "state"},   {1016, "command"},  {1017, "scan"},          {1018, "destroy"},
                 {1019, "timerid"}, {1020, "notimers"}, {1021, "unknown"},       {1022, "ioctl"},
                 {1023, "timeout"}, {1024, "handle"},   {1025, "aborted"},       {1026, "security"},
                 {1027, "proxy"},   {1028, "too slow"}, {1029, "unknown"},       {-1, "unknown"}};
    for (const Case& c : cases)
        EXPECT_STREQ(ConnGetErrorName(c.code), c.name) << c.code;
}

// A kind may have a number and still no name: ELOOP maps to 30 but reads "unknown", whereas ENOENT
// and 0 have no kind at all and map to -1.
TEST(ConnResultNames, OsErrorsMapToKindsAndNames) {
    struct Case {
        int err;
        int kind;
        const char* name;
    } cases[] = {{ENOTSOCK, 1, "enotsock"},
                 {ENOPROTOOPT, 5, "enotprotopt"},
                 {ESOCKTNOSUPPORT, 7, "esocknosupport"},
                 {EADDRINUSE, 11, "eaddrinuse"},
                 {ECONNRESET, 17, "econnreset"},
                 {EISCONN, 19, "eiscon"},
                 {ENOTCONN, 20, "enotcon"},
                 {ETIMEDOUT, 23, "etimedout"},
                 {ECONNREFUSED, 24, "econnrefused"},
                 {EHOSTDOWN, 25, "ehostdonw"},
                 {EHOSTUNREACH, 26, "ehostunreach"},
                 {EAGAIN, 27, "ewouldblock"},
                 {EWOULDBLOCK, 27, "ewouldblock"},
                 {EINPROGRESS, 29, "einprogress"},
                 {ELOOP, 30, "unknown"},
                 {EDQUOT, 35, "unknown"},
                 {EREMOTE, 37, "unknown"},
                 {EBADF, 38, "badf"},
                 {EACCES, 40, "eacces"},
                 {ENOENT, -1, "unknown"},
                 {0, -1, "unknown"}};
    for (const Case& c : cases) {
        EXPECT_EQ(ConnMapOsError(c.err), c.kind) << c.err;
        EXPECT_STREQ(ConnGetOsErrorName(c.err), c.name) << c.err;
    }
    // This lookup takes the mapped kind, not an errno value. Kind 41, one above EACCES at 40,
    // already gives "unknown".
    EXPECT_STREQ(ConnGetConnErrnoName(0), "noerror");
    EXPECT_STREQ(ConnGetConnErrnoName(39), "eportunreach");
    EXPECT_STREQ(ConnGetConnErrnoName(41), "unknown");
    EXPECT_STREQ(commonlib_get_version_info(), "8.1.300.18 C2 MT-Safe");
}

// A field added or widened, or padding that changes, shows up here as a different total. Two
// fields swapped without a change in size would still pass.
TEST(ConnRecords, LayoutIsTheSameOnBothTargets) {
    EXPECT_EQ(sizeof(CONN_ADDRESS), 268u);
    EXPECT_EQ(sizeof(CONN_SOCKADDR), 32u);
    EXPECT_EQ(sizeof(CONN_ADDRINFO), 296u);
    EXPECT_EQ(sizeof(CONN_ADDRINFO_EX), 304u);
}

TEST(ConnLocks, CriticalSectionIsRecursiveAndTryLockNeverWaits) {
    ConnCriticalSection cs;
    cs.Lock();
    EXPECT_EQ(cs.TryLock(), 1); // same thread takes it again
    int other = -1;
    std::thread([&] { other = cs.TryLock(); }).join();
    EXPECT_EQ(other, 0);
    // Two releases pair with Lock and the nested TryLock. After one alone the section would still
    // be held and the next probe would return 0.
    cs.UnLock();
    cs.UnLock();
    std::thread([&] {
        other = cs.TryLock();
        // The thread that took the section has to release it before it ends, or cs would be
        // destroyed while held.
        if (other)
            cs.UnLock();
    }).join();
    EXPECT_EQ(other, 1);
}

// Four threads times 5000 increments make 20000, and a lost update would leave the total lower.
TEST(ConnLocks, InterlockedCountsUnderContention) {
    ConnInterlocked counter;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; i++)
                counter.Increment();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter.Get(), 20000);
    // ExchangeAdd returns the value before the addition and leaves 20005, while Decrement returns
    // the value after it, 20004.
    EXPECT_EQ(counter.ExchangeAdd(5), 20000);
    EXPECT_EQ(counter.Decrement(), 20004);
}

TEST(ConnLocks, ThreadModels) {
    ConnCriticalSection cs;
    ConnThreadModel& st = ConnSingleThreadModelInstance();
    ConnThreadModel& mt = ConnMultiThreadModelInstance();
    EXPECT_EQ(st.GetThreadModel(), CONN_THREAD_MODEL_ST);
    EXPECT_EQ(mt.GetThreadModel(), CONN_THREAD_MODEL_MT);
    st.Lock(cs); // no-op: another thread still gets the section
    int other = -1;
    std::thread([&] {
        other = cs.TryLock();
        if (other)
            cs.UnLock();
    }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(st.TryLock(cs), 1);
    // The same probe now gives 0, so the multi-threaded model really takes the section it is
    // handed.
    mt.Lock(cs);
    std::thread([&] { other = cs.TryLock(); }).join();
    EXPECT_EQ(other, 0);
    mt.UnLock(cs);
}

TEST(ConnLocks, ThreadSlotIsPerThread) {
    ConnTls slot;
    int a = 1, b = 2;
    slot.SetPtrValue(&a);
    // Starts as non-null, so that the nullptr read by the other thread cannot be mistaken for the
    // initial value.
    void* seen = &b;
    std::thread([&] {
        seen = slot.GetPtrValue();
        slot.SetPtrValue(&b);
    }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(slot.GetPtrValue(), &a);
}

// Counts runs of the procedure passed with a null handle, and must stay 0. At namespace scope the
// lambda reaches it without a capture.
std::atomic<int> g_threadRan{0};

TEST(ConnThreads, CreateRunsTheProcedureAndRefusesANullHandle) {
    EXPECT_EQ(_ConnCreateThread([](void*) { g_threadRan++; }, nullptr, nullptr), CONN_ERR_ARG);
    unsigned long h = 0;
    std::atomic<int> ran{0};
    ASSERT_EQ(_ConnCreateThread([](void* p) { static_cast<std::atomic<int>*>(p)->store(1); }, &ran, &h), 0);
    EXPECT_NE(h, 0u);
    // Nothing joins the new thread, so the test polls up to 500 times and leaves as soon as ran is
    // set.
    for (int i = 0; i < 500 && !ran; i++)
        ConnSleep(10);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(g_threadRan.load(), 0);
    EXPECT_EQ(_ConnTerminateThread(0), CONN_ERR_ARG);
}

TEST(ConnThreads, GenerationsAreUniqueAcrossThreads) {
    std::vector<long> seen(4000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // Thread t writes slots t * 1000 to t * 1000 + 999, so no two threads share an element
            // and the vector needs no lock.
            for (int i = 0; i < 1000; i++)
                seen[t * 1000 + i] = ConnGetGeneration();
        });
    for (auto& t : threads)
        t.join();
    // A set drops repeats, so its size reaches 4000 only if no generation was handed out twice.
    EXPECT_EQ(std::set<long>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(ConnBuffers, FreeListKeepsAtMostAThousand) {
    CleanupBufferPool();
    std::vector<void*> bufs;
    // All 1001 buffers are held at once, so freeing them offers the list one more than it keeps.
    for (int i = 0; i < 1001; i++)
        bufs.push_back(ConnAllocBuffer(CONN_BUFFER_SIZE));
    for (void* b : bufs)
        ConnFreeBuffer(b, CONN_BUFFER_SIZE);
    EXPECT_EQ(ConnBufferPoolSize(), 1000);
    // A freed buffer comes back first; other sizes bypass the list.
    void* again = ConnAllocBuffer(CONN_BUFFER_SIZE);
    EXPECT_EQ(ConnBufferPoolSize(), 999);
    void* other = ConnAllocBuffer(100);
    EXPECT_EQ(ConnBufferPoolSize(), 999);
    ConnFreeBuffer(other, 100);
    EXPECT_EQ(ConnBufferPoolSize(), 999);
    ConnFreeBuffer(again, CONN_BUFFER_SIZE);
    CleanupBufferPool();
    EXPECT_EQ(ConnBufferPoolSize(), 0);

    const char text[] = "frame";
    // The size is 6, terminator included, which makes the copy a complete string.
    char* dup = static_cast<char*>(ConnDupBuffer(text, sizeof text));
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, "frame");
    ConnFreeBuffer(dup, sizeof text);
}

TEST(ConnBuffers, LimitedPoolKeepsOneInReserveOnceFull) {
    ConnLimitedPool pool(ConnMultiThreadModelInstance());
    std::vector<void*> blocks;
    for (int i = 0; i < 64; i++) {
        void* b = pool.Alloc();
        ASSERT_NE(b, nullptr);
        blocks.push_back(b);
    }
    // From here on an allocation needs two free blocks: with none or one free it returns nullptr,
    // with two it succeeds and leaves one behind.
    EXPECT_EQ(pool.BlocksMade(), 64);
    EXPECT_EQ(pool.Alloc(), nullptr); // none free
    pool.Free(blocks.back());
    blocks.pop_back();
    EXPECT_EQ(pool.Alloc(), nullptr); // one free is the reserve
    pool.Free(blocks.back());
    blocks.pop_back();
    void* b = pool.Alloc();
    EXPECT_NE(b, nullptr);
    blocks.push_back(b);
    // Of the 64 blocks two went back and one was taken again, so 63 are returned here, before the
    // pool is destroyed.
    for (void* x : blocks)
        pool.Free(x);
}

} // namespace
