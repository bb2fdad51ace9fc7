/* Monotonic millisecond ticks and sleeps. */
#ifndef ORVEX_ATIME_H
#define ORVEX_ATIME_H

#include "aError.h"

ORVEX_BEGIN_C

/* Milliseconds from a monotonic clock, low 32 bits; wraps after 2^32 ms, so compare ticks by difference. */
ORVEX_API uint32_t aTime_GetMSTicks(void);

/* Suspends the calling thread for msec milliseconds (0 returns at once); always aErrNone. */
ORVEX_API aErr aTime_MSSleep(uint32_t msec);

ORVEX_END_C

#endif /* ORVEX_ATIME_H */
