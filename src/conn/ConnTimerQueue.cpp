// The timer queue: heap of timer records, slot table of handles, firing
// passes, and the background timers of an instance.
#include "conn/ConnTimerQueue.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>

#include "conn/ConnSettings.h"
#include "kestova/kvlist.h"

namespace {

// Keeps timers in a table of slots and fires the due ones in order of due time. Create takes a
// record from the free list, stamps it with a new handle and puts it on the heap; Process takes
// due records off, runs their callbacks and either puts them back or returns them to the free
// list. The slot table owns these records, while heap and free list only point to them. Background
// timers live on two lists of their own, outside table and heap. The owner holds the lock, which
// is released around callbacks.
constexpr int kInitialSlots = 32;
constexpr int kInitialHeap = 128;
// The limit is tested between passes with a greater-than, so it takes 1000 callbacks to end a call
// of Process.
constexpr int kPassBound = 999;

char* duptimername(const char* name) {
    if (!name)
        return nullptr;
    if (name[0] == '$')
        return const_cast<char*>(name); // a library constant, kept by reference
    return tstrdup(name);
}

void freetimername(char* name) {
    if (name && name[0] != '$')
        tfree(name);
}

const char* stamp(ctime64_t ms, char* buf, size_t size) {
    return conn_trace_time(ms, buf, size);
}

} // namespace

// ---- ConnTimerInfo -------------------------------------------------------------------

void ConnTimerInfo::Init(uint32_t newId) {
    // Keeps the slot and advances the generation, which wraps from 1023 to 0. Slot 5 starts as
    // 0x00100005, becomes 0x00200005 when Create sets it and 0x00300005 when it is freed.
    uint32_t gen = ((id >> CONN_TIMER_GEN_SHIFT) + 1) & CONN_TIMER_GEN_MASK;
    id = (newId & CONN_TIMER_SLOT_MASK) | (gen << CONN_TIMER_GEN_SHIFT);
    next = nullptr;
    executionTime = 0;
    index = 0;
    flags = 0;
    timeout = 0;
    // Only drops the pointer: a name must be released before Init, as Free does.
    name = nullptr;
    proc = nullptr;
    arg1 = nullptr;
    arg2 = 0;
    firing = false;
    cancelled = false;
}

// For background timers: neither a due time nor the name is taken over, so there is no name to
// free later.
void ConnTimerInfo::InitEx(uint32_t newId, const CONN_CREATE* info, CONN_EVENT_PROC cb) {
    Init(newId);
    proc = cb;
    if (info) {
        arg1 = info->cookie;
        arg2 = (uint32_t)info->arg;
        flags = info->flags;
    }
}

void ConnTimerInfo::Set(const CONN_CREATE* info, CONN_EVENT_PROC cb, int ms) {
    Init(id);
    timeout = ms;
    executionTime = getExecutionTime(ms);
    proc = cb;
    if (info) {
        arg1 = info->cookie;
        arg2 = (uint32_t)info->arg;
        flags = info->flags;
        name = duptimername(info->name);
    }
}

// Copies all the callback needs, so the record can be freed or reused before the callback runs.
void ConnTimerInfo::GetInfo(CONN_EVENT& event, CONN_EVENT_PROC& cb) const {
    memset(&event, 0, sizeof event);
    event.event = CONN_EVENT_TIMER;
    event.handle = CONN_NO_HANDLE;
    event.id = (int)id;
    event.cookie = arg1;
    event.arg = arg2;
    cb = proc;
}

// Fixed rate counts from the previous due time, the other mode from now. A 100 ms timer due at
// 1000 and fired at 1030 is next due at 1100 or at 1130. Fixed rate wins if both flags are set.
void ConnTimerInfo::ReSet() {
    if (flags & CONN_TIMER_FIXED_RATE)
        addExecutionTime(executionTime, timeout);
    else if (flags & CONN_TIMER_FROM_FIRING)
        executionTime = getExecutionTime(timeout);
}

// ---- ConnTimerInfoList ------------------------------------------------------------------

void ConnTimerInfoList::Append(ConnTimerInfo* t) {
    t->next = nullptr;
    if (tail)
        tail->next = t;
    else
        head = t;
    tail = t;
}

ConnTimerInfo* ConnTimerInfoList::Get() {
    ConnTimerInfo* t = head;
    if (t) {
        head = t->next;
        if (!head)
            tail = nullptr;
        t->next = nullptr;
    }
    return t;
}

// ---- ConnPriorityQueue ---------------------------------------------------------------------

template <typename T, typename K> ConnPriorityQueue<T, K>::ConnPriorityQueue() : qsize(kInitialHeap) {
    queue = static_cast<T**>(calloc((size_t)qsize, sizeof(T*)));
    // With no array the capacity is 0, and the first add tries the allocation again.
    if (!queue)
        qsize = 0;
}

template <typename T, typename K> ConnPriorityQueue<T, K>::~ConnPriorityQueue() {
    free(queue);
}

template <typename T, typename K> bool ConnPriorityQueue<T, K>::add(T* item) {
    // Position 0 stays unused, so a capacity of 128 holds 127 items before it doubles. If growing
    // fails, the heap and the item are left unchanged.
    if (size + 1 >= qsize) {
        int n = qsize ? qsize * 2 : kInitialHeap;
        T** grown = static_cast<T**>(calloc((size_t)n, sizeof(T*)));
        if (!grown)
            return false;
        if (queue)
            memcpy(grown, queue, sizeof(T*) * (size_t)(size + 1));
        free(queue);
        queue = grown;
        qsize = n;
    }
    queue[++size] = item;
    item->setIndex(size);
    fixUp(size);
    return true;
}

template <typename T, typename K> T* ConnPriorityQueue<T, K>::get() {
    if (size == 0)
        return nullptr;
    T* min = queue[1];
    queue[1] = queue[size];
    queue[1]->setIndex(1);
    queue[size--] = nullptr;
    if (size > 0)
        fixDown(1);
    // Must come last: with a single item, min is also the one that was just given index 1, and an
    // index of 0 is what marks it as not queued.
    min->setIndex(0);
    return min;
}

template <typename T, typename K> void ConnPriorityQueue<T, K>::reschedule(int position, K key) {
    if (position < 1 || position > size)
        return;
    T* item = queue[position];
    item->setPriority(key);
    // The new key may be smaller or larger, so both directions are tried; at most one of them
    // moves the item. fixDown starts from the index that fixUp left.
    fixUp(position);
    fixDown(item->getIndex());
}

template <typename T, typename K> void ConnPriorityQueue<T, K>::swap(int a, int b) {
    T* t = queue[a];
    queue[a] = queue[b];
    queue[b] = t;
    queue[a]->setIndex(a);
    queue[b]->setIndex(b);
}

template <typename T, typename K> void ConnPriorityQueue<T, K>::fixUp(int position) {
    // The parent of position 5 is 2. Equal keys do not swap, so a new item stays below an equal
    // parent.
    while (position > 1 && queue[position / 2]->getPriority() > queue[position]->getPriority()) {
        swap(position, position / 2);
        position /= 2;
    }
}

template <typename T, typename K> void ConnPriorityQueue<T, K>::fixDown(int position) {
    for (;;) {
        int child = position * 2;
        if (child > size)
            return;
        // The left child on equal keys.
        if (child + 1 <= size && queue[child + 1]->getPriority() < queue[child]->getPriority())
            child++;
        if (!(queue[child]->getPriority() < queue[position]->getPriority()))
            return;
        swap(position, child);
        position = child;
    }
}

// The member templates are defined in this file, so a heap of another type needs its own
// instantiation here to link.
template class ConnPriorityQueue<ConnTimerInfo, long long>;

// ---- ConnTimerQueue --------------------------------------------------------------------------

ConnTimerQueue::ConnTimerQueue() {
    GrowUp();
    // Slot 0 is never handed out, so no valid handle has slot 0.
    ConnTimerInfo* zero = freeTimers.Get();
    (void)zero;
}

ConnTimerQueue::~ConnTimerQueue() {
    // The table reaches each slot record, whether free, queued or firing, so heap and free list
    // are not walked. Background records are not in the table and are deleted from their two lists
    // below.
    for (int i = 0; i < nTimers; i++) {
        if (timers[i])
            freetimername(timers[i]->name);
        delete timers[i];
    }
    free(timers);
    for (ConnTimerInfoList* l : {&bgTimersList, &bgTimersPool})
        while (ConnTimerInfo* t = l->Get())
            delete t;
}

// Doubles the table from 32 slots up to 1048576, the number a 20-bit slot can address. Returns
// null when no record is free afterwards.
ConnTimerInfo* ConnTimerQueue::GrowUp() {
    if (nTimers >= CONN_TIMER_MAX_SLOTS)
        return nullptr;
    int n = nTimers ? nTimers * 2 : kInitialSlots;
    auto** grown = static_cast<ConnTimerInfo**>(realloc(timers, sizeof(ConnTimerInfo*) * (size_t)n));
    if (!grown)
        return nullptr;
    // Stored at once, since realloc may have released the old array.
    timers = grown;
    for (int i = nTimers; i < n; i++) {
        ConnTimerInfo* t = new (std::nothrow) ConnTimerInfo();
        timers[i] = t;
        if (!t) {
            // Keep the slots made so far; the rest stay empty.
            for (int j = i + 1; j < n; j++)
                timers[j] = nullptr;
            break;
        }
        t->Init((uint32_t)i);
        freeTimers.Append(t);
    }
    // Counts empty slots too after a failed allocation; users of the table must test an entry for
    // null.
    nTimers = n;
    return freeTimers.head;
}

bool ConnTimerQueue::ShouldTrace(const ConnTimerInfo& t) const {
    // Level 1 traces timers without the quiet flag, higher levels trace the quiet ones too.
    return conn_debug_timers != 0 && (!(t.flags & CONN_TIMER_QUIET) || conn_debug_timers > 1);
}

// The record must already be off the heap. Init advances the generation, so handles still held for
// it stop matching, and appending at the tail makes this slot the last to be reused.
void ConnTimerQueue::Free(ConnTimerInfo* t) {
    freetimername(t->name);
    t->name = nullptr;
    t->Init(t->id);
    freeTimers.Append(t);
}

ConnTimerInfo* ConnTimerQueue::Get() {
    return get();
}

int ConnTimerQueue::Create(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout, CONN_HTIMER** result) {
    CONN_CHECK_NULL(proc, "proc");
    CONN_CHECK_NULL(result, "result");
    CONN_CHECK_VALUE(timeout >= 0, "timeout >= 0");
    // A periodic timer with no period would stay due and could keep the inner loop of Process from
    // ending.
    if (info && (info->flags & (CONN_TIMER_FIXED_RATE | CONN_TIMER_FROM_FIRING)) && timeout == 0) {
        CONN_ERROR("Invalid argument '%s' value\n", "timeout");
        return CONN_ERR_ARG;
    }
    ConnTimerInfo* t = freeTimers.Get();
    if (!t && GrowUp())
        t = freeTimers.Get();
    if (!t)
        return CONN_ERR_NOMEM;
    t->Set(info, proc, timeout);
    if (!add(t)) {
        Free(t);
        return CONN_ERR_NOMEM;
    }
    if (ShouldTrace(*t)) {
        char s1[32], s2[32];
        ctime64_t now = g_ctime64(nullptr);
        conn_printf("._%s_AddTimer(%d,id=%x,%s)->%s\n", stamp(now, s1, sizeof s1), timeout, t->id,
                    t->name ? t->name : "", stamp(now + timeout, s2, sizeof s2));
    }
    *result = ConnTimerHandle(t->getId());
    return 0;
}

int ConnTimerQueue::Remove(CONN_HTIMER* handle) {
    uint32_t h = ConnTimerHandleValue(handle);
    uint32_t slot = h & CONN_TIMER_SLOT_MASK;
    // Also refuses the shared background handle, whose slot is 0.
    if (slot == 0 || slot >= (uint32_t)nTimers || !timers[slot])
        return CONN_ERR_TIMERID;
    ConnTimerInfo* t = timers[slot];
    // Tested before isValid, which fails for a firing timer because its index is 0. A second
    // deletion during the same callback therefore ends in CONN_ERR_TIMERID.
    if (t->firing && t->id == h && !t->cancelled) {
        // Its callback runs (on this thread or another): it does not fire
        // again, and the pass that runs it frees it.
        t->cancelled = true;
        return 0;
    }
    if (!t->isValid(h))
        return CONN_ERR_TIMERID;
    // The smallest key moves the record to the top from any position, so the get that follows
    // removes exactly this one.
    reschedule(t->getIndex(), LLONG_MIN);
    get();
    if (ShouldTrace(*t)) {
        char s1[32];
        conn_printf("._%s_DeleteTimer(%d,%x,%s)\n", stamp(g_ctime64(nullptr), s1, sizeof s1), t->timeout,
                    t->id, t->name ? t->name : "");
    }
    Free(t);
    return 0;
}

int ConnTimerQueue::GetTimeout(int& timeout) {
    ConnTimerInfo* t = Peek();
    if (!t)
        return 1;
    // Due at 5000 and now 4970 gives 30; now 5010 gives 0 rather than a negative wait.
    long long diff = TimerMSec(t->getPriority()) - TimerMSec(getExecutionTime(0));
    timeout = diff < 0 ? 0 : diff > INT_MAX ? INT_MAX : (int)diff;
    return 0;
}

void ConnTimerQueue::RunCallback(CONN_EVENT_PROC cb, CONN_EVENT& event) {
    // The section is recursive and this undoes one level, so the owner must hold it exactly once
    // for other threads to get in. The queue may have changed by the time the lock is taken again.
    if (cbModel && cbLock)
        cbModel->UnLock(*cbLock);
    {
        ProcedureScope inProcedure;
        cb(&event);
    }
    if (cbModel && cbLock)
        cbModel->Lock(*cbLock);
}

int ConnTimerQueue::Process(int& processed, int& next) {
    long long callStart = getExecutionTime(0);
    int total = 0;
    processed = 0;
    for (;;) {
        if (IsTimeToLeave())
            break;
        processed = 0;
        // Fixed for the whole pass: a timer that comes due later waits for the next pass.
        long long passKey = getExecutionTime(0);
        for (;;) {
            ConnTimerInfo* t = Peek();
            if (!t || t->getPriority() > passKey)
                break;
            get();
            CONN_EVENT event;
            CONN_EVENT_PROC cb;
            t->GetInfo(event, cb);
            // Read now because Free gives the record a new id.
            uint32_t id = t->getId();
            char name[32];
            size_t nameLen = t->name ? strnlen(t->name, sizeof name - 1) : 0;
            // A copy of up to 31 characters, because Free releases the name of a one-shot timer
            // before the long-callback warning prints it.
            memcpy(name, t->name ? t->name : "", nameLen);
            name[nameLen] = 0;
            if (ShouldTrace(*t)) {
                char s1[32];
                conn_printf("._%s_timer(%d,%lx,%s,%d)\n", stamp(g_ctime64(nullptr), s1, sizeof s1),
                            t->timeout, (unsigned long)id, name,
                            (int)(TimerMSec(passKey) - TimerMSec(t->getPriority())));
            }
            // A periodic timer gets its next due time before its callback runs
            // but goes back on the heap only after it: another thread's pass
            // never finds it while the callback runs, and a fixed-rate timer
            // that fell behind catches up once per missed period, one firing
            // after the other. A one-shot one is already free.
            bool periodic = t->flags & (CONN_TIMER_FIXED_RATE | CONN_TIMER_FROM_FIRING);
            if (periodic) {
                // Done before the callback, so its running time counts towards the period: with
                // 100 ms and a callback of 30 ms, the timer is due 70 ms after the return.
                t->ReSet();
                t->firing = true;
            } else {
                // The handle is already stale inside the callback: deleting it there gives
                // CONN_ERR_TIMERID, and a new timer may take the slot.
                Free(t);
            }
            int64_t began = conn_timers_extended_processing ? conn_clock64() : 0;
            RunCallback(cb, event);
            if (periodic) {
                t->firing = false;
                // A timer deleted during its callback ends here, as does one the heap has no
                // memory for.
                if (t->cancelled || !add(t))
                    Free(t);
            }
            processed++;
            total++;
            if (conn_timers_extended_processing) {
                int64_t now = conn_clock64();
                char s1[32];
                if (now - began > conn_timers_warning_timeout)
                    conn_printf("._%s_timer(id=%lx,name='%s') WARNING: long timer procedure %d ms\n",
                                stamp(g_ctime64(nullptr), s1, sizeof s1), (unsigned long)id, name,
                                (int)(now - began));
                // Measured from the start of the call, so it adds up all callbacks and passes so
                // far.
                int64_t elapsed = now - TimerMSec(callStart);
                if (elapsed > conn_timers_maximum_timeout) {
                    conn_printf(
                        "._%s_timers WARNING: timers processing exceeded maximum timeout %d ms and took %d "
                        "ms\n",
                        stamp(g_ctime64(nullptr), s1, sizeof s1), conn_timers_maximum_timeout.load(), (int)elapsed);
                    // Timers still due stay on the heap, and next becomes 0 for them.
                    if (conn_timers_break_loop)
                        return GetTimeout(next);
                }
            }
        }
        // Another pass picks up timers that callbacks made for now; the bound
        // over the whole call keeps a callback that always makes one from
        // holding the loop forever.
        if (processed == 0 || processed > kPassBound || total > kPassBound)
            break;
    }
    return GetTimeout(next);
}

// ---- What the instance calls -------------------------------------------------------------------

int ConnTimerQueue::CreateTimer(const CONN_CREATE* info, CONN_EVENT_PROC proc, int timeout,
                                CONN_HTIMER** result) {
    // The timeout is not used for a background timer.
    if (info && (info->flags & CONN_TIMER_BACKGROUND))
        return CreateBackground(info, proc, result);
    return Create(info, proc, timeout, result);
}

int ConnTimerQueue::DeleteTimer(CONN_HTIMER** handle) {
    CONN_CHECK_NULL(handle, "timer");
    int rc = Remove(*handle);
    *handle = nullptr;
    return rc;
}

int ConnTimerQueue::CreateBackground(const CONN_CREATE* info, CONN_EVENT_PROC proc, CONN_HTIMER** result) {
    CONN_CHECK_NULL(proc, "proc");
    CONN_CHECK_NULL(result, "result");
    // Finished records are reused first; the pool grows only when it is empty.
    ConnTimerInfo* t = bgTimersPool.Get();
    if (!t)
        t = new (std::nothrow) ConnTimerInfo();
    if (!t)
        return CONN_ERR_NOMEM;
    t->InitEx(0, info, proc);
    t->id = CONN_TIMER_BACKGROUND_HANDLE;
    bgTimersList.Append(t);
    nBackgroundTimers++;
    *result = ConnTimerHandle(t->id);
    return 0;
}

int ConnTimerQueue::ProcessBackgroundTimers(int budget_ms) {
    if (IsTimeToLeave())
        return CONN_ERR_ABORTED;
    clock64_t start = g_clock64();
    for (;;) {
        ConnTimerInfo* t = bgTimersList.Get();
        if (!t) {
            nBackgroundTimers = 0;
            break;
        }
        nBackgroundTimers--;
        CONN_EVENT event;
        CONN_EVENT_PROC cb;
        t->GetInfo(event, cb);
        // Back to generation 0, so the next InitEx arrives at generation 1, the shared handle,
        // again.
        t->id = 0;
        // Pooled before the callback, which works from the copy; a background timer made inside it
        // may reuse this record and can still run in this loop.
        bgTimersPool.Append(t);
        RunCallback(cb, event);
        if (IsTimeToLeave())
            return CONN_ERR_ABORTED;
        // Tested after each callback, so a budget of 0 runs exactly one timer if one is waiting.
        // The rest keep their order for the next call.
        if (g_clock64() >= start + budget_ms)
            break;
    }
    return 0;
}
