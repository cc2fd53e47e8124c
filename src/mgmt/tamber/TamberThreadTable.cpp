// The thread-monitoring table of hang-up detection: one record per
// registered thread, keyed by its full POSIX thread id, in insertion order
// for the heartbeat cycles.
#include "mgmt/tamber/TamberInternal.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// The records side by side in insertion order, so that a cycle copies them
// in runs of 64 and walks no pointers; and where each thread's record is.
class ThreadTable_T {
public:
    // As many records as the common hash table holds at most.
    static constexpr std::size_t kMaxRecords = 102400;

    ThreadLiveInfo_T* find(uint64_t thread) {
        auto it = where_.find(thread);
        return it == where_.end() ? nullptr : &records_[it->second];
    }
    // False when the table is full or memory runs out; nothing changes then.
    bool append(uint64_t thread, const ThreadLiveInfo_T& r) {
        if (records_.size() >= kMaxRecords)
            return false;
        try {
            records_.reserve(records_.size() + 1);
            threads_.reserve(threads_.size() + 1);
            where_.emplace(thread, records_.size());
        } catch (const std::bad_alloc&) {
            return false;
        }
        records_.push_back(r);
        threads_.push_back(thread);
        return true;
    }
    std::size_t size() const { return records_.size(); }
    ThreadLiveInfo_T* records() { return records_.data(); }
    // Removes the records `gone` picks, keeping the order of the others.
    template <class F> void removeIf(F gone) {
        std::size_t w = 0;
        for (std::size_t r = 0; r < records_.size(); ++r) {
            if (gone(records_[r])) {
                where_.erase(threads_[r]);
                continue;
            }
            if (w != r) {
                records_[w] = records_[r];
                threads_[w] = threads_[r];
                where_[threads_[w]] = w;
            }
            ++w;
        }
        records_.resize(w);
        threads_.resize(w);
    }

private:
    std::vector<ThreadLiveInfo_T> records_;
    std::vector<uint64_t> threads_;
    std::unordered_map<uint64_t, std::size_t> where_;
};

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
    ThreadLiveInfo_T* r = Table().find(thread);
    if (!r)
        return -1;
    return fn(*r);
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
    if (ThreadLiveInfo_T* old = t.find(thread)) {
        if ((old->flags & kUnregistered) || old->threadClass == 0) {
            *old = rec;
            return 0;
        }
        return -1;
    }
    return t.append(thread, rec) ? 0 : -1;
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

int ThreadTableGather(unsigned char* first, std::size_t stride, int maxBatches, int* counts) {
    ThreadTableCS cs;
    ThreadTable_T& t = Table();
    // Each record is copied as it stands, 64 to a batch while there are
    // batches; then every unregistered one counts down (sent this cycle or
    // not) and goes when its count runs out.
    std::size_t n = t.size(), from = 0;
    int made = 0;
    for (; made < maxBatches && from < n; ++made) {
        std::size_t take = n - from < 64 ? n - from : 64;
        memcpy(first + static_cast<std::size_t>(made) * stride, t.records() + from,
               take * sizeof(ThreadLiveInfo_T));
        counts[made] = static_cast<int>(take);
        from += take;
    }
    bool drop = false;
    ThreadLiveInfo_T* r = t.records();
    for (std::size_t k = 0; k < n; ++k) {
        if (!(r[k].flags & kUnregistered))
            continue;
        int left = static_cast<int>((r[k].flags & kCountdownMask) >> kCountdownShift) - 1;
        if (left <= 0) {
            left = 0;
            drop = true;
        }
        r[k].flags = (r[k].flags & ~kCountdownMask) | (static_cast<uint32_t>(left) << kCountdownShift);
    }
    // Any unregistered record still here has a count of 1 or more.
    if (drop)
        t.removeIf([](const ThreadLiveInfo_T& x) {
            return (x.flags & kUnregistered) && !(x.flags & kCountdownMask);
        });
    return made;
}
