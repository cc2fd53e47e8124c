// The library's two process-wide locks (defined with the other globals).
// Order: csThread before csLogger; csLogger is always the innermost lock.
#pragma once

#include <mutex>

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
