// Reads one record of a structure or brief type chosen by `which` through
// the record engine, and writes it again when it read; true when it read.
#ifndef KESTOVA_FUZZ_CFG_FUZZ_RECORDS_H
#define KESTOVA_FUZZ_CFG_FUZZ_RECORDS_H

#include "cfg/pack/cfg_new_packer.h"
#include "cfg/pack/cfg_record_pack.h"

inline bool cfg_fuzz_read_record(cfg_pack_interface& p, unsigned which) {
    using namespace kestova::cfg;
    static const int32_t ids[] = {1011, 1012, 1013, 1014, 1015, 1017, 1018, 1019, 1020, 1021, 1022, 1023,
                                  1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035,
                                  1036, 1037, 1038, 1040, 1041, 1042, 1044, 1045, 1046, 3,    7,    21};
    unsigned n = which % (sizeof ids / sizeof ids[0]);
    const RecordDesc* rec = find_record(ids[n] < 100 ? COCT_BRIEF : COCT_STRUCT, ids[n]);
    void* record = nullptr;
    bool ok = unpack_record(p, nullptr, 0, *rec, record);
    if (ok && record) {
        cfg_new_packer w;
        w.set_protocol_id(p.get_protocol_id());
        pack_record(w, nullptr, (uint32_t)rec->id, *rec, record);
    }
    release_record(*rec, record);
    return ok;
}

#endif
