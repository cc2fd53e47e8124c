// The separator choice of the string functions, for the parts of the client
// that read or set it beside ConfSetPackCodeType.
#ifndef KESTOVA_CFG_PACK_CFG_PACK_CODE_H
#define KESTOVA_CFG_PACK_CFG_PACK_CODE_H

#include "kestova/cfgpack.h"

CfgPackCodeType cfg_get_pack_code_type();

#endif
