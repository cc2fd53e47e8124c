// Copy, move and release of CfgEvent records by the payload each event type
// owns, and the release of any record the replies unpack.
#ifndef KESTOVA_CFG_CLIENT_CFG_EVENT_PROCESSOR_H
#define KESTOVA_CFG_CLIENT_CFG_EVENT_PROCESSOR_H

#include <stdint.h>

#include "cfg/records/cfg_desc.h"
#include "kestova/cfgclient.h"

class cfg_event_processor {
public:
    // Makes `destination` an independent copy of `source`; its old contents
    // are overwritten, not released.
    static void copy(CfgEvent& source, CfgEvent& destination);
    // Hands every field over; `source` becomes all zero, type 13.
    static void move(CfgEvent& source, CfgEvent& destination);
    // Releases the owned payload and clears each released pointer; the
    // scalars stay.
    static void free(CfgEvent& event);
};

// A record of class and type as the replies unpack them (object, delta,
// brief, CfgID 1033, CfgACL 1035, server description 1010, update package
// 1042): released, or copied. NULL is ignored (copied as NULL).
void cfg_free_record(__cfgobj_class_t cls, int32_t type, void* record);
void* cfg_copy_record(__cfgobj_class_t cls, int32_t type, void* record);

// A one-word record holding the integer.
uint32_t* cfg_new_word(uint32_t value);

#endif
