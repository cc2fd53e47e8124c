// The list reader and writer and the primitive element forms.
#include "cfg/pack/cfg_list_processor.h"

#include "kestova/gsafe.h"

bool cfg_list_pack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST* list,
                   const cfg_element_ops& ops) {
    cfglib_var var(list);
    pack_result_t r = packer.pack_start(name, id, var);
    if (r == PR_FAILURE)
        return false;
    // An ignored opening counts as success, and neither elements nor a closing are written for it.
    if (r == PR_IGNORE)
        return true;
    // A null list and an empty one both skip the loop; the difference between them lies in the
    // pointer given to pack_start.
    if (list && list->nObjectsCount) {
        for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
            if (!ops.pack(ops.ctx, packer, n->pObject))
                return false;
    }
    return packer.pack_end(name, id, var) != PR_FAILURE;
}

void cfg_list_release(LIST* list, const cfg_element_ops& ops) {
    if (!list)
        return;
    for (NODE* n = list->pNodeHead; n; n = n->pNodeNext)
        ops.release(ops.ctx, n->pObject);
    // ListDelete leaves the elements alone, so they have to be released first, while the nodes can
    // still be walked.
    ListDelete(list);
}

bool cfg_list_unpack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST*& list,
                     const cfg_element_ops& ops) {
    cfglib_var var(CPVT_LIST, nullptr);
    pack_result_t r = packer.unpack_start(name, id, var);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    // The closing of an absent list is read before the target is released, so a failure there
    // leaves the target untouched.
    if (var.type == CPVT_UNKNOWN) {
        if (packer.unpack_end(name, id, var) == PR_FAILURE)
            return false;
        cfg_list_release(list, ops);
        list = nullptr;
        return true;
    }
    // Elements are gathered in a list of their own, so any failure below releases just these and
    // the target keeps what it had.
    LIST* read = ListCreate();
    for (;;) {
        // The probe looks at the next item without consuming it, so ops.unpack reads that item
        // from its start. A type still unknown afterwards means that the list has ended.
        cfglib_var probe;
        if (packer.unpack_start(nullptr, 0, probe) == PR_FAILURE) {
            cfg_list_release(read, ops);
            return false;
        }
        if (probe.type == CPVT_UNKNOWN)
            break;
        void* element = nullptr;
        // A null element fails the whole list even when its read reported success, so no null gets
        // into the result.
        if (!ops.unpack(ops.ctx, packer, element) || !element) {
            if (element)
                ops.release(ops.ctx, element);
            cfg_list_release(read, ops);
            return false;
        }
        ListAddTail(read, element);
    }
    if (packer.unpack_end(name, id, var) == PR_FAILURE) {
        cfg_list_release(read, ops);
        return false;
    }
    if (!list) {
        // The new list is handed over even when it is empty, which keeps a present empty list
        // distinct from an absent one.
        list = read;
        return true;
    }
    for (NODE* n = read->pNodeHead; n; n = n->pNodeNext)
        ListAddTail(list, n->pObject);
    // The elements now belong to the target, so only the emptied shell goes; cfg_list_release here
    // would destroy them.
    ListDelete(read);
    return true;
}

namespace {

bool pack_ulong(const void*, cfg_pack_interface& p, void* e) {
    return cfg_type_processor<unsigned long>::pack(p, nullptr, 0, static_cast<uint32_t*>(e), false);
}
bool unpack_ulong(const void*, cfg_pack_interface& p, void*& e) {
    // Starting from null makes the processor provide a new word, which becomes the list's element.
    // After a failure it is freed here, so the caller sees null.
    uint32_t* w = nullptr;
    bool ok = cfg_type_processor<unsigned long>::unpack(p, nullptr, 0, w, false);
    if (!ok) {
        tfree(w);
        w = nullptr;
    }
    e = w;
    return ok;
}
bool pack_int(const void*, cfg_pack_interface& p, void* e) {
    return cfg_type_processor<int>::pack(p, nullptr, 0, static_cast<int32_t*>(e), false);
}
bool unpack_int(const void*, cfg_pack_interface& p, void*& e) {
    int32_t* w = nullptr;
    bool ok = cfg_type_processor<int>::unpack(p, nullptr, 0, w, false);
    if (!ok) {
        tfree(w);
        w = nullptr;
    }
    e = w;
    return ok;
}
void release_word(const void*, void* e) {
    tfree(e);
}
bool pack_string(const void*, cfg_pack_interface& p, void* e) {
    return cfg_type_processor<char>::pack(p, nullptr, 0, static_cast<char*>(e), false);
}
bool unpack_string(const void*, cfg_pack_interface& p, void*& e) {
    char* s = nullptr;
    bool ok = cfg_type_processor<char>::unpack(p, nullptr, 0, s, false);
    if (!ok) {
        StringDelete(s);
        s = nullptr;
    }
    e = s;
    return ok;
}
void release_string(const void*, void* e) {
    StringDelete(static_cast<char*>(e));
}

} // namespace

// Both number forms are freed with tfree and can share release_word; strings need StringDelete.
// None of the three uses the context.
const cfg_element_ops cfg_ulong_element = {pack_ulong, unpack_ulong, release_word, nullptr};
const cfg_element_ops cfg_int_element = {pack_int, unpack_int, release_word, nullptr};
const cfg_element_ops cfg_string_element = {pack_string, unpack_string, release_string, nullptr};
