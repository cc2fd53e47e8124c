// The thread-monitoring table of hang-up detection: one record per
// registered thread, keyed by its full POSIX thread id, walked in insertion
// order by the heartbeat cycles.
#include "mgmt/tamber/TamberInternal.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "service/base/GHashT.h"

namespace {

using ThreadTable_T = CGHash<uint64_t, ThreadLiveInfo_T, 10, 5>;

constexpr uint32_t kActive = 1;
constexpr uint32_t kUnregistered = 2;
constexpr uint32_t kCountdownMask = 0xF0;
constexpr int kCountdownShift = 4;
constexpr uint32_t kCyclesAfterUnregister = 3;

// Not recursive: none of the functions below calls another while holding it.
constinit std::mutex s_ThreadTableMutex;
// Made on first use, freed at unload.
constinit ThreadTable_T* s_threadTable = nullptr;

ThreadTable_T& Table() {
    if (!s_threadTable)
        s_threadTable = new ThreadTable_T();
    return *s_threadTable;
}

struct ThreadTableCS {
    ThreadTableCS() { s_ThreadTableMutex.lock(); }
    ~ThreadTableCS() { s_ThreadTableMutex.unlock(); }
    ThreadTableCS(const ThreadTableCS&) = delete;
    ThreadTableCS& operator=(const ThreadTableCS&) = delete;
};

// Runs fn on the record of `thread` under the lock: 0, or -1 without one.
template <class F> int WithRecord(uint64_t thread, F fn) {
    ThreadTableCS cs;
    auto* n = Table().find_node(thread);
    if (!n)
        return -1;
    return fn(n->Value);
}

} // namespace

uint64_t getOSThreadID() {
    return static_cast<uint64_t>(pthread_self());
}

void ThreadTableInit() {
    ThreadTableCS cs;
    Table();
}

void ThreadTableCleanup() {}

void ThreadTableLock() {
    s_ThreadTableMutex.lock();
}

void ThreadTableUnLock() {
    s_ThreadTableMutex.unlock();
}

void ThreadTableDestroy() {
    ThreadTableCS cs;
    delete s_threadTable;
    s_threadTable = nullptr;
}

int TamberLayer_ThreadMonitoring_Register(const ThreadRegistrationParams_T* par) {
    if (!par || !par->id || par->thread_class == 0)
        return -1;
    return TamberLayer_ThreadMonitoring_Register_Int(par);
}

int TamberLayer_ThreadMonitoring_Register_Int(const ThreadRegistrationParams_T* par) {
    if (!par)
        return -1;
    uint64_t thread = getOSThreadID();
    ThreadLiveInfo_T rec;
    memset(&rec, 0, sizeof rec);
    // The wire carries the low 32 bits of the thread id.
    rec.osID = static_cast<uint32_t>(thread);
    rec.threadClass = par->thread_class;
    rec.heartbeatCounter = static_cast<uint32_t>(time(nullptr));
    rec.flags = kActive;
    // NUL-padded; an id of 64 bytes or more fills the field without a terminator.
    if (par->id)
        memcpy(rec.logicID, par->id, strnlen(par->id, sizeof rec.logicID));
    ThreadTableCS cs;
    ThreadTable_T& t = Table();
    if (auto* n = t.find_node(thread)) {
        if ((n->Value.flags & kUnregistered) || n->Value.threadClass == 0) {
            n->Value = rec;
            return 0;
        }
        return -1;
    }
    return t.push_back(thread, rec) ? 0 : -1;
}

int TamberLayer_ThreadMonitoring_Reconfig(uint32_t thread_class) {
    if (thread_class == 0)
        return -1;
    return WithRecord(getOSThreadID(), [&](ThreadLiveInfo_T& r) {
        r.threadClass = thread_class;
        return 0;
    });
}

int ThreadTableUnRegisterThread(uint64_t thread) {
    return WithRecord(thread, [](ThreadLiveInfo_T& r) {
        r.flags = (r.flags & ~(kActive | kCountdownMask)) | kUnregistered |
                  (kCyclesAfterUnregister << kCountdownShift);
        return 0;
    });
}

int TamberLayer_ThreadMonitoring_UnRegister(void) {
    return ThreadTableUnRegisterThread(getOSThreadID());
}

int TamberLayer_ThreadMonitoring_Suspend(void) {
    return WithRecord(getOSThreadID(), [](ThreadLiveInfo_T& r) {
        r.flags &= ~kActive;
        return 0;
    });
}

int TamberLayer_ThreadMonitoring_Resume(void) {
    return WithRecord(getOSThreadID(), [](ThreadLiveInfo_T& r) {
        r.flags |= kActive;
        return 0;
    });
}

int TamberLayer_ThreadMonitoring_Alive(void) {
    return WithRecord(getOSThreadID(), [](ThreadLiveInfo_T& r) {
        ++r.heartbeatCounter;
        return 0;
    });
}

int ThreadTableGather(ThreadBatch* batches, int maxBatches) {
    ThreadTableCS cs;
    ThreadTable_T& t = Table();
    int made = 0;
    ThreadBatch* cur = &batches[0];
    cur->count = 0;
    // One pass: each record is copied as it stands while there is room, then
    // an unregistered one counts down (sent this cycle or not) and goes when
    // its count runs out.
    for (auto* n = t.get_first_node(); n;) {
        auto* next = t.get_next_node(n);
        ThreadLiveInfo_T& r = n->Value;
        if (made < maxBatches) {
            cur->records[cur->count++] = r;
            if (cur->count == 64) {
                ++made;
                if (made < maxBatches) {
                    cur = &batches[made];
                    cur->count = 0;
                }
            }
        }
        if (r.flags & kUnregistered) {
            int left = static_cast<int>((r.flags & kCountdownMask) >> kCountdownShift) - 1;
            if (left <= 0)
                t.erase(n);
            else
                r.flags = (r.flags & ~kCountdownMask) | (static_cast<uint32_t>(left) << kCountdownShift);
        }
        n = next;
    }
    if (made < maxBatches && cur->count > 0)
        ++made;
    return made;
}
