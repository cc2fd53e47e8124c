/* The formatting engine's interface lives in the public header; this one is
   kept for the library's own sources. */
#ifndef KESTOVA_SERVICE_GSPRINTF_H
#define KESTOVA_SERVICE_GSPRINTF_H

#include "kestova/gformat.h"

#endif
