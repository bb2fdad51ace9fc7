/*
 * Wraps the Linux calls for IPv4 TCP sockets and folds errno into a few SockResult values through
 * sockResultOf. A new socket is non-blocking, so a connect may answer in progress; the caller then
 * waits for writability and asks socketPendingError how it ended. Sends and plain receives do not
 * wait in either mode, whereas socketRecvWithin needs a blocking socket and waits by the kernel's
 * receive time-out. The state shared between threads is an atomic start counter; descriptors
 * belong to the caller.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/fdwait.h"

using namespace orvex;

namespace {

// Starts of the socket layer; touched by any thread that makes a socket stream.
std::atomic<uint32_t> sStartups{0};

} // namespace

plat::SockResult orvex::plat::sockResultOf(int err) {
    switch (err) {
        case 0: return kPlatSockOk;
        // EAGAIN and EWOULDBLOCK are the same number on Linux, and a repeated case label would not
        // compile, hence the guard.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return kPlatSockWouldBlock;
        case EINPROGRESS:
        case EALREADY: return kPlatSockInProgress;
        case ECONNABORTED: return kPlatSockAborted;
        case ECONNRESET:
        case EPIPE: return kPlatSockReset;
        case ENOTCONN: return kPlatSockNotConnected;
        case ETIMEDOUT: return kPlatSockTimedOut;
        case ECONNREFUSED: return kPlatSockRefused;
        default: return kPlatSockOther;
    }
}

void orvex::plat::socketStartup(void) {
    // Relaxed order is enough: the count guards no other data.
    sStartups.fetch_add(1, std::memory_order_relaxed);
}

uint32_t orvex::plat::socketStartupCount(void) {
    return sStartups.load(std::memory_order_relaxed);
}

plat::SockResult orvex::plat::socketCreateTcp(plat::Socket* sock) {
    if (!sock) return kPlatSockOther;
    *sock = kPlatSocketNone;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return kPlatSockOther;
    *sock = fd;
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketSetNonBlocking(plat::Socket sock) {
    // The flags are read first so that adding O_NONBLOCK keeps the others.
    int fl = ::fcntl(sock, F_GETFL);
    if (fl < 0) return plat::sockResultOf(errno);
    if (::fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketSetBlocking(plat::Socket sock) {
    int fl = ::fcntl(sock, F_GETFL);
    if (fl < 0) return plat::sockResultOf(errno);
    if (::fcntl(sock, F_SETFL, fl & ~O_NONBLOCK) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketConnect(plat::Socket sock, uint32_t addressNet, uint16_t port) {
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNet;
    int rc = ::connect(sock, reinterpret_cast<const struct sockaddr*>(&sa), sizeof sa);
    if (rc == 0) return kPlatSockOk;
    // A connect interrupted by a signal goes on in the background, like one in progress.
    if (errno == EINTR) return kPlatSockInProgress;
    return plat::sockResultOf(errno);
}

plat::SockResult orvex::plat::socketWaitWritable(plat::Socket sock, uint32_t timeoutMs, bool* ready) {
    short rev = 0;
    int rc = plat::pollOne(sock, POLLOUT, timeoutMs, &rev);
    // An error or hang-up counts as ready too: a refused connect ends the wait, and
    // socketPendingError then gives the reason.
    if (ready) *ready = rc > 0 && (rev & (POLLOUT | POLLERR | POLLHUP)) != 0;
    if (rc < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketWaitReadable(plat::Socket sock, uint32_t timeoutMs, bool* ready) {
    short rev = 0;
    int rc = plat::pollOne(sock, POLLIN, timeoutMs, &rev);
    if (ready) *ready = rc > 0;
    if (rc < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

// The result tells only whether the query worked. After a refused connect it is kPlatSockOk with
// ECONNREFUSED in *err, which sockResultOf can translate.
plat::SockResult orvex::plat::socketPendingError(plat::Socket sock, int* err) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &value, &len) < 0) {
        if (err) *err = errno;
        return plat::sockResultOf(errno);
    }
    if (err) *err = value;
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketSetNoDelay(plat::Socket sock, bool on) {
    int v = on ? 1 : 0;
    if (::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketSetRecvTimeout(plat::Socket sock, uint32_t ms) {
    struct timeval tv;
    // 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec below the million at which
    // the kernel refuses it.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketSetLinger(plat::Socket sock, bool on, uint16_t seconds) {
    struct linger lg;
    lg.l_onoff = on ? 1 : 0;
    lg.l_linger = seconds;
    if (::setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketSend(plat::Socket sock, const uint8_t* data, size_t count, size_t* sent) {
    if (sent) *sent = 0;
    ssize_t n;
    do {
        // MSG_DONTWAIT holds even on a blocking socket, so the kernel may take only part of count
        // and the caller must send the rest. MSG_NOSIGNAL leaves a broken connection to be
        // reported as EPIPE, which becomes kPlatSockReset.
        n = ::send(sock, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return plat::sockResultOf(errno);
    if (sent) *sent = static_cast<size_t>(n);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::socketRecv(plat::Socket sock, uint8_t* buffer, size_t count, bool peek,
                                         size_t* received) {
    if (received) *received = 0;
    ssize_t n;
    do {
        n = ::recv(sock, buffer, count, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return plat::sockResultOf(errno);
    if (received) *received = static_cast<size_t>(n);
    return kPlatSockOk;
}

// The deadline is fixed once, and after a signal the kernel's time-out is set to what is left.
// With 500 ms asked and a signal after 200, the socket is set to 300 and *timeoutSet follows, so
// the next call with 500 sets it again. timeoutSet must not be null.
plat::SockResult orvex::plat::socketRecvWithin(plat::Socket sock, uint8_t* buffer, size_t count, uint32_t timeoutMs,
                                               uint32_t* timeoutSet, size_t* received) {
    if (received) *received = 0;
    if (timeoutMs == 0) timeoutMs = 1; // 0 would mean "for ever" to the kernel
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (*timeoutSet != timeoutMs) {
            const plat::SockResult r = plat::socketSetRecvTimeout(sock, timeoutMs);
            // UINT32_MAX marks the time-out as unknown after a failed change.
            if (r != kPlatSockOk) {
                *timeoutSet = UINT32_MAX;
                return r;
            }
            *timeoutSet = timeoutMs;
        }
        const ssize_t n = ::recv(sock, buffer, count, 0);
        if (n >= 0) {
            if (received) *received = static_cast<size_t>(n);
            return kPlatSockOk;
        }
        // An expired time-out arrives as EAGAIN and becomes kPlatSockWouldBlock.
        if (errno != EINTR) return plat::sockResultOf(errno);
        // A signal cut the wait short: wait out only what is left of it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Less than a whole millisecond is cut to 0 and ends the call; passed on, 0 would switch
        // the time-out off.
        if (left.count() <= 0) return kPlatSockWouldBlock;
        timeoutMs = static_cast<uint32_t>(left.count());
    }
}

void orvex::plat::socketShutdown(plat::Socket sock) {
    // The descriptor stays allocated until socketClose, so its number is not reused while woken
    // threads still work with it.
    if (sock >= 0) (void)::shutdown(sock, SHUT_RDWR);
}

plat::SockResult orvex::plat::socketDup2(plat::Socket source, plat::Socket target) {
    int rc;
    do {
        // dup3 swaps the target in one step, so no other thread can be given the number in
        // between, and unlike dup2 it can set close-on-exec. Equal source and target are refused,
        // which gives kPlatSockOther. EBUSY is a passing race with another open or dup, so it is
        // retried.
        rc = ::dup3(source, target, O_CLOEXEC);
    } while (rc < 0 && (errno == EINTR || errno == EBUSY));
    if (rc < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

void orvex::plat::socketClose(plat::Socket sock) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (sock >= 0) (void)::close(sock);
}
