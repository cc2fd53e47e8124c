// The serialisation operations of cfgobj_processor: the type-name
// constructor and the pack and unpack dispatch over the record descriptors.
#include <string.h>

#include <atomic>
#include <initializer_list>

#include "cfg/pack/cfg_aes_crypter.h"

#include "cfg/pack/cfg_record_pack.h"
#include "cfg/pack/cfg_schema_pack.h"
#include "cfg/records/cfg_server_schema.h"
#include "cfg/records/cfgobj_processor.h"
#include "kestova/gformat.h"
#include "kestova/gsafe.h"

using namespace kestova::cfg;

namespace {

enum class Direction { Pack, Unpack };

constexpr int32_t kDescription = 1010; // the server description structure

// The dispatch rows: objects and deltas 1 to 44, the three briefs, the
// identifier and access-control list structures both ways, and the update
// package record on unpack only. The server description (1010) has a pack
// of its own.
const RecordDesc* dispatch_row(__cfgobj_class_t cls, int32_t type, Direction dir) {
    switch (cls) {
    case COCT_OBJECT:
    case COCT_DELTA:
        return type >= 1 && type <= 44 ? find_record(cls, type) : nullptr;
    case COCT_BRIEF:
        return type == 3 || type == 7 || type == 21 ? find_record(cls, type) : nullptr;
    case COCT_STRUCT:
        if (type == 1033 || type == 1035 || (type == 1042 && dir == Direction::Unpack))
            return find_record(cls, type);
        return nullptr;
    default:
        return nullptr;
    }
}

// The first record refused for want of the cipher key says which record and
// why, once per process: in configuration-server mode that is the driver's
// own application object, and nothing else would tell.
void report_missing_key(const RecordDesc& rec, Direction dir) {
    const char* why = cfg_aes_crypter::take_missing_key();
    static std::atomic<bool> reported{false};
    if (why && !reported.exchange(true))
        comlib_printf(0, "[CFGLIB]: a %s record cannot be %s: its password needs the cipher key, and %s\n",
                      rec.name, dir == Direction::Pack ? "packed" : "read", why);
}

} // namespace

cfgobj_processor::cfgobj_processor(const char* name) : cfgobj_processor() {
    for (__cfgobj_class_t cls : {COCT_OBJECT, COCT_DELTA}) {
        for (int32_t type = 1; type <= 44; type++) {
            const RecordDesc* rec = find_record(cls, type);
            if (rec && safe_strcmp(name, rec->name) == 0) {
                object_class = cls;
                object_type = type;
                return;
            }
        }
    }
}

bool cfgobj_processor::pack(cfg_pack_interface& packer) {
    if (object_class == COCT_UNKNOWN || object_type <= 0 || !object_data)
        return false;
    // A pair without a row is not a record anyone can read back: refusing it
    // beats handing out an empty text as if the record had been packed.
    if (object_class == COCT_STRUCT && object_type == kDescription) {
        if (!cfg_type_processor<cfg_server_schema>::pack(packer, nullptr, (uint32_t)object_type,
                                                         static_cast<cfg_server_schema*>(object_data), false))
            return false;
        packer.terminate();
        return true;
    }
    const RecordDesc* rec = dispatch_row(object_class, object_type, Direction::Pack);
    if (!rec)
        return false;
    cfg_aes_crypter::take_missing_key();
    if (!pack_record(packer, nullptr, (uint32_t)object_type, *rec, object_data)) {
        report_missing_key(*rec, Direction::Pack);
        return false;
    }
    packer.terminate();
    return true;
}

bool cfgobj_processor::unpack(cfg_pack_interface& packer) {
    if (object_class == COCT_UNKNOWN || object_type <= 0)
        return false;
    // Unknown pairs read nothing and succeed, so newer peers' records pass.
    if (object_class == COCT_STRUCT && object_type == kDescription) {
        auto* d = static_cast<cfg_server_schema*>(object_data);
        bool ok = cfg_type_processor<cfg_server_schema>::unpack(packer, nullptr, 0, d, false);
        object_data = d;
        return ok;
    }
    const RecordDesc* rec = dispatch_row(object_class, object_type, Direction::Unpack);
    if (!rec)
        return true;
    void* read = nullptr;
    cfg_aes_crypter::take_missing_key();
    if (!unpack_record(packer, nullptr, 0, *rec, read)) {
        report_missing_key(*rec, Direction::Unpack);
        return false;
    }
    void* held = object_data;
    if (!held || !read || (rec->kind == COCT_STRUCT && rec->id == 1035)) {
        // A new record, an absent one, or an access-control list (its size
        // follows its count, so it cannot be filled in place).
        if (held && held != read)
            release_record(*rec, held);
        object_data = read;
        return true;
    }
    // Fill the caller's record in place: what it owned goes with a copy of
    // its block, then the record read moves into it.
    void* old = tmalloc((int)rec->size);
    memcpy(old, held, rec->size);
    release_record(*rec, old);
    memcpy(held, read, rec->size);
    tfree(read);
    return true;
}
