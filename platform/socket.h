// IPv4 TCP sockets: the thin Linux layer under the socket stream.
// Every call reports one of the conditions the stream logic tells apart, so the
// errno switch lives here and nowhere above.
#ifndef ORVEX_PLATFORM_SOCKET_H
#define ORVEX_PLATFORM_SOCKET_H

#include "aError.h"

namespace orvex::plat {

// A socket descriptor; kPlatSocketNone when there is none.
typedef int Socket;
constexpr Socket kPlatSocketNone = -1;

// Outcome of a socket call, in the terms the stream logic distinguishes.
typedef enum SockResult {
    kPlatSockOk = 0,
    kPlatSockWouldBlock,   // EAGAIN / EWOULDBLOCK
    kPlatSockInProgress,   // EINPROGRESS / EALREADY
    kPlatSockAborted,      // ECONNABORTED
    kPlatSockReset,        // ECONNRESET, and EPIPE (a send on a connection the peer already reset)
    kPlatSockNotConnected, // ENOTCONN
    kPlatSockTimedOut,     // ETIMEDOUT
    kPlatSockRefused,      // ECONNREFUSED
    kPlatSockOther         // anything else
} SockResult;

// Maps an errno value to the condition above.
SockResult sockResultOf(int err);

// Counts the starts of the socket layer (nothing to start on Linux; the count lets tests see it happens once).
void socketStartup(void);

// Number of socketStartup calls in this process.
uint32_t socketStartupCount(void);

// New non-blocking, close-on-exec IPv4 TCP socket in *sock; kPlatSockOther on failure.
SockResult socketCreateTcp(Socket* sock);

// Switches the socket to non-blocking mode.
SockResult socketSetNonBlocking(Socket sock);

// Switches the socket to blocking mode. Calls below that say they do not wait
// still do not; only socketRecvWithin then waits, up to its time-out.
SockResult socketSetBlocking(Socket sock);

// Starts a connection to the IPv4 address (network byte order) and port (host order);
// kPlatSockInProgress while a non-blocking connect is under way.
SockResult socketConnect(Socket sock, uint32_t addressNet, uint16_t port);

// Waits up to timeoutMs until the socket is writable or reports an error condition; *ready tells which.
SockResult socketWaitWritable(Socket sock, uint32_t timeoutMs, bool* ready);

// Waits up to timeoutMs until the socket has something to read (data, end or error); *ready tells which.
SockResult socketWaitReadable(Socket sock, uint32_t timeoutMs, bool* ready);

// Reads the socket's pending error into *err (an errno value, 0 for none) and clears it.
SockResult socketPendingError(Socket sock, int* err);

// TCP no-delay on or off.
SockResult socketSetNoDelay(Socket sock, bool on);

// Receive time-out in milliseconds, 0 for none.
SockResult socketSetRecvTimeout(Socket sock, uint32_t ms);

// Linger on/off with a time in seconds (on with 0: closing drops unsent data and resets the connection).
SockResult socketSetLinger(Socket sock, bool on, uint16_t seconds);

// Sends without waiting and without SIGPIPE; *sent receives the bytes taken (0 on failure).
SockResult socketSend(Socket sock, const uint8_t* data, size_t count, size_t* sent);

// Receives up to count bytes without waiting, consuming them or only peeking;
// kPlatSockOk with *received 0 means the peer closed the connection in order.
SockResult socketRecv(Socket sock, uint8_t* buffer, size_t count, bool peek, size_t* received);

// On a blocking socket: receives up to count bytes, waiting up to timeoutMs (at
// least 1) for the first; kPlatSockWouldBlock when none came by then, kPlatSockOk
// with *received 0 when the peer closed the connection in order. *timeoutSet is
// the receive time-out the caller last gave this socket (UINT32_MAX when it does
// not know); it is set again only when it differs, and kept up to date.
SockResult socketRecvWithin(Socket sock, uint8_t* buffer, size_t count, uint32_t timeoutMs, uint32_t* timeoutSet,
                            size_t* received);

// Stops both directions of a connection (wakes threads waiting on it); errors are ignored.
void socketShutdown(Socket sock);

// Makes the descriptor number target name the socket source (dropping what target named before).
SockResult socketDup2(Socket source, Socket target);

// Closes the descriptor; kPlatSocketNone is ignored.
void socketClose(Socket sock);

} // namespace orvex::plat

#endif
