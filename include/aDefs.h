/* Common definitions shared by every public header of the free-function layer.
 * Valid C99 and C++. */
#ifndef ORVEX_ADEFS_H
#define ORVEX_ADEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORVEX_API __attribute__((visibility("default")))
#else
#define ORVEX_API
#endif

#ifdef __cplusplus
#define ORVEX_BEGIN_C extern "C" {
#define ORVEX_END_C   }
#else
#define ORVEX_BEGIN_C
#define ORVEX_END_C
#endif

#endif /* ORVEX_ADEFS_H */
