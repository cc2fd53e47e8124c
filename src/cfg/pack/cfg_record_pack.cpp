// The record packing engine over the record descriptors, and the hand-written
// access-control list, the one record whose entries follow it in place.
#include "cfg/pack/cfg_record_pack.h"

#include <string.h>

#include "cfg/records/cfg_engine.h"
#include "kestova/gsafe.h"

namespace kestova::cfg {

namespace {

template <class W> W* word_at(void* record, const FieldDesc& f) {
    return reinterpret_cast<W*>(static_cast<char*>(record) + f.offset);
}

const RecordDesc* referred(const FieldDesc& f) {
    return find_record(f.ref_kind, f.ref_id);
}

bool password(cfg_pack_interface& packer, const FieldDesc& f) {
    return f.attr_id == kPasswordAttr && packer.get_protocol_id() > CFG_PASSWORD_PROTOCOL;
}

// A gate at N admits its field only above N; asked afresh for each field.
bool admitted(cfg_pack_interface& packer, const FieldDesc& f) {
    return f.gate < 0 || packer.get_protocol_id() > (uint32_t)f.gate;
}

bool pack_element(const void* ctx, cfg_pack_interface& p, void* e) {
    return pack_record(p, nullptr, 0, *static_cast<const RecordDesc*>(ctx), e);
}
bool unpack_element(const void* ctx, cfg_pack_interface& p, void*& e) {
    e = nullptr;
    return unpack_record(p, nullptr, 0, *static_cast<const RecordDesc*>(ctx), e);
}
void release_element(const void* ctx, void* e) {
    release_record(*static_cast<const RecordDesc*>(ctx), e);
}

// The element form of a list field; a record list whose element record is
// unknown has none, and list_pack and list_unpack refuse it.
ElemType list_elements(const FieldDesc& f) {
    if (f.kind == FieldKind::ListRecord)
        return {ElemForm::Record, referred(f)};
    return elem_type_of(f);
}

bool pack_field(cfg_pack_interface& p, const FieldDesc& f, const void* record) {
    void* r = const_cast<void*>(record);
    const char* name = property_name(f);
    switch (f.kind) {
    case FieldKind::U32:
        return cfg_type_processor<unsigned long>::pack(p, name, f.attr_id, word_at<uint32_t>(r, f), false);
    case FieldKind::I32:
    case FieldKind::Enum:
    case FieldKind::Flag:
        return cfg_type_processor<int>::pack(p, name, f.attr_id, word_at<int32_t>(r, f), false);
    case FieldKind::Long:
    case FieldKind::Time: // times travel as longs
        return cfg_type_processor<long>::pack(p, name, f.attr_id, word_at<int32_t>(r, f), false);
    case FieldKind::String:
        return cfg_type_processor<char>::pack(p, name, f.attr_id, *word_at<char*>(r, f), password(p, f));
    case FieldKind::KVList:
        return cfg_type_processor<kv_list>::pack(p, name, f.attr_id, *word_at<TKVList*>(r, f), false);
    case FieldKind::ListU32:
    case FieldKind::ListInt:
    case FieldKind::ListString:
    case FieldKind::ListRecord:
        return list_pack(p, name, f.attr_id, *word_at<LIST*>(r, f), list_elements(f));
    case FieldKind::Struct:
    case FieldKind::Record:
        if (const RecordDesc* sub = referred(f))
            return pack_record(p, name, f.attr_id, *sub, *word_at<void*>(r, f));
        return false;
    case FieldKind::InlineID:
        return pack_record(p, name, f.attr_id, *find_record(COCT_STRUCT, 1033), word_at<CfgID>(r, f));
    case FieldKind::ACEs:
        return false; // only the access-control list's own pack writes entries
    }
    return false;
}

bool unpack_field(cfg_pack_interface& p, const FieldDesc& f, void* record) {
    const char* name = property_name(f);
    switch (f.kind) {
    case FieldKind::U32: {
        uint32_t* w = word_at<uint32_t>(record, f);
        return cfg_type_processor<unsigned long>::unpack(p, name, f.attr_id, w, false);
    }
    case FieldKind::I32:
    case FieldKind::Enum:
    case FieldKind::Flag: {
        int32_t* w = word_at<int32_t>(record, f);
        return cfg_type_processor<int>::unpack(p, name, f.attr_id, w, false);
    }
    case FieldKind::Long:
    case FieldKind::Time: {
        int32_t* w = word_at<int32_t>(record, f);
        return cfg_type_processor<long>::unpack(p, name, f.attr_id, w, false);
    }
    case FieldKind::String:
        return cfg_type_processor<char>::unpack(p, name, f.attr_id, *word_at<char*>(record, f),
                                                password(p, f));
    case FieldKind::KVList:
        return cfg_type_processor<kv_list>::unpack(p, name, f.attr_id, *word_at<TKVList*>(record, f), false);
    case FieldKind::ListU32:
    case FieldKind::ListInt:
    case FieldKind::ListString:
    case FieldKind::ListRecord:
        return list_unpack(p, name, f.attr_id, *word_at<LIST*>(record, f), list_elements(f));
    case FieldKind::Struct:
    case FieldKind::Record:
        if (const RecordDesc* sub = referred(f))
            return unpack_record(p, name, f.attr_id, *sub, *word_at<void*>(record, f));
        return false;
    case FieldKind::InlineID:
        return unpack_record_in_place(p, name, f.attr_id, *find_record(COCT_STRUCT, 1033),
                                      word_at<CfgID>(record, f));
    case FieldKind::ACEs:
        return false;
    }
    return false;
}

// ---- Named hooks: the places where a type departs from the common shape. ----

// A break precedes these fields, inside their gate, on pack and unpack alike;
// the packer's answer to it is not used.
// Compared by attribute id: it runs for every field of every record.
bool break_before(const RecordDesc& rec, const FieldDesc& f) {
    if (rec.kind == COCT_OBJECT && rec.id == 2)
        return f.attr_id == 184; // accessNumbers
    if (rec.kind == COCT_OBJECT && rec.id == 18)
        return f.attr_id == 190; // date
    if (rec.kind == COCT_DELTA && rec.id == 2)
        return f.attr_id == 185; // deletedAccessNumbers
    return false;
}

// The application's server list travels as bare server DBIDs up to this
// protocol, and as full connections above it.
constexpr uint32_t kServerListProtocol = 353;

bool server_dbids(cfg_pack_interface& p, const RecordDesc& rec, const FieldDesc& f) {
    return rec.kind == COCT_OBJECT && rec.id == 9 && f.attr_id == 17 &&
           p.get_protocol_id() <= kServerListProtocol;
}

// The DBID of a connection is its first word, so the word list packer writes
// each connection's appServerDBID.
bool pack_server_dbids(cfg_pack_interface& p, const FieldDesc& f, const void* record) {
    LIST* list = *word_at<LIST*>(const_cast<void*>(record), f);
    return cfg_list_pack(p, property_name(f), f.attr_id, list, cfg_ulong_element);
}

// Reads the DBIDs into a list of its own, so that only words read here are
// turned into connections, then hands them to the field.
bool unpack_server_dbids(cfg_pack_interface& p, const FieldDesc& f, void* record) {
    LIST* words = nullptr;
    bool ok = cfg_list_unpack(p, property_name(f), f.attr_id, words, cfg_ulong_element);
    if (!words)
        return ok;
    for (NODE* n = words->pNodeHead; n; n = n->pNodeNext) {
        auto* word = static_cast<uint32_t*>(n->pObject);
        auto* conn = static_cast<CfgConnInfo*>(tcalloc(1, sizeof(CfgConnInfo)));
        conn->appServerDBID = *word;
        tfree(word);
        n->pObject = conn;
    }
    LIST*& field = *word_at<LIST*>(record, f);
    if (!field) {
        field = words;
        return ok;
    }
    for (NODE* n = words->pNodeHead; n; n = n->pNodeNext)
        ListAddTail(field, n->pObject);
    ListDelete(words);
    return ok;
}

bool pack_field_of(cfg_pack_interface& p, const RecordDesc& rec, const FieldDesc& f, const void* record) {
    if (break_before(rec, f))
        (void)p.pack_break();
    if (server_dbids(p, rec, f))
        return pack_server_dbids(p, f, record);
    return pack_field(p, f, record);
}

bool unpack_field_of(cfg_pack_interface& p, const RecordDesc& rec, const FieldDesc& f, void* record) {
    if (break_before(rec, f))
        (void)p.unpack_break();
    if (server_dbids(p, rec, f))
        return unpack_server_dbids(p, f, record);
    return unpack_field(p, f, record);
}

// ---- Access-control lists: a head, a count and the entries in place. ----

const RecordDesc& ace_desc() {
    return *find_record(COCT_STRUCT, 1034);
}
const RecordDesc& id_desc() {
    return *find_record(COCT_STRUCT, 1033);
}

size_t acl_size(int32_t n) {
    return n <= 0 ? 32 : 16 + 16 * (size_t)n;
}

bool pack_acl(cfg_pack_interface& p, uint32_t id, const CfgACL* acl) {
    // Always under its own name, whatever the caller gives.
    cfglib_var item(CPVT_STRUCT, const_cast<CfgACL*>(acl));
    if (p.pack_start("CfgACL", id, item) == PR_FAILURE)
        return false;
    if (!acl)
        return p.pack_end("CfgACL", id, item) == PR_SUCCESS;
    // A negative count would open a list and write no entry into it.
    if (acl->count < 0)
        return false;
    bool ok = pack_record(p, "objectID", 0, id_desc(), &acl->objectID);
    ok = cfg_type_processor<int>::pack(p, "count", 0, &acl->count, false) && ok;
    fake_list_t present;
    cfglib_var list(CPVT_LIST, acl->count ? &present : nullptr);
    if (p.pack_start("ACEs", 0, list) == PR_FAILURE)
        return false;
    for (int32_t i = 0; i < acl->count; i++)
        ok = pack_record(p, "ACEs", 0, ace_desc(), &acl->ACEs[i]) && ok;
    if (p.pack_end("ACEs", 0, list) == PR_FAILURE)
        return false;
    return ok && p.pack_end("CfgACL", id, item) == PR_SUCCESS;
}

// Reads into a new block; the caller's pointer changes only on success.
bool unpack_acl(cfg_pack_interface& p, const char* name, uint32_t id, void*& target) {
    cfglib_var item(CPVT_STRUCT, nullptr);
    if (p.unpack_start(name, id, item) == PR_FAILURE)
        return false;
    if (item.type == CPVT_UNKNOWN) {
        if (p.unpack_end(name, id, item) == PR_FAILURE)
            return false;
        tfree(target);
        target = nullptr;
        return true;
    }
    CfgID object{};
    bool ok = unpack_record_in_place(p, "objectID", 0, id_desc(), &object);
    int32_t count = 0;
    int32_t* pc = &count;
    ok = cfg_type_processor<int>::unpack(p, "count", 0, pc, false) && ok;
    // The count comes from the text: checked before it sizes anything.
    if (!ok || count < 0 || count > kMaxAclEntries)
        return false;
    auto* acl = static_cast<CfgACL*>(tcalloc(1, (int)acl_size(count)));
    acl->objectID = object;
    acl->count = count;
    cfglib_var list(CPVT_LIST, nullptr);
    if (p.unpack_start(nullptr, 0, list) == PR_FAILURE || (count > 0 && list.type == CPVT_UNKNOWN)) {
        tfree(acl);
        return false;
    }
    for (int32_t i = 0; i < count; i++)
        ok = unpack_record_in_place(p, "ACEs", 0, ace_desc(), &acl->ACEs[i]) && ok;
    if (!ok || p.unpack_end(nullptr, 0, list) == PR_FAILURE || p.unpack_end(name, id, item) == PR_FAILURE) {
        tfree(acl);
        return false;
    }
    tfree(target);
    target = acl;
    return true;
}

bool is_acl(const RecordDesc& rec) {
    return rec.kind == COCT_STRUCT && rec.id == 1035;
}

// The fields of a present record, read into `record` (zero-filled).
bool read_fields(cfg_pack_interface& p, const char* name, uint32_t id, const RecordDesc& rec, void* record,
                 cfglib_var& item) {
    bool ok = true;
    // The protocol is the packer's for the whole record.
    const uint32_t protocol = p.get_protocol_id();
    for (uint32_t i = 0; i < rec.field_count; i++) {
        const FieldDesc& f = rec.fields[i];
        if (f.gate < 0 || protocol > (uint32_t)f.gate)
            ok = unpack_field_of(p, rec, f, record) && ok;
    }
    return ok && p.unpack_end(name, id, item) == PR_SUCCESS;
}

} // namespace

cfg_element_ops record_elements(const RecordDesc& rec) {
    return {pack_element, unpack_element, release_element, &rec};
}

bool list_pack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST* list, const ElemType& et) {
    if (et.form == ElemForm::Record && !et.rec)
        return false;
    return cfg_list_pack(packer, name, id, list, cfg_elements_of(et));
}

bool list_unpack(cfg_pack_interface& packer, const char* name, uint32_t id, LIST*& list, const ElemType& et) {
    if (et.form == ElemForm::Record && !et.rec)
        return false;
    return cfg_list_unpack(packer, name, id, list, cfg_elements_of(et));
}

bool pack_record(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                 const void* record) {
    if (is_acl(rec))
        return pack_acl(packer, id, static_cast<const CfgACL*>(record));
    if (!name)
        name = rec.default_name; // objects, deltas and briefs; structures have none
    cfglib_var item(CPVT_STRUCT, const_cast<void*>(record));
    pack_result_t r = packer.pack_start(name, id, item);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    bool ok = true;
    if (record) {
        for (uint32_t i = 0; i < rec.field_count; i++) {
            const FieldDesc& f = rec.fields[i];
            if (admitted(packer, f))
                ok = pack_field_of(packer, rec, f, record) && ok;
        }
    }
    return packer.pack_end(name, id, item) == PR_SUCCESS && ok;
}

bool unpack_record(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                   void*& record) {
    if (is_acl(rec))
        return unpack_acl(packer, name, id, record);
    cfglib_var item(CPVT_STRUCT, nullptr);
    pack_result_t r = packer.unpack_start(name, id, item);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    if (item.type == CPVT_UNKNOWN) {
        if (packer.unpack_end(name, id, item) != PR_SUCCESS)
            return false;
        release_record(rec, record);
        record = nullptr;
        return true;
    }
    // No defaults: a field whose gate is closed stays 0 or NULL.
    void* fresh = tcalloc(1, (int)rec.size);
    if (!read_fields(packer, name, id, rec, fresh, item)) {
        release_record(rec, fresh);
        return false;
    }
    release_record(rec, record);
    record = fresh;
    return true;
}

bool unpack_record_in_place(cfg_pack_interface& packer, const char* name, uint32_t id, const RecordDesc& rec,
                            void* storage) {
    cfglib_var item(CPVT_STRUCT, nullptr);
    pack_result_t r = packer.unpack_start(name, id, item);
    if (r == PR_FAILURE)
        return false;
    if (r == PR_IGNORE)
        return true;
    if (item.type == CPVT_UNKNOWN)
        return packer.unpack_end(name, id, item) == PR_SUCCESS; // absent: the storage keeps its value
    void* fresh = tcalloc(1, (int)rec.size);
    bool ok = read_fields(packer, name, id, rec, fresh, item);
    if (ok) {
        // Inline records hold scalars only, so the storage owns nothing to release.
        memcpy(storage, fresh, rec.size);
        tfree(fresh);
    } else {
        release_record(rec, fresh);
    }
    return ok;
}

void release_record(const RecordDesc& rec, void* record) {
    record_free(rec, record);
}

} // namespace kestova::cfg

cfg_element_ops cfg_elements_of(const kestova::cfg::ElemType& et) {
    using kestova::cfg::ElemForm;
    switch (et.form) {
    case ElemForm::U32:
        return cfg_ulong_element;
    case ElemForm::Int:
        return cfg_int_element;
    case ElemForm::String:
        return cfg_string_element;
    case ElemForm::Record:
        break;
    }
    return kestova::cfg::record_elements(*et.rec);
}
