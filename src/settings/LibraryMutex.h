// The library's own mutex (csThread, csAPI): a plain mutex whose waiter first
// watches it for a short while before it sleeps.
//
// Why: on a machine whose processors sleep when idle (a virtual machine above
// all), a waiter asleep on a mutex costs its releaser a system call and
// itself the time a sleeping processor takes to wake, tens of microseconds,
// for a lock held a few. With the driver threads, the receive thread and the
// reply waiters handing csThread on for every request, those wake-ups, not
// the work under the lock, set the pace. A waiter that watches the lock
// takes it within a fraction of a microsecond of its release instead.
//
// Bounds: it watches for at most kSpinUs, only while fewer than half the
// process's processors are watching, only with four processors or more, and
// only while watching is switched on (spinWhileWaiting). After that it sleeps
// on the mutex as any waiter does. It is a std::mutex underneath, so every
// tool that follows std::mutex (ThreadSanitizer among them) follows it.
#pragma once

#include <atomic>
#include <mutex>

class LibraryMutex {
public:
    constexpr LibraryMutex() = default;
    LibraryMutex(const LibraryMutex&) = delete;
    LibraryMutex& operator=(const LibraryMutex&) = delete;

    void lock() {
        if (!m.try_lock())
            lockWaiting();
    }
    bool try_lock() { return m.try_lock(); }
    void unlock() { m.unlock(); }

    // Whether waiters watch the lock before they sleep (every LibraryMutex of
    // the process; off until switched on). The raw socket road switches it
    // on; on the connection library's road the library's loop thread takes
    // csThread only by trying it, and waiters that watch it leave it fewer
    // gaps to find (measured: fewer requests a second with 8 driver threads),
    // so there they sleep at once, as before.
    static void spinWhileWaiting(bool on);
    static bool spinningWhileWaiting();

    // The longest a waiter watches the lock, in microseconds. Longer buys
    // more requests a second while the lock is held briefly, and burns more
    // processor time while it is held long (file logging at the default
    // threshold holds it for tens of microseconds a request).
    static constexpr int kSpinUs = 20;

private:
    void lockWaiting();
    bool looksFree();

    std::mutex m;
    std::atomic<int> watchers{0};
};
