// IGUnknown, the reference-counted interface of handle-table objects, and the
// process-wide handle table that turns them into generation-checked GHANDLEs.
#ifndef KESTOVA_SERVICE_BASE_G_UNKNWN_H
#define KESTOVA_SERVICE_BASE_G_UNKNWN_H

#include <stdint.h>

#include "kestova/gservice.h"
#include "service/base/linklistex.h"

typedef const G_UUID& GS_REFIID;
typedef int GS_RESULT;
typedef int32_t GS_REFCOUNT;

class IGUnknown {
public:
    virtual GS_RESULT QueryInterface(GS_REFIID riid, void** object) = 0;
    virtual GS_REFCOUNT AddRef() = 0;
    virtual GS_REFCOUNT Release() = 0;
};

// Slot index in bits 0-15, the slot's generation in bits 16-31; -1 is none.
// A valid handle may be negative (generation 0x8000 or more): test for -1.
typedef int32_t GHANDLE;

struct hDescriptor : LINKITEM {
    int16_t signature = -1; // generation of the owning handle, -1 when free
    int16_t count = 0;      // last generation handed out
    IGUnknown* obj = nullptr;
};

GHANDLE AllocHandle(IGUnknown* object);
int GetObjectFromHandle(GHANDLE handle, IGUnknown** object, GS_REFIID riid);
GS_REFCOUNT ReleaseHandleObject(GHANDLE handle, IGUnknown* object);
int FreeHandle(GHANDLE handle);
int InitHandleTable(int count);

#endif
