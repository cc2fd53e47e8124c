/* Kestova: the one export macro of the shared object's C interfaces. */
#ifndef KESTOVA_EXPORT_H
#define KESTOVA_EXPORT_H

#include <stdint.h>

#if defined(KESTOVA_BUILDING)
#define KS_API __attribute__((visibility("default")))
#else
#define KS_API
#endif

/* The enumerations of the interfaces are 32-bit integers to C++ as they are
   to C. A C caller may pass any value of an enumeration's type; C++ may not
   even load a value outside the enumerators' range unless the enumeration has
   a fixed type, and with one it holds whatever the caller passed, for the
   function to check. */
#ifdef __cplusplus
#define KS_ENUM_INT : int32_t
#else
#define KS_ENUM_INT
#endif

#ifdef __cplusplus
#define KS_EXTERN_C_BEGIN extern "C" {
#define KS_EXTERN_C_END }
#else
#define KS_EXTERN_C_BEGIN
#define KS_EXTERN_C_END
#endif

#endif
