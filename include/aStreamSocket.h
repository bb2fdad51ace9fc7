/* A stream over a TCP connection to a module on an IPv4 network. It never
 * blocks: a read with nothing waiting answers aErrNotReady at once, writes
 * retry in short pauses, and a broken connection is made again by the read or
 * write that notices it. When making it again fails (the module is away),
 * reads and writes answer aErrConnection and the next read or write after a
 * pause tries again, the pause 20 ms after the first failure and doubling to
 * 1 s at most (mended: one failure used to be final). A connection the module
 * closed in order is not made again by reads, which answer aErrNotReady.
 *
 * A write the socket does not take at once waits until the socket is writable
 * again, at most 60 ms, and tries again. After the tenth try in a row that
 * sent nothing it gives up at once, without a further pause, and answers
 * aErrTimeout with the rest of the block unsent; a try that sends part of the
 * block starts the count anew. */
#ifndef ORVEX_ASTREAMSOCKET_H
#define ORVEX_ASTREAMSOCKET_H

#include "aError.h"
#include "aStream.h"

ORVEX_BEGIN_C

/* Connects to address (IPv4, network byte order) and port (waiting at most about 5 s) and puts the new stream
 * in *stream; aErrResource when the place is missing or the connection or the stream cannot be made. */
ORVEX_API aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream);

ORVEX_END_C

#endif /* ORVEX_ASTREAMSOCKET_H */
