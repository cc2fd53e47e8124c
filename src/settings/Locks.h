// The library's two process-wide locks (defined with the other globals).
// Order: csThread before csLogger; csLogger is the innermost lock but for the
// logger's own file lock, which guards the log file's descriptor while a call's
// lines are written with csLogger let go (settings/Logger.h).
//
// Reply waits. A ksGetReply that must wait sleeps on a word of its own (a
// WaitWord in its Kestova::ReplyWaiter), not on a condition of csThread:
// - csThread guards the list of waiters (Kestova::replyWaiters), each
//   waiter's request, port and `claimed` flag, and which waiter watches the
//   library road's received-message queue.
// - A thread that has dispatched answers (the receive thread, a waiter that
//   read or drained the queue itself) claims, under csThread, the waiters
//   whose answers are in: it marks them claimed and takes them off the list.
//   It sets their words only after letting csThread go, so that each wakes
//   for its own answer alone and finds the lock free. A thread that
//   dispatched answers inside a call that keeps csThread (the queue drained
//   at the start of ksGetReply or in a service pass) sets them at once.
// - A waiter whose wait ends takes csThread back; unclaimed, it takes itself
//   off the list; claimed, it waits for its word before it leaves, so a word
//   is never set after its waiter has gone.
// - Nothing is waited for while csThread is held; the word itself is a
//   single atomic, taken under no lock.
//
// Writes. A request's frame is entered in the request table and queued on
// its connection under csThread; the batch of queued frames that a waiting
// caller or the receive thread writes goes out with csThread released and
// only the connection's writeLock held (the send rule is written at the head
// of the send section, zerrin/TCPIPSocketSend.cpp). Order: csAPI before
// csThread; under csThread a connection's ioLock, with its writeLock inside
// (only a close takes both), and the received queue's csInputBuf; csLogger
// innermost. A thread holding ioLock or writeLock without csThread lets it go
// before it takes csThread again.
//
// Waiting. csThread and csAPI are LibraryMutex: on the raw road a thread that
// finds one held watches it for at most 20 us before it sleeps on it, as every
// waiter did before (settings/LibraryMutex.h: when, and why not on the
// connection library's road).
#pragma once

#include <mutex>
#include <thread>

#include "settings/LibraryMutex.h"

// The one library lock: every interface function and callback holds it.
extern LibraryMutex csThread;
// csThread held for a scope, or let go and taken back within it.
using ThreadLock = std::unique_lock<LibraryMutex>;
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
inline void lockSpinning(LibraryMutex& m) {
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

// Takes the mutex of lk, which lk let go of, back with lockSpinning.
inline void relockSpinning(ThreadLock& lk) {
    LibraryMutex* m = lk.release();
    lockSpinning(*m);
    lk = ThreadLock(*m, std::adopt_lock);
}

// As LockReleased, taking csThread back with lockSpinning.
class LockReleasedSpinning {
public:
    LockReleasedSpinning() { csThread.unlock(); }
    ~LockReleasedSpinning() { lockSpinning(csThread); }
    LockReleasedSpinning(const LockReleasedSpinning&) = delete;
    LockReleasedSpinning& operator=(const LockReleasedSpinning&) = delete;
};
