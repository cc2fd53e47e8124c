// The log server's recursive lock: a short spin before the thread sleeps,
// since the lock is held for the length of one record and a sleeping waiter
// costs a wake-up several times longer than that.
#ifndef KESTOVA_MGMT_LOG_LOGLOCK_H
#define KESTOVA_MGMT_LOG_LOGLOCK_H

#include <atomic>

class alignas(64) TLogLock {
public:
    TLogLock() = default;
    TLogLock(const TLogLock&) = delete;
    TLogLock& operator=(const TLogLock&) = delete;

    void lock() const;
    void unlock() const;

private:
    // 0 free, 1 held, 2 held and a thread may sleep on it. Alone on its
    // cache line: waiters read it while the holder works on the rest.
    mutable std::atomic<int> word_{0};
    // The holder's mark (the address of a thread-local), null when free.
    alignas(64) mutable std::atomic<const void*> owner_{nullptr};
    mutable int depth_ = 0;
};

#endif
