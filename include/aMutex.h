/* Re-entrant named locks. */
#ifndef ORVEX_AMUTEX_H
#define ORVEX_AMUTEX_H

#include "aError.h"

ORVEX_BEGIN_C

/* Handle of a mutex: the address of its record; 0 means none. */
typedef uintptr_t aMutex;

/* New unlocked re-entrant mutex with a copy of name (may be null); 0 when memory is short or name exceeds 255 characters. */
ORVEX_API aMutex aMutex_Create(const char* name);

/* Frees the mutex (releasing every level the caller holds) and zeroes *mutex; aErrParam for handle 0, aErrBusy while another thread holds it. */
ORVEX_API aErr aMutex_Destroy(aMutex* mutex);

/* The stored name (empty when none was given); the handle must be valid. */
ORVEX_API const char* aMutex_Identifier(aMutex mutex);

/* Waits until the lock is held (re-entrant); aErrParam for handle 0. */
ORVEX_API aErr aMutex_Lock(aMutex mutex);

/* Takes the lock without waiting; aErrBusy when another thread holds it, aErrParam for handle 0. */
ORVEX_API aErr aMutex_TryLock(aMutex mutex);

/* Releases one level of the lock; aErrParam for handle 0, aErrPermission when the caller does not hold it. */
ORVEX_API aErr aMutex_Unlock(aMutex mutex);

ORVEX_END_C

#endif /* ORVEX_AMUTEX_H */
