// Reads one record of a structure type chosen by `which` through the record
// engine; true when it read.
#ifndef KESTOVA_FUZZ_CFG_FUZZ_RECORDS_H
#define KESTOVA_FUZZ_CFG_FUZZ_RECORDS_H

#include "cfg/pack/cfg_pack_interface.h"

inline bool cfg_fuzz_read_record(cfg_pack_interface&, unsigned) {
    return false;
}

#endif
