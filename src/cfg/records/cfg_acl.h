// Access-control lists: the one record of variable length, a head and its
// entries in one block. Every edit builds a new block.
#pragma once

#include <cstdint>

#include "kestova/cfgrecords.h"

struct cfg_acl_processor {
    // Bytes of a block for n entries: 16 + 16n, and room for one entry at 0.
    static uint32_t size(unsigned int n);
    // A zero-filled block for n entries (count 0).
    static _CfgACL* create(unsigned int n);
    // The head and the entries of `source` over `destination`, which has room.
    static void copy(_CfgACL& source, _CfgACL& destination);
    // Appends an entry at index count; the caller guarantees the room.
    static void add_ace(_CfgACL& list, _CfgACE& entry);
    static bool find_ace(_CfgACL& list, _CfgID& id);
    // The three words of `id` into the list's objectID.
    static void add_id(_CfgACL& list, _CfgID& id);
};
