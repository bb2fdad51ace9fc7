/* Thread-safe packet queues named by 64-bit handles (never 0). Queues store
 * copies: a put never takes the caller's packet, a get hands out a new one.
 * Any thread may call any function. Filters run on the calling thread under the
 * queue's lock and must not call functions of the same queue. */
#ifndef ORVEX_APACKETFIFO_H
#define ORVEX_APACKETFIFO_H

#include "aPacket.h"

ORVEX_BEGIN_C

/* Handle of a new empty queue; 0 when it cannot be made. */
ORVEX_API uint64_t aPacketFifo_Create(void);

/* Destroys the queue, wakes its waiters (they return null) and zeroes *fifo; aErrParam for a null place, aErrNotFound for an unknown handle (left unchanged). */
ORVEX_API aErr aPacketFifo_Destroy(uint64_t* fifo);

/* Queues a copy of packet; aErrParam (unknown handle, invalid packet), aErrResource (no memory). A put that overflows 1000 entries empties the queue. */
ORVEX_API aErr aPacketFifo_Put(uint64_t fifo, const aPacket* packet);

/* Removes and returns the oldest packet; null when none or the handle is unknown. Never waits. */
ORVEX_API aPacket* aPacketFifo_Get(uint64_t fifo);

/* Removes and returns the oldest packet the filter accepts; null when none, for an unknown handle or a null filter. Never waits. */
ORVEX_API aPacket* aPacketFifo_GetFirst(uint64_t fifo, aPacketFilter filter, const void* ref);

/* Oldest packet, waiting up to timeout ms; null on time-out, unknown handle or destruction. */
ORVEX_API aPacket* aPacketFifo_Await(uint64_t fifo, uint32_t timeout);

/* Oldest packet the filter accepts, waiting up to timeout ms; null on time-out, unknown handle, null filter or destruction. Each packet is offered once per call; refused packets stay queued. */
ORVEX_API aPacket* aPacketFifo_AwaitFirst(uint64_t fifo, aPacketFilter filter, const void* ref, uint32_t timeout);

/* Removes and destroys every packet the filter accepts, keeping the others in order; their number (0 for an unknown handle or a null filter). */
ORVEX_API uint64_t aPacketFifo_DrainPackets(uint64_t fifo, aPacketFilter filter, const void* ref);

/* Number of queued packets (0 for an unknown handle). */
ORVEX_API uint64_t aPacketFifo_GetLength(uint64_t fifo);

ORVEX_END_C

#endif /* ORVEX_APACKETFIFO_H */
