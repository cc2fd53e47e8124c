/* Kestova: the one export macro of the shared object's C interfaces. */
#ifndef KESTOVA_EXPORT_H
#define KESTOVA_EXPORT_H

#if defined(KESTOVA_BUILDING)
#define KS_API __attribute__((visibility("default")))
#else
#define KS_API
#endif

#ifdef __cplusplus
#define KS_EXTERN_C_BEGIN extern "C" {
#define KS_EXTERN_C_END }
#else
#define KS_EXTERN_C_BEGIN
#define KS_EXTERN_C_END
#endif

#endif
