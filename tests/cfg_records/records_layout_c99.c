/* The record header as a C99 program sees it: a few layouts for the C++ test to compare. */
#include <stddef.h>

#include "kestova/cfgrecords.h"

/* Gives the C compiler's view of chosen record sizes, member offsets and one enumeration constant,
   each picked by a number, so that the C++ layout test can compare them with its own. That test
   repeats this declaration as extern "C", and both must be changed together. */
uint32_t cfgrec_c_layout(int what);

uint32_t cfgrec_c_layout(int what) {
    /* The case numbers are positions in the array of the CAndCppAgree test. A case added or moved
       here needs the same change there. */
    switch (what) {
    case 0:
        return (uint32_t)sizeof(CfgApplication);
    case 1:
        return (uint32_t)offsetof(CfgApplication, componentType);
    case 2:
        return (uint32_t)sizeof(CfgFolder);
    case 3:
        return (uint32_t)offsetof(CfgFolder, parentID);
    case 4:
        return (uint32_t)sizeof(CfgACL);
    case 5:
        return (uint32_t)offsetof(CfgACL, ACEs);
    case 6:
        return (uint32_t)sizeof(CfgDeltaApplication);
    case 7:
        return (uint32_t)offsetof(CfgDeltaApplication, changedPortInfos);
    case 8:
        return (uint32_t)sizeof(CfgConnInfo);
    case 9:
        return (uint32_t)offsetof(CfgConnInfo, longField4);
    case 10:
        return (uint32_t)sizeof(LIST);
    case 11:
        return (uint32_t)CFGXRouteTypeDirectDigits;
    /* No record has size 0, so a size asked for under an unhandled number shows up as a mismatch. */
    default:
        return 0;
    }
}
