// The handle table: 1,024 slots (or a larger table set up before first use),
// a free list under one table lock, and 32 striped recursive slot locks.
#include <cxxabi.h>
#include <new>

#include "service/base/g_unknwn.h"

namespace {

// Hands out integer handles for reference-counted objects and maps them back. A handle packs the
// slot index in its low 16 bits and a generation in its high 16; each allocation moves the slot's
// generation on, so a stale handle stops matching. Free slots wait on a list under the table lock,
// while a slot's contents change under the stripe lock its index selects. AllocHandle and
// FreeHandle let go of one lock before taking the other.
constexpr int kStaticSlots = 1024;
constexpr int kStripes = 32;

// Constant-initialised, so the table needs no constructor at load time.
hDescriptor _hTable[kStaticSlots];
hDescriptor* hTable = _hTable;
int GHANDLE_COUNT = kStaticSlots;
int init_handle = 0;
_LINKLIST hdList = {nullptr, nullptr};
TGRecursiveMutex table_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

#define GS_RMI PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
TGRecursiveMutex handle_mutexes[kStripes] = {GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI,
                                             GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI,
                                             GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI,
                                             GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI, GS_RMI};
#undef GS_RMI

class Guard {
public:
    explicit Guard(TGRecursiveMutex* m) : m_(m) { g_recursive_mutex_lock(m_); }
    ~Guard() { g_recursive_mutex_unlock(m_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    TGRecursiveMutex* m_;
};

inline TGRecursiveMutex* stripe(GHANDLE h) {
    // The low five bits of a handle are those of its index, so a bare index and the full handle
    // pick the same mutex: 0x27 and 0x00050027 both give stripe 7.
    return &handle_mutexes[(uint32_t)h & (kStripes - 1)];
}

// Valid: index in range, generation not 0xFFFF and equal to the slot's.
hDescriptor* GetHandleDescriptor(GHANDLE h) {
    uint32_t index = (uint32_t)h & 0xFFFF, gen = ((uint32_t)h >> 16) & 0xFFFF;
    if ((int)index >= GHANDLE_COUNT || gen == 0xFFFF)
        return nullptr;
    hDescriptor* d = &hTable[index];
    if ((uint16_t)d->signature != gen)
        return nullptr;
    return d;
}

} // namespace

int InitHandleTable(int count) {
    Guard g(&table_mutex);
    if (init_handle)
        return GHANDLE_COUNT;
    init_handle = 1;
    // The upper bound keeps each index within the handle's 16 bits. With another count, or after a
    // failed allocation, the static table serves.
    if (count > kStaticSlots && count <= 65534) {
        auto* table = new (std::nothrow) hDescriptor[count];
        if (table) {
            hTable = table;
            GHANDLE_COUNT = count;
        }
    }
    hdList.head = nullptr;
    hdList.tail = &hdList;
    for (int i = 0; i < GHANDLE_COUNT; i++)
        _AppendListItem(&hdList, &hTable[i]);
    return GHANDLE_COUNT;
}

GHANDLE AllocHandle(IGUnknown* object) {
    if (!object)
        return -1;
    hDescriptor* d;
    {
        Guard g(&table_mutex);
        if (!init_handle)
            InitHandleTable(kStaticSlots);
        d = static_cast<hDescriptor*>(_GetListItem(&hdList));
        if (!d)
            return -1;
    }
    GHANDLE index = (GHANDLE)(d - hTable);
    Guard g(stripe(index));
    d->obj = object;
    // Generations wrap from 0xFFFE to 0, skipping 0xFFFF, the mark of a freed slot; so no handle
    // equals the error value -1. A count of 4 and index 7 give 0x00050007.
    uint16_t gen = (uint16_t)((uint16_t)d->count + 1);
    if (gen == 0xFFFF)
        gen = 0;
    d->count = (int16_t)gen;
    d->signature = (int16_t)gen;
    object->AddRef();
    return (GHANDLE)(((uint32_t)gen << 16) | (uint32_t)index);
}

int GetObjectFromHandle(GHANDLE handle, IGUnknown** object, GS_REFIID riid) {
    Guard g(stripe(handle));
    hDescriptor* d = GetHandleDescriptor(handle);
    if (!d || !d->obj)
        return -1;
    try {
        return d->obj->QueryInterface(riid, reinterpret_cast<void**>(object)) == 0 ? 0 : -1;
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds as this exception and must go on; swallowing it would abort
        // the process.
        throw;
    } catch (...) {
        return -1;
    }
}

GS_REFCOUNT ReleaseHandleObject(GHANDLE handle, IGUnknown* object) {
    if (!object)
        return 0;
    // The handle only picks the lock and is not looked up, so the object can be released even
    // after its handle was freed.
    Guard g(stripe(handle));
    try {
        return object->Release();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return 0;
    }
}

int FreeHandle(GHANDLE handle) {
    hDescriptor* d;
    {
        Guard g(stripe(handle));
        d = GetHandleDescriptor(handle);
        if (!d)
            return -1;
        // Invalidated before Release runs: the recursive lock lets the object's teardown call back
        // in with this handle, which then finds no descriptor.
        d->signature = -1;
        IGUnknown* obj = d->obj;
        d->obj = nullptr;
        try {
            if (obj)
                obj->Release();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }
    Guard g(&table_mutex);
    _AppendListItem(&hdList, d);
    return 0;
}
