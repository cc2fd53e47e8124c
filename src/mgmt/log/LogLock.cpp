// The log server's lock: a word taken by compare-and-swap, a bounded spin
// while another thread holds it, then a futex sleep.
#include "mgmt/log/LogLock.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// About a microsecond or two of waiting: longer than a record takes under
// the lock, far shorter than a sleep and a wake-up. With one processor the
// holder cannot run while a waiter spins: there a waiter sleeps at once.
constexpr int kSpins = 128;

// The processors this process may run on, as the first lock finds them.
int spins() {
    static const int n = [] {
        cpu_set_t set;
        long cpus =
            sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
        return cpus > 1 ? kSpins : 0;
    }();
    return n;
}

thread_local char threadMark;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void futexWait(std::atomic<int>* word, int value) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWake(std::atomic<int>* word) {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

void TLogLock::lock() const {
    const void* me = &threadMark;
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    int c = 0;
    if (!word_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        bool got = false;
        for (int i = 0, n = spins(); i < n && !got; i++) {
            cpuRelax();
            c = 0;
            got = word_.load(std::memory_order_relaxed) == 0 &&
                  word_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed);
        }
        if (!got) {
            // Marked 2 from here on, so that the holder's unlock wakes a sleeper.
            c = word_.exchange(2, std::memory_order_acquire);
            while (c != 0) {
                futexWait(&word_, 2);
                c = word_.exchange(2, std::memory_order_acquire);
            }
        }
    }
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void TLogLock::unlock() const {
    if (--depth_ > 0)
        return;
    owner_.store(nullptr, std::memory_order_relaxed);
    if (word_.exchange(0, std::memory_order_release) == 2)
        futexWake(&word_);
}
