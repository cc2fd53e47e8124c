// A word one thread sleeps on until another sets it: a reply waiter's own
// wake-up, so that a thread is woken only for its own answer, and by a waker
// that has let its locks go first (the woken thread then finds them free).
//
// States: 0 armed, nobody asleep; 1 set; 2 armed with the owner asleep on it.
// The owner arms the word, sleeps on it for at most a time, and reads whether
// it was set; any other thread sets it once. Setting costs a system call only
// when the owner is asleep.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

class WaitWord {
public:
    WaitWord() = default;
    WaitWord(const WaitWord&) = delete;
    WaitWord& operator=(const WaitWord&) = delete;

    // The owner, before it lets others see the word.
    void arm() { word.store(0, std::memory_order_relaxed); }
    bool isSet() const { return word.load(std::memory_order_acquire) == 1; }

    // The owner: sleeps until the word is set or ms milliseconds have passed
    // (ms < 0: no limit); true when it was set. Real time, as a timed wait on
    // a condition is.
    bool waitFor(int64_t ms) {
        using steady = std::chrono::steady_clock;
        const steady::time_point end = steady::now() + std::chrono::milliseconds(ms >= 0 ? ms : 0);
        for (;;) {
            uint32_t seen = word.load(std::memory_order_acquire);
            if (seen == 1)
                return true;
            int64_t left = -1;
            if (ms >= 0) {
                left = std::chrono::duration_cast<std::chrono::microseconds>(end - steady::now()).count();
                if (left <= 0)
                    return false;
            }
            if (seen == 0 && !word.compare_exchange_strong(seen, 2, std::memory_order_acquire))
                continue; // set meanwhile
            sleep(left);
        }
    }

    // Any other thread, once per arming.
    void set() {
        if (word.exchange(1, std::memory_order_release) == 2)
            call(FUTEX_WAKE_PRIVATE, 1, nullptr);
    }

private:
    std::atomic<uint32_t> word{0};
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

    // At most us microseconds (us < 0: no limit).
    void sleep(int64_t us) {
        if (us < 0) {
            call(FUTEX_WAIT_PRIVATE, 2, nullptr);
            return;
        }
        if constexpr (sizeof(time_t) == 8 && sizeof(long) == 4) {
#ifdef SYS_futex_time64
            struct {
                int64_t tv_sec;
                int64_t tv_nsec;
            } ts{us / 1000000, (us % 1000000) * 1000};
            syscall(SYS_futex_time64, &word, FUTEX_WAIT_PRIVATE, 2u, &ts, nullptr, 0);
            return;
#endif
        }
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(us / 1000000);
        ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
        call(FUTEX_WAIT_PRIVATE, 2, &ts);
    }
    void call(int op, uint32_t value, const timespec* ts) {
        syscall(SYS_futex, &word, op, value, ts, nullptr, 0);
    }
};
