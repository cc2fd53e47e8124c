// The timer queue of a library instance: a binary min-heap of timer records
// keyed by due time, a slot table that turns 32-bit handles into records, and
// the background timers that run when the main loop is idle.
#pragma once

#include <stdint.h>

#include <atomic>

#include "conn/ConnClock.h"
#include "conn/ConnThread.h"
#include "kestova/conn.h"

// One timer. The handle (`id`) is the slot in bits 0-19 and a generation in
// bits 20-29; every re-initialisation advances the generation, so a handle
// kept after its timer ended no longer matches.
struct ConnTimerInfo {
    ConnTimerInfo* next = nullptr;
    long long executionTime = 0;
    uint32_t id = 0;
    int index = 0; // heap position (1 based), 0 while not queued
    int flags = 0;
    int timeout = 0;
    char* name = nullptr; // '$' names are library constants kept by reference
    CONN_EVENT_PROC proc = nullptr;
    void* arg1 = nullptr;
    uint32_t arg2 = 0;
    // A periodic timer whose callback runs: off the heap until the callback
    // returns, so no other pass can fire it again meanwhile. A deletion while
    // it runs only marks it; the record is freed when the callback is done.
    bool firing = false;
    bool cancelled = false;

    void Init(uint32_t newId);
    void InitEx(uint32_t newId, const CONN_CREATE* info, CONN_EVENT_PROC cb);
    void Set(const CONN_CREATE* info, CONN_EVENT_PROC cb, int ms);
    void GetInfo(CONN_EVENT& event, CONN_EVENT_PROC& cb) const;
    void ReSet();
    uint32_t getId() const { return id; }
    int getIndex() const { return index; }
    void setIndex(int i) { index = i; }
    bool isValid(uint32_t handle) const { return handle == id && index > 0; }
    long long getPriority() const { return executionTime; }
    void setPriority(long long key) { executionTime = key; }
};

// First-in first-out list linked through `next`.
struct ConnTimerInfoList {
    ConnTimerInfo* head = nullptr;
    ConnTimerInfo* tail = nullptr;
    void Append(ConnTimerInfo* t);
    ConnTimerInfo* Get();
    bool Empty() const { return head == nullptr; }
};

// Binary min-heap on T::getPriority(), used from position 1.
template <typename T, typename K> class ConnPriorityQueue {
public:
    ConnPriorityQueue();
    ~ConnPriorityQueue();
    ConnPriorityQueue(const ConnPriorityQueue&) = delete;
    ConnPriorityQueue& operator=(const ConnPriorityQueue&) = delete;

    bool add(T* item);
    T* get();
    T* getMin() const { return size > 0 ? queue[1] : nullptr; }
    void reschedule(int position, K key);
    void rescheduleMin(K key) { reschedule(1, key); }
    void fixUp(int position);
    void fixDown(int position);
    void swap(int a, int b);
    int Size() const { return size; }
    int Capacity() const { return qsize; }

protected:
    T** queue;
    int size = 0;
    int qsize;
};

class ConnTimerQueue : public ConnPriorityQueue<ConnTimerInfo, long long> {
public:
    ConnTimerQueue();
    virtual ~ConnTimerQueue();
    ConnTimerQueue(const ConnTimerQueue&) = delete;
    ConnTimerQueue& operator=(const ConnTimerQueue&) = delete;

    int Create(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout, CONN_HTIMER** result);
    int Remove(CONN_HTIMER* handle);
    int Process(int& processed, int& next);
    // 1 when nothing is queued (timeout untouched), else 0 with the milliseconds to the earliest.
    int GetTimeout(int& timeout);

    ConnTimerInfo* Get();
    ConnTimerInfo* Peek() const { return getMin(); }
    void Free(ConnTimerInfo* t);
    ConnTimerInfo* GrowUp();
    // Any thread may ask the queue to stop firing (a shutdown), whatever the
    // threading model: the flag is an atomic.
    void ShutDown() { timeToLeave.store(true); }
    virtual bool IsTimeToLeave() { return timeToLeave.load(); }

    // What the instance calls: flag 4 makes a background timer, any other a
    // queued one; DeleteTimer clears *handle whatever the result.
    int CreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout, CONN_HTIMER** result);
    int DeleteTimer(CONN_HTIMER** handle);

    // Background timers fire once each, in creation order, when the main loop
    // is idle. All share one handle (slot 0, generation 1) that no deletion
    // accepts: a background timer cannot be deleted.
    int CreateBackground(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_HTIMER** result);
    // Runs background timers while the monotonic clock has not passed the
    // start plus budget_ms (so at least one); 1025 when leaving.
    int ProcessBackgroundTimers(int budget_ms);
    int BackgroundCount() const { return nBackgroundTimers; }

    int Slots() const { return nTimers; }

    // The lock the owner holds around Process and ProcessBackgroundTimers. It
    // is released while a callback runs: callbacks take connection locks, and
    // a thread holding a connection lock may make or delete a timer, so the
    // timer lock always comes after a connection lock, never before it. That
    // the callbacks of one instance never run at once is the owner's second
    // lock, which it only ever tries (ConnLib::ProcessTimers).
    void SetCallbackLock(ConnThreadModel* model, ConnCriticalSection* lock) {
        cbModel = model;
        cbLock = lock;
    }

private:
    bool ShouldTrace(const ConnTimerInfo& t) const;
    void RunCallback(CONN_EVENT_PROC cb, CONN_EVENT& event);

    ConnThreadModel* cbModel = nullptr;
    ConnCriticalSection* cbLock = nullptr;

private:
    ConnTimerInfo** timers = nullptr;
    int nTimers = 0;
    ConnTimerInfoList freeTimers;
    std::atomic<bool> timeToLeave{false};

    ConnTimerInfoList bgTimersList;
    ConnTimerInfoList bgTimersPool;
    int nBackgroundTimers = 0;
};

constexpr uint32_t CONN_TIMER_SLOT_MASK = 0xFFFFF;
constexpr uint32_t CONN_TIMER_GEN_SHIFT = 20;
constexpr uint32_t CONN_TIMER_GEN_MASK = 0x3FF;
// The handle of every background timer: slot 0, generation 1.
constexpr uint32_t CONN_TIMER_BACKGROUND_HANDLE = 1u << CONN_TIMER_GEN_SHIFT;
constexpr int CONN_TIMER_MAX_SLOTS = 1048576;

inline uint32_t ConnTimerHandleValue(const CONN_HTIMER* h) {
    return (uint32_t)(uintptr_t)h;
}
inline CONN_HTIMER* ConnTimerHandle(uint32_t v) {
    return (CONN_HTIMER*)(uintptr_t)v;
}
