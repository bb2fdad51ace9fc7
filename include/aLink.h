/* Links: packet connections to modules over a byte stream. A link is named by
 * an id (0 names no link); every creation call that answers an id counts as
 * one holder and is matched by one aLink_Destroy. A running link has a reader
 * thread that assembles received packets into its in-queue (answering the
 * module's heartbeats and keeping the stream in step) and a writer thread
 * that sends what callers put on its out-queue. On a TCP link without a user
 * filter, a caller waiting in aLink_AwaitFirst reads the stream itself and
 * does with whatever arrives what the reader would do, so its reply wakes it
 * directly; the reader stays off the stream meanwhile, asleep until the caller
 * leaves it (mended: it used to wake every millisecond to look). */
#ifndef ORVEX_ALINK_H
#define ORVEX_ALINK_H

#include "aError.h"
#include "aPacket.h"
#include "aStream.h"

ORVEX_BEGIN_C

/* State of a link, as aLink_GetStatus answers it (unsigned 32-bit). */
typedef uint32_t linkStatus;
enum {
    kLinkStatusStopped = 0,  /* initialised on a stream, threads not running */
    kLinkStatusStarting = 1, /* threads launched, the reader has not begun */
    kLinkStatusRunning = 2,  /* in step with the module: packets may be exchanged */
    kLinkStatusStopping = 3, /* the threads are being ended */
    kLinkStatusSyncing = 4,  /* a resynchronisation is in progress */
    kLinkStatusNoStream = 5, /* no stream; also the answer for an id that is not registered */
    kLinkStatusIOError = 6,  /* the last stream read failed */
    kLinkStatusFault = 8     /* a received packet could not be queued (7 is never used) */
};

/* ---- creation and release ------------------------------------------------ */

/* Id of a new running link on stream, which the link owns from then on (a failed start destroys it); 0 on
 * failure, also for a null stream. */
ORVEX_API uint32_t aLink_Create(aStream* stream);

/* Id of a running link to the USB module with serialNumber, brought in step with the module and with both
 * queues empty; an existing link to the same module is shared (one more holder). 0 on failure: module not
 * attached or not usable (see aStream_CreateUSB), not in step within about 2 s, or already served by a
 * sharing server (reach it through a client link then). */
ORVEX_API uint32_t aLink_CreateUSB(uint32_t serialNumber);

/* Id of a running link over TCP/IP to address (network byte order) and port; an existing link with the same
 * serial number, address and port is shared (one more holder), one to another address or port is not. 0 on
 * failure. A link whose module goes away keeps trying to connect again while it runs (at first after 20 ms,
 * the pause doubling to 1 s at most), so it answers again once the module is back on the same address and
 * port; a connection the module closes in order is not made again by reads (see aStream_CreateSocket).
 * Mended: one failed attempt used to leave the link in I/O error for good. */
ORVEX_API uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port);

/* Id of a running link over the serial port portName at baudRate (2400 to 230400, the standard rates); an
 * existing link to the same serial number is shared. 0 on failure, also for an unsupported rate. */
ORVEX_API uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);

/* Releases one hold and tears the link down when none is left; *id becomes 0 in every case. aErrParam when
 * id is null or not registered. */
ORVEX_API aErr aLink_Destroy(uint32_t* id);

/* The link's linkStatus; kLinkStatusNoStream for an id that is not registered. */
ORVEX_API linkStatus aLink_GetStatus(uint32_t id);

/* Stops the link, makes a new stream of its kind (up to 20 attempts) and starts it again without user filter,
 * packet log or pooled writes. aErrParam when not registered or the kind cannot be made again (a caller's
 * stream, a serial port), the last attempt's error when no stream could be made (the link then stays stopped),
 * else the start's result. A USB link reaches its module again by serial number, also after it was unplugged
 * and plugged in again. */
ORVEX_API aErr aLink_Reset(uint32_t id);

/* ---- sending and receiving ----------------------------------------------- */

/* Queues a copy of packet for writing, whatever the link's state (on a running link with nothing queued
 * before it, the copy may go out at once from the caller's thread; the order is the same); aErrParam when
 * the id is not registered or the packet is invalid. It never waits for the line: what the stream does not
 * take at once (the peer reads slowly or not at all) is the writer thread's to send, in order.
 * Mended: a packet the socket took only in part used to be finished in the caller's thread, pausing up
 * to about 0.6 s. */
ORVEX_API aErr aLink_PutPacket(uint32_t id, const aPacket* packet);

/* Oldest received packet (the caller owns it); null when none or the id is not registered. Never waits. */
ORVEX_API aPacket* aLink_GetPacket(uint32_t id);

/* Oldest received packet the filter accepts; null when none. Never waits. */
ORVEX_API aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, const void* ref);

/* Oldest received packet, waiting up to timeout ms whatever the link's state; null on time-out. */
ORVEX_API aPacket* aLink_AwaitPacket(uint32_t id, uint32_t timeout);

/* Oldest received packet the filter accepts, waiting up to timeout ms while the link is running; null on
 * time-out, when the link is not running (syncing included) or stops during the wait. */
ORVEX_API aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, const void* ref, uint32_t timeout);

/* Removes and destroys every received packet the filter accepts; their number (0 when not registered). */
ORVEX_API uint64_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, const void* ref);

/* ---- settings ------------------------------------------------------------ */

/* Installs the filter that sees every received packet first (nonzero consumes it); a null filter removes it.
 * The filter runs on the thread that reads the link: the reader thread, or, for a packet arriving as it is
 * installed, a caller then waiting in aLink_AwaitFirst. Waits for a filter call in progress; never call it
 * from inside that link's filter. aErrParam when not registered. */
ORVEX_API aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, const void* ref);

/* Switches pooled writes (queued packets joined into one write of up to 4096 bytes); aErrParam when not
 * registered. */
ORVEX_API aErr aLink_EnablePooledPackets(uint32_t id, bool enable);

/* ---- packet log ---------------------------------------------------------- */

/* Sets the size of the packet log still to be made (negative: the default 65536); aErrParam when not
 * registered or size exceeds 67108864, aErrBusy when the log already exists. */
ORVEX_API aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);

/* Makes the packet log if needed and sets its enabled mark; aErrParam when not registered, aErrResource when
 * the log or its lock cannot be made. */
ORVEX_API aErr aLink_PacketDebug_Enable(uint32_t id);

/* Clears the log's enabled mark (the log stays); aErrParam when not registered, aErrNotReady without a log. */
ORVEX_API aErr aLink_PacketDebug_Disable(uint32_t id);

/* Appends an entry (low 8 bits of direction, length bytes of data); aErrParam when not registered,
 * aErrNotReady without a log, else the log's put result. */
ORVEX_API aErr aLink_PacketDebug_Write(uint32_t id, uint32_t direction, uint32_t length, const uint8_t* data);

/* Takes the oldest entry; *length holds the buffer's capacity on entry. aErrParam when not registered,
 * aErrNotReady without a log, aErrNotFound when empty, aErrOverrun when the entry does not fit. */
ORVEX_API aErr aLink_PacketDebug_Read(uint32_t id, uint32_t* direction, uint32_t* length, uint8_t* buffer);

ORVEX_END_C

#endif /* ORVEX_ALINK_H */
