// Test hook of the millisecond clock: lets a test place the 32-bit tick count
// anywhere, e.g. just before it wraps, without waiting 49 days.
#ifndef ORVEX_COMMON_ATIME_INTERNAL_H
#define ORVEX_COMMON_ATIME_INTERNAL_H

#include "aError.h"

ORVEX_BEGIN_C

// Adds offset (mod 2^32) to every later aTime_GetMSTicks result; 0 restores the real count.
// Safe to call from any thread; it replaces, not accumulates, the previous offset.
void _aTime_SetTestOffset(uint32_t offset);

ORVEX_END_C

#endif
