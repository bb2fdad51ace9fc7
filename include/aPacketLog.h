/* A packet log: a fixed-size ring of entries (a direction code and up to 255
 * bytes) that keeps the most recent traffic; the oldest entries are dropped
 * to make room. A log has no lock of its own: its owner serialises every put
 * and get (a link does so with its logSema mutex). */
#ifndef ORVEX_APACKETLOG_H
#define ORVEX_APACKETLOG_H

#include "aError.h"

ORVEX_BEGIN_C

/* Longest entry a log stores (its length is one byte). */
#define aPACKETLOG_MAX_ENTRY 255

/* Direction codes the library writes. */
#define aPACKETLOG_SENT     1 /* a packet written to a link's stream */
#define aPACKETLOG_RECEIVED 2 /* a packet received from it */
#define aPACKETLOG_TEXT     3 /* a text mark */

/* Every field is guarded by the owner's lock (for a link: its logSema).
 * Each entry in the ring is: direction byte, length byte, the entry's bytes;
 * the ring is empty exactly when the two indexes are equal. */
typedef struct aPacketLog {
    uint8_t enabled;     /* 0 at creation; set and cleared by the owner */
    uint8_t* buffer;     /* the ring, size bytes, owned by the log */
    uint32_t size;       /* capacity of the ring in bytes */
    uint32_t readIndex;  /* first byte of the oldest entry */
    uint32_t writeIndex; /* where the next entry begins */
} aPacketLog;

/* New empty log with a ring of size bytes (enabled mark clear); null when size is 0 or memory is short. */
ORVEX_API aPacketLog* aPacketLog_Create(uint32_t size);

/* Frees the log and sets *log to null; aErrNone, also for a null place or reference. */
ORVEX_API aErr aPacketLog_Destroy(aPacketLog** log);

/* Appends an entry, dropping the oldest ones until it fits; aErrOverrun (nothing stored) when length is
 * above 255 or length + 2 is not smaller than the ring, aErrParam for a null log or missing data. */
ORVEX_API aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* data);

/* Removes the oldest entry into buffer; *length holds the capacity on entry and the entry's length on return.
 * aErrNotFound when empty; aErrOverrun when the entry is longer than the capacity (direction and length are
 * reported, the entry stays); aErrParam for a null log, direction or length, or a null buffer with a capacity. */
ORVEX_API aErr aPacketLog_Get(aPacketLog* log, uint32_t* direction, uint32_t* length, uint8_t* buffer);

ORVEX_END_C

#endif /* ORVEX_APACKETLOG_H */
