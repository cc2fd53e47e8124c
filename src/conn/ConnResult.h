// Result codes of the connection library and their names (the codes and the
// C functions are in kestova/conn.h).
#pragma once

#include "kestova/conn.h"

// A code below 1000 is success.
inline bool ConnSucceeded(int code) {
    return code < 1000;
}
