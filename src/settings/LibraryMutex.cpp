// The library mutex's waiting: watching the lock for a bounded time, then
// sleeping on it.
#include "settings/LibraryMutex.h"

#include <sched.h>

#include <chrono>

namespace {

std::atomic<bool> bSpinWhileWaiting{false};

// The processors this process may run on (its affinity, which a container or
// taskset narrows), counted once.
int processors() {
    static const int count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0)
            return 1;
        return CPU_COUNT(&set);
    }();
    return count;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

void LibraryMutex::spinWhileWaiting(bool on) {
    bSpinWhileWaiting.store(on, std::memory_order_relaxed);
}

bool LibraryMutex::spinningWhileWaiting() {
    return bSpinWhileWaiting.load(std::memory_order_relaxed);
}

bool LibraryMutex::looksFree() {
#if defined(__GLIBC__)
    // Read, not written: a watcher leaves the lock's line shared until the
    // lock is free, so it does not slow the holder's release.
    return __atomic_load_n(&m.native_handle()->__data.__lock, __ATOMIC_RELAXED) == 0;
#else
    return true;
#endif
}

void LibraryMutex::lockWaiting() {
    const int cpus = processors();
    if (cpus >= 4 && bSpinWhileWaiting.load(std::memory_order_relaxed)) {
        if (watchers.fetch_add(1, std::memory_order_relaxed) < cpus / 2) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
            bool taken = false;
            for (unsigned i = 1;; ++i) {
                if (looksFree() && m.try_lock()) {
                    taken = true;
                    break;
                }
                relax();
                if ((i & 15) == 0 && std::chrono::steady_clock::now() >= until)
                    break;
            }
            watchers.fetch_sub(1, std::memory_order_relaxed);
            if (taken)
                return;
        } else {
            watchers.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    m.lock();
}
