// Internal thread wrapper used to run the link pipe threads and the logger thread.
#ifndef ORVEX_COMMON_ATHREAD_H
#define ORVEX_COMMON_ATHREAD_H

#include "aError.h"

ORVEX_BEGIN_C

// A thread function takes one opaque pointer and returns an exit code.
typedef uint32_t (*aThreadProc)(void* arg);

typedef struct aThread aThread;

// Starts proc(arg) on a new thread; null when the record or the thread cannot be made.
aThread* aThread_Create(aThreadProc proc, void* arg);

// Waits up to 5000 ms for the thread to end, then releases the record; aErrNone in every case
// (aErrParam for a null or foreign record). A thread still running after 5000 ms is detached,
// not killed: it runs on until its function returns, so whatever its argument points to must
// outlive it. Called from the thread itself it detaches at once. Sets *thread to null.
aErr aThread_Destroy(aThread** thread);

ORVEX_END_C

#endif
