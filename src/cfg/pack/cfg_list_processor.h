// Lists of elements to one list item and back. The element's processor
// comes from a small table of operations, so numbers, strings and every
// structure type share one reader and one writer; the records' list
// processors (cfg_list_processor<E>) reach them through the element form.
#ifndef KESTOVA_CFG_PACK_CFG_LIST_PROCESSOR_H
#define KESTOVA_CFG_PACK_CFG_LIST_PROCESSOR_H

#include "cfg/pack/cfg_type_processor.h"

struct cfg_element_ops {
    // Writes one element (no name, id 0).
    bool (*pack)(const void* ctx, cfg_pack_interface& packer, void* element);
    // Reads one element into a new one; on failure `element` is NULL and
    // nothing read is left behind.
    bool (*unpack)(const void* ctx, cfg_pack_interface& packer, void*& element);
    // Releases one element with everything it owns.
    void (*release)(const void* ctx, void* element);
    const void* ctx;
};

bool cfg_list_pack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST* list,
                   const cfg_element_ops& ops);
// The elements read are appended to the target list (a new one when it is
// NULL); an absent list leaves NULL, releasing what the target held. After a
// failure the target is as it was.
bool cfg_list_unpack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST*& list,
                     const cfg_element_ops& ops);
void cfg_list_release(LIST* list, const cfg_element_ops& ops);

// Element operations of the three primitive element forms.
extern const cfg_element_ops cfg_ulong_element;
extern const cfg_element_ops cfg_int_element;
extern const cfg_element_ops cfg_string_element;

// The element operations of a list of elements of one form.
cfg_element_ops cfg_elements_of(const kestova::cfg::ElemType& et);

#endif
