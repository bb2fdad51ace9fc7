/* A stream to a module attached by USB, over the bulk endpoints of the
 * module's own interface (vendor-specific class, subclass 0x88, protocol
 * 0x10) through generic user-mode access. A read hands out the bytes of one
 * IN transfer one by one and starts the next transfer only when they are all
 * out; with nothing to hand out it waits up to 1000 ms for the module before
 * answering aErrNotReady. Writes go out in chunks of at most one packet.
 * Access without root needs the udev rules installed with the library.
 *
 * Stopping a link on this stream is as prompt as on a socket: once the link
 * bounds the stream's waits (aLink_Stop, and so aLink_Destroy and
 * aLink_Reset), a write waiting for the module gives up at that deadline
 * (aErrTimeout; what went out stays sent) and a read waiting in its transfer
 * gives up at once (aErrNotReady). The transfers given up on are cancelled,
 * and deleting the stream aborts whatever is still pending on the IN, OUT and
 * interrupt endpoints before it releases the interface, so the module can be
 * opened again as soon as the stream is gone. (Mended: a write to a module
 * that stopped taking writes used to wait ten times 1000 ms whatever the
 * deadline, so destroy took over five seconds, left the writer thread running
 * with the interface claimed, and a new link or a reset failed with aErrBusy.)
 *
 * Also mended, each so that a write or an open cannot go wrong unseen:
 *   - each chunk of a write waits at most 1000 ms for the module to take it,
 *     instead of without a limit: a module that stops taking writes cannot
 *     hold the writer thread for ever;
 *   - only a chunk that moved less than its size counts towards the ten
 *     attempts after which a write answers aErrWrite, instead of every chunk
 *     that did not complete at once: a write of more than ten packets goes out
 *     whole;
 *   - after a chunk that went out in part, the write goes on with the bytes
 *     not yet sent, instead of sending the same chunk again: the module never
 *     receives a byte twice;
 *   - the module is found by the number its USB serial string parses to
 *     (either form, "RFICB" decimal ".A" or hexadecimal), instead of by a text
 *     ending in eight upper-case hexadecimal digits: a module that USB
 *     discovery reports is one this call can open;
 *   - a module is recognised by the vendor's ID and its own interface
 *     (class 0xFF, subclass 0x88, protocol 0x10), whichever kernel driver is
 *     bound to it: discovery (kLinkTypeUSB) still reports a module whose
 *     interface a kernel driver holds, instead of passing over it, and this
 *     call answers aErrBusy for it, as for any other holder. */
#ifndef ORVEX_ASTREAMUSB_H
#define ORVEX_ASTREAMUSB_H

#include "aError.h"
#include "aStream.h"

ORVEX_BEGIN_C

/* Opens the module whose serial number is serialNumber and puts the new stream in *stream (set to null
 * first). aErrParam when stream is null; aErrNotFound when no such module is attached; aErrBusy when
 * another holder (another process or stream) has claimed its interface or this user may not open it;
 * aErrInitialization when its interface cannot be set up (missing or unusable endpoints, a configuration
 * that does not parse); aErrMemory when memory is short. */
ORVEX_API aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);

ORVEX_END_C

#endif /* ORVEX_ASTREAMUSB_H */
