// The library's two process-wide locks (defined with the other globals).
// Order: csThread before csLogger; csLogger is always the innermost lock.
#pragma once

#include <mutex>
#include <thread>

// The one library lock: every interface function and callback holds it.
extern std::mutex csThread;
// The logger lock: every caller of Logger::log holds it around the call.
extern std::mutex csLogger;

// Releases csThread for its lifetime (a wait, a call that takes the lock
// itself) and takes it back, also when what runs inside throws.
class LockReleased {
public:
    LockReleased() { csThread.unlock(); }
    ~LockReleased() { csThread.lock(); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;
};

// Takes m, trying for a short while before sleeping on it. A thread asleep on
// a held lock turns its holder's every release into a system call that wakes
// it; the receive thread, which meets csThread held by a driver thread in the
// middle of a request at nearly every pass, takes it this way.
inline void lockSpinning(std::mutex& m) {
    // A few microseconds at most: longer spinning only burns a processor the
    // driver threads may need.
    for (int i = 0; i < 80; ++i) {
        if (m.try_lock())
            return;
        if (i < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
    m.lock();
}

// As LockReleased, taking csThread back with lockSpinning.
class LockReleasedSpinning {
public:
    LockReleasedSpinning() { csThread.unlock(); }
    ~LockReleasedSpinning() { lockSpinning(csThread); }
    LockReleasedSpinning(const LockReleasedSpinning&) = delete;
    LockReleasedSpinning& operator=(const LockReleasedSpinning&) = delete;
};
