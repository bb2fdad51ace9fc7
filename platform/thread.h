// Threads, the monotonic clock, sleeps and re-entrant locks: the thin Linux layer
// under common/aThread, aTime and aMutex.
#ifndef ORVEX_PLATFORM_THREAD_H
#define ORVEX_PLATFORM_THREAD_H

#include "aError.h"

// The platform's thread handle (a pthread_t, which fits in 64 bits on Linux).
typedef uint64_t platThread;

// Entry point of a platform thread.
typedef void* (*platThreadEntry)(void* arg);

// Starts entry(arg) on a new joinable thread with the default stack; the errno mapping on failure.
aErr _platThreadStart(platThreadEntry entry, void* arg, platThread* thread);

// Waits for the thread to end and releases its handle; aErrParam when it is the caller itself.
aErr _platThreadJoin(platThread thread);

// Lets the thread run on unattended; its resources go back to the system when it ends.
aErr _platThreadDetach(platThread thread);

// Kernel thread id of the calling thread (never 0); cached per thread.
uint32_t _platThreadId(void);

// Ticks per second of _platCounter; 0 when the system has no high-resolution monotonic clock.
uint64_t _platCounterFrequency(void);

// The high-resolution monotonic counter (nanoseconds since an arbitrary start).
uint64_t _platCounter(void);

// Milliseconds since boot from the coarse tick clock; the fallback when there is no counter.
uint64_t _platTickCountMS(void);

// Suspends the caller for ms milliseconds against the monotonic clock, resuming after signals.
void _platSleepMS(uint32_t ms);

// A re-entrant lock: the holder may lock it again; each lock needs one unlock.
typedef struct platRecMutex platRecMutex;

// New unlocked re-entrant lock; null when memory or lock resources are short.
platRecMutex* _platRecMutexCreate(void);

// Frees an unlocked lock; null is ignored.
void _platRecMutexDestroy(platRecMutex* mutex);

// Waits until the caller holds the lock; aErrParam for null.
aErr _platRecMutexLock(platRecMutex* mutex);

// Takes the lock without waiting; aErrBusy when another thread holds it.
aErr _platRecMutexTryLock(platRecMutex* mutex);

// Releases one level; aErrPermission when the caller does not hold it.
aErr _platRecMutexUnlock(platRecMutex* mutex);

#endif
