// Threads, the monotonic clock, sleeps and re-entrant locks: the thin Linux layer
// under common/aThread, aTime and aMutex.
#ifndef ORVEX_PLATFORM_THREAD_H
#define ORVEX_PLATFORM_THREAD_H

#include "aError.h"

namespace orvex::plat {

// The platform's thread handle (a pthread_t, which fits in 64 bits on Linux).
typedef uint64_t Thread;

// Entry point of a platform thread.
typedef void* (*ThreadEntry)(void* arg);

// Starts entry(arg) on a new joinable thread with the default stack; the errno mapping on failure.
aErr threadStart(ThreadEntry entry, void* arg, Thread* thread);

// Waits for the thread to end and releases its handle; aErrParam when it is the caller itself.
aErr threadJoin(Thread thread);

// Lets the thread run on unattended; its resources go back to the system when it ends.
aErr threadDetach(Thread thread);

// Kernel thread id of the calling thread (never 0); cached per thread.
uint32_t threadId(void);

// Ticks per second of counter; 0 when the system has no high-resolution monotonic clock.
uint64_t counterFrequency(void);

// The high-resolution monotonic counter (nanoseconds since an arbitrary start).
uint64_t counter(void);

// Milliseconds since boot from the coarse tick clock; the fallback when there is no counter.
uint64_t tickCountMS(void);

// Suspends the caller for ms milliseconds against the monotonic clock, resuming after signals.
void sleepMS(uint32_t ms);

// A re-entrant lock: the holder may lock it again; each lock needs one unlock.
typedef struct RecMutex RecMutex;

// New unlocked re-entrant lock; null when memory or lock resources are short.
RecMutex* recMutexCreate(void);

// Frees an unlocked lock; null is ignored.
void recMutexDestroy(RecMutex* mutex);

// Waits until the caller holds the lock; aErrParam for null.
aErr recMutexLock(RecMutex* mutex);

// Takes the lock without waiting; aErrBusy when another thread holds it.
aErr recMutexTryLock(RecMutex* mutex);

// Releases one level; aErrPermission when the caller does not hold it.
aErr recMutexUnlock(RecMutex* mutex);

} // namespace orvex::plat

#endif
