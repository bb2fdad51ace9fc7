/* Sharing one module between processes. A sharing server wraps a link this
 * process opened directly (USB, TCP/IP or serial) and offers it to clients
 * on a TCP endpoint; a client link is an ordinary link whose stream leads to
 * such a server, in this process or another. The server passes the clients'
 * requests to the module one at a time and routes each reply to the client
 * that asked, sends the module's streamed values to every client that
 * enabled streaming, keeps a client's multi-packet byte-sequence write in
 * one piece, and answers discovery beacons on UDP port 8585.
 *
 * Addresses are IPv4 in network byte order (127.0.0.1 is 0x0100007F). */
#ifndef ORVEX_ASHARE_H
#define ORVEX_ASHARE_H

#include "aLink.h"
#include "aStream.h"

ORVEX_BEGIN_C

/* Wraps the link in a sharing server and returns the id of a new client link to it; 0 on failure (a null
 * place, an unknown link, a link already served, a link of another kind than USB, TCP/IP or serial, the
 * server not starting, or the module not telling its address and model within 5 attempts). On entry
 * *interfaceAddress is the interface to serve on (0 or 127.0.0.1: the first interface of the host, or
 * loopback when localOnly is nonzero or the host has none); on success it holds the interface served on,
 * and *port the server's TCP port. The client link takes over the caller's hold on the served link:
 * destroying it releases the served link, whose last release stops the server. After a failure the caller
 * still holds the link.
 * Requests from all clients reach the module one at a time, the clients taking turns. A request that has
 * waited 900 ms (a client's 1000 ms wait for its reply, less the way there and back) is dropped, never sent,
 * and the module's reply is not awaited past that: a client that gave up or left never has a request (a
 * write among them) reach the module late, and a request the module leaves unanswered costs the other
 * clients at most one such wait. A client's queue holds at most 256 requests and the server's 16384; a full
 * one drops its oldest (on the server, the oldest of the client with the most waiting), so no client is
 * refused because another floods.
 * The module's packets that answer no request in flight and are not stream samples (an application's
 * result, a value the module sends on its own, as AppClass::execute and EntityClass::awaitUEI32Val wait for)
 * are passed on, each as a frame of its own: a UEI packet to the client whose request last addressed its
 * module address, command and index, any other packet (and one of an entity no client addressed) to every
 * client that has sent the server anything, each of which keeps what its own waits match. The exception is
 * the late reply of a request given up on (the same module, command, option and index within 4 s): it
 * reaches nobody, neither the client that stopped waiting nor another that asks the same.
 * Stream samples reach each client that enabled streaming in frames of at most 4096 bytes.
 * While the served link is not running (its module's connection dropped and the link is connecting it again)
 * nothing is sent to the module: a UEI request is answered at once with the error reply the module itself
 * would give (its command, its option code with the reply flags, its index with the error bit, error code
 * aErrNotReady), so a get or set through the server answers aErrNotReady; so is one whose reply was due as the
 * connection dropped. Other packets get nothing. The clients stay as they are and are answered again once the
 * link runs.
 * While it is served, the link is the server's to read: every packet of its module goes to the server's
 * clients, none stays on the served link's own queue, so a holder talks to the module through a client link
 * (the one returned here, or aLink_CreateClient), not with the served link's id. */
ORVEX_API uint32_t aLink_CreateServer(uint32_t linkId, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly);

/* With existingId nonzero: one more hold on that link (address and port unused), its id, or 0 when it is not
 * registered. Otherwise the id of a new running client link to the sharing server at address and port
 * (every call makes a new link); 0 when it cannot be made. A client link whose server is gone (its connection
 * closed, or unanswered ZeroMQ heartbeats for 3 s) reports kLinkStatusIOError, so Link::isConnected is false;
 * once the server is back at the same address and port the link connects and resynchronises by itself. A
 * server back at another port is not followed: find it again by discovery (its beacon) and make a new client
 * link, or aLink_Reset once it is back at the old port. A link made while its server is away reports the
 * I/O error from the start.
 * Creation waits up to 2 s for the connection to the server (a server not there by then is no failure: the
 * link reports the I/O error until it comes). Every frame the server sends reaches the link as it arrives
 * and whole, replies and unasked packets alike (the server sends stream packets as they arrive, in frames of
 * at most 4096 bytes). The link's stream owns its socket: a put on a caller's thread sends the request at
 * once when nothing is queued before it and the socket takes it without waiting (else the link's writer
 * sends it; a put never waits for the socket), and a caller awaiting its reply reads it from the socket
 * itself. While idle, the link's threads sleep until something arrives. */
ORVEX_API uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingId);

/* Makes a stream to the sharing server at address and port in *stream: each block written (one or more whole
 * packets) goes out as one frame per packet, and the server's frames are read back byte by byte. A one-byte
 * write answers aErrUnimplemented. A read never waits: with no byte there it answers aErrNotReady at once
 * (aErrIO while the connection to the server is down), and aStream_Wait waits for the next frame. A frame
 * the server cannot take at once (no connection, a full queue) is lost, as an unserved request is; its
 * caller's wait for the reply ends in its own time-out. aErrParam for a null place, aErrMemory or aErrConnection when a socket
 * cannot be made or connected, aErrResource when the stream itself cannot be made. */
ORVEX_API aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);

ORVEX_END_C

#endif /* ORVEX_ASHARE_H */
