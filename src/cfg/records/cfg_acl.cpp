// Block operations of access-control lists and the two exported edits.
#include "cfg/records/cfg_acl.h"

#include <cstddef>
#include <cstring>

#include "kestova/cfgobjects.h"
#include "kestova/glist.h"

// Edits an access-control list held as a 16-byte head followed directly by 16-byte entries.
// ConfAddACE and ConfRemoveACE build a fresh block, release the old one and return the new, so a
// caller must replace its pointer with the result. When there is nothing to do they return the
// list they were given. The layout checked here is what lets the code use fixed sizes.
static_assert(sizeof(CfgID) == 12 && sizeof(CfgACE) == 16 && offsetof(CfgACL, ACEs) == 16);

namespace {

// The entries run past the declared one-entry array: address them from the block.
CfgACE* entries(CfgACL& list) {
    return reinterpret_cast<CfgACE*>(reinterpret_cast<char*>(&list) + offsetof(CfgACL, ACEs));
}

} // namespace

uint32_t cfg_acl_processor::size(unsigned int n) {
    // Zero and one entries both take 32 bytes; three take 16 + 48 = 64.
    return n == 0 ? 32u : 16u + 16u * n;
}

_CfgACL* cfg_acl_processor::create(unsigned int n) {
    uint32_t bytes = size(n);
    void* block = SpecialAlloc(bytes);
    std::memset(block, 0, bytes);
    return static_cast<_CfgACL*>(block);
}

void cfg_acl_processor::copy(_CfgACL& source, _CfgACL& destination) {
    // A negative count is taken as zero, so only the head is copied.
    uint32_t n = source.count > 0 ? static_cast<uint32_t>(source.count) : 0;
    std::memmove(&destination, &source, 16u + 16u * n);
}

void cfg_acl_processor::add_ace(_CfgACL& list, _CfgACE& entry) {
    entries(list)[list.count] = entry;
    list.count++;
}

namespace {

bool same_id(const CfgID& a, const CfgID& b) {
    return a.CSID == b.CSID && a.DBID == b.DBID && a.type == b.type;
}

} // namespace

bool cfg_acl_processor::find_ace(_CfgACL& list, _CfgID& id) {
    for (int32_t i = 0; i < list.count; ++i)
        if (same_id(entries(list)[i].ID, id))
            return true;
    return false;
}

void cfg_acl_processor::add_id(_CfgACL& list, _CfgID& id) {
    list.objectID = id;
}

extern "C" {

void* ConfAddACE(void* list, void* entry) {
    if (!list || !entry)
        return list;
    auto* old = static_cast<CfgACL*>(list);
    uint32_t n = old->count > 0 ? static_cast<uint32_t>(old->count) : 0;
    CfgACL* fresh = cfg_acl_processor::create(n + 1);
    // The copy brings the old count along, so add_ace writes at the index after the last old
    // entry, the extra place allocated above.
    cfg_acl_processor::copy(*old, *fresh);
    cfg_acl_processor::add_ace(*fresh, *static_cast<CfgACE*>(entry));
    SpecialFree(old);
    return fresh;
}

void* ConfRemoveACE(void* list, void* id) {
    if (!list || !id)
        return list;
    auto* old = static_cast<CfgACL*>(list);
    auto& want = *static_cast<CfgID*>(id);
    if (!cfg_acl_processor::find_ace(*old, want))
        return list;
    // At least one entry matches, so count - 1 places are enough. Every match is dropped: with
    // three entries of which two match, there is room for two and one is kept.
    CfgACL* fresh = cfg_acl_processor::create(static_cast<uint32_t>(old->count - 1));
    // Only the identifier is carried over; the count starts at zero and add_ace raises it for each
    // entry kept.
    cfg_acl_processor::add_id(*fresh, old->objectID);
    for (int32_t i = 0; i < old->count; ++i)
        if (!same_id(entries(*old)[i].ID, want))
            cfg_acl_processor::add_ace(*fresh, entries(*old)[i]);
    SpecialFree(old);
    return fresh;
}

} // extern "C"
