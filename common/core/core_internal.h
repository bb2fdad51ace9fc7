// Internals of the core family (errors, packets, FIFOs, threads, mutexes,
// time, versions, packet logs, UEI helpers) that other families use but that
// are not exported.
#ifndef ORVEX_COMMON_CORE_CORE_INTERNAL_H
#define ORVEX_COMMON_CORE_CORE_INTERNAL_H

#include "aError.h"
#include "aUEI.h"

// ---- threads (aThread.cpp) --------------------------------------------------
// The wrapper that runs the link pipe threads and the logger thread. Its names
// are fixed by the protocol documents, so it keeps the public a-prefix form.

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

// ---- UEI stores (aUEI.cpp) --------------------------------------------------
// Big-endian stores used to lay values into UEI requests.

// Writes value into 2 bytes, most significant first; null does nothing.
void aUEI_StoreShort(uint8_t* bytes, uint16_t value);

// Writes value into 4 bytes, most significant first; null does nothing.
void aUEI_StoreInt(uint8_t* bytes, uint32_t value);

ORVEX_END_C

namespace orvex::core {

// ---- the C boundary ---------------------------------------------------------
// Every exported function answers with a result and never lets an exception
// out to a C caller. A body that can throw (it allocates through new or a
// standard container, takes a standard lock, starts a std::thread) runs inside
// guarded(): what it returns is passed on, and any exception that escapes it is
// answered with `failed` instead. Pick `failed` from the function's contract:
// aErrResource for a call that could not get what it needed, aErrMemory where
// the family reports memory shortage by name, 0 or null for a maker.

// body()'s result; `failed` when body throws. Never throws itself.
template <typename R, typename Body>
R guarded(R failed, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

// ---- packet FIFOs (aPacketFifo.cpp) -------------------------------------------

// Waits up to timeoutMs until the queue holds a packet, without taking it (a
// writer that takes what it sends only under a lock of its own waits so):
// true when one is there, false when the time passed or the queue is gone.
bool fifoAwaitAny(uint64_t fifo, uint32_t timeoutMs);

// Kicks let a thread waiting for a packet be told that something else changed
// (the link's reading passed to nobody): a wait started with the count read
// before that change ends at once when the count has moved since.
// The queue's kick count so far (0 for a queue that is gone).
uint64_t fifoKicks(uint64_t fifo);
// Counts one kick and wakes every waiter.
void fifoKick(uint64_t fifo);
// fifoAwaitAny that also ends, false, when the kick count is no longer kicksSeen.
bool fifoAwaitAnyUnlessKicked(uint64_t fifo, uint32_t timeoutMs, uint64_t kicksSeen);
// aPacketFifo_AwaitFirst that also ends, null and *kicked true, when the kick
// count is no longer kicksSeen.
aPacket* fifoAwaitFirstUnlessKicked(uint64_t fifo, aPacketFilter filter, const void* ref, uint32_t timeoutMs,
                                    uint64_t kicksSeen, bool* kicked);

// ---- clock test hook (aTime.cpp) --------------------------------------------
// Lets a test place the 32-bit tick count anywhere, e.g. just before it wraps,
// without waiting 49 days.

// Adds offset (mod 2^32) to every later aTime_GetMSTicks result; 0 restores the real count.
// Safe to call from any thread; it replaces, not accumulates, the previous offset.
void setTickOffsetForTest(uint32_t offset);

// ---- thread test hook (aThread.cpp) -------------------------------------------
// Lets a test make a thread outlive its join without waiting five seconds.

// Sets how long aThread_Destroy waits before it detaches a thread; 0 restores the 5000 ms.
void setJoinGraceForTest(uint32_t ms);

} // namespace orvex::core

#endif
