// The library mutex: it excludes under contention with watching on and off,
// try_lock fails while another thread holds it, and a waiter behind a long
// hold watches only for its bound before it sleeps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "settings/LibraryMutex.h"

namespace {

struct SpinSetting {
    explicit SpinSetting(bool on) : before(LibraryMutex::spinningWhileWaiting()) {
        LibraryMutex::spinWhileWaiting(on);
    }
    ~SpinSetting() { LibraryMutex::spinWhileWaiting(before); }
    bool before;
};

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST(LibraryMutexTest, ExcludesUnderContentionWithWatchingOnAndOff) {
    for (bool spin : {false, true}) {
        SpinSetting setting(spin);
        LibraryMutex m;
        long counter = 0; // guarded by m alone
        std::vector<std::thread> pool;
        for (int t = 0; t < 8; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    std::lock_guard<LibraryMutex> g(m);
                    long seen = counter;
                    if ((i & 63) == 0)
                        std::this_thread::yield(); // a hold that lets others queue
                    counter = seen + 1;
                }
            });
        for (auto& th : pool)
            th.join();
        EXPECT_EQ(counter, 8L * 20000) << "watching " << spin;
    }
}

TEST(LibraryMutexTest, TryLockFailsWhileAnotherThreadHoldsIt) {
    LibraryMutex m;
    std::atomic<int> step{0};
    std::thread holder([&] {
        std::lock_guard<LibraryMutex> g(m);
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
    });
    while (step.load() != 1)
        std::this_thread::yield();
    EXPECT_FALSE(m.try_lock());
    step = 2;
    holder.join();
    ASSERT_TRUE(m.try_lock());
    m.unlock();
}

// A waiter that watched for the whole of a long hold would burn a processor
// for it; it watches for its bound only (or not at all with few processors).
TEST(LibraryMutexTest, AWaiterBehindALongHoldSleepsAfterItsBound) {
    SpinSetting setting(true);
    LibraryMutex m;
    std::atomic<bool> held{false};
    double waiterCpuMs = -1;
    std::thread holder([&] {
        std::lock_guard<LibraryMutex> g(m);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    });
    while (!held.load())
        std::this_thread::yield();
    std::thread waiter([&] {
        const double before = threadCpuMs();
        std::lock_guard<LibraryMutex> g(m);
        waiterCpuMs = threadCpuMs() - before;
    });
    waiter.join();
    holder.join();
    // The bound is 20 us; a slow machine or a sanitizer may take many times
    // that, never the 400 ms of the hold.
    EXPECT_GE(waiterCpuMs, 0.0);
    EXPECT_LT(waiterCpuMs, 100.0);
}

} // namespace
