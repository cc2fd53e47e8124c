// The exported delta functions of the configuration-server client.
#include "cfg/delta/cfg_delta_engine.h"
#include "kestova/cfgdelta.h"

using namespace kestova::cfg;

namespace {

// 1 to 44; negative values wrap to large ones.
const RecordDesc* delta_of(int type) {
    // Type 0 turns into 4294967295 and is refused, while 44 turns into 43 and passes.
    if (static_cast<unsigned>(type) - 1u >= 44u)
        return nullptr;
    return find_record(COCT_DELTA, type);
}

int diff(int type, void* o1, void* o2, void** out, bool test) {
    if (!delta_of(type) || !out)
        return 0;
    // Starting from the caller's pointer keeps *out unchanged when diff_object returns early, as
    // it does with 1 when either object is null.
    void* d = *out;
    int r = delta::diff_object(type, o1, o2, d, test);
    *out = d;
    return r;
}

} // namespace

extern "C" {

int ConfDiffObject(int object_type, void* object1, void* object2, void** delta_object) {
    return diff(object_type, object1, object2, delta_object, false);
}

int ConfDiffTestObject(int object_type, void* object1, void* object2, void** delta_object) {
    // The test flavour skips a text field named "password" in the record itself.
    return diff(object_type, object1, object2, delta_object, true);
}

int ConfMergeDelta(int object_type, void* dst, void* src) {
    if (const RecordDesc* d = delta_of(object_type))
        delta::merge_delta(*d, dst, src);
    // An unknown type is ignored, with the same 0 as a finished merge.
    return 0;
}

int ConfCompareDelta(int object_type, void* dst, void* src) {
    const RecordDesc* d = delta_of(object_type);
    return d ? delta::compare_delta(*d, dst, src) : 0;
}

} // extern "C"
