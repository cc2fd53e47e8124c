/* Kestova configuration-server client: deltas of configuration objects.
   A delta record says how one version of an object became the next; these
   functions compute one from two versions, fold one delta into another and
   tell whether a second delta brings anything beyond a first. Object types
   run from 1 to 44; any other value does nothing and returns 0. */
#ifndef KESTOVA_CFGDELTA_H
#define KESTOVA_CFGDELTA_H

#include "kestova/export.h"

KS_EXTERN_C_BEGIN

/* 1 when the versions differ (or either is NULL, then *delta_object is not
   written), 0 when not (then *delta_object is set to NULL). A delta is
   released with ConfFreeObject(object_type, delta, 1). Neither record is
   changed. */
KS_API int ConfDiffObject(int object_type, void* object1, void* object2, void** delta_object);
/* The same, without comparing passwords, and with a structure missing on one
   side compared field by field with an empty one. */
KS_API int ConfDiffTestObject(int object_type, void* object1, void* object2, void** delta_object);

/* Folds the delta src into the delta dst (both of object_type); returns 0.
   A password that src sets is kept in dst (a later password change is never
   lost in the merge). */
KS_API int ConfMergeDelta(int object_type, void* dst, void* src);
/* 0 when src brings nothing beyond dst, 1 otherwise; a password that differs
   alone counts as something beyond dst. */
KS_API int ConfCompareDelta(int object_type, void* dst, void* src);

KS_EXTERN_C_END

#endif
