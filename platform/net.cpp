/*
 * Parses dotted IPv4 text and runs a pair of UDP sockets for broadcast traffic. broadcastOpen must
 * fill a BroadcastSocket before it can be used; broadcastSend then works on one descriptor and
 * broadcastReceive on the other, both without waiting, until broadcastClose sets them back to -1.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace orvex;

bool orvex::plat::ipv4FromText(const char* text, uint32_t* addressNet) {
    if (!text || !addressNet) return false;
    in_addr a{};
    // inet_pton takes exactly the dotted-quad form, unlike inet_aton's shorthands.
    if (::inet_pton(AF_INET, text, &a) != 1) return false;
    *addressNet = a.s_addr;
    return true;
}

bool orvex::plat::broadcastOpen(BroadcastSocket* sock, uint32_t broadcastNet, uint32_t sourceNet, uint16_t port) {
    if (!sock) return false;
    sock->fd = -1;
    sock->sendFd = -1;
    const int on = 1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = broadcastNet;
    // Both options must be set before bind, which otherwise fails when another socket already
    // holds this address and port.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        ::close(fd);
        return false;
    }
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = sourceNet;
    // The source port stays 0, so bind picks a free one. Without SO_BROADCAST, sendto refuses a
    // broadcast address.
    if (out < 0 || ::setsockopt(out, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::bind(out, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        if (out >= 0) ::close(out);
        ::close(fd);
        return false;
    }
    // The descriptors are stored only once both sockets are ready, so an earlier failure leaves -1
    // in both and broadcastClose finds nothing to close.
    sock->fd = fd;
    sock->sendFd = out;
    sock->broadcastNet = broadcastNet;
    sock->port = port;
    return true;
}

bool orvex::plat::broadcastSend(const BroadcastSocket* sock, const uint8_t* data, size_t size) {
    if (!sock || sock->sendFd < 0 || (!data && size)) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sock->port);
    to.sin_addr.s_addr = sock->broadcastNet;
    const ssize_t n = ::sendto(sock->sendFd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(size);
}

long orvex::plat::broadcastReceive(const BroadcastSocket* sock, uint8_t* buffer, size_t size, uint32_t* senderNet) {
    if (!sock || sock->fd < 0 || !buffer) return -1;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(sock->fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return -1;
    if (senderNet) *senderNet = from.sin_addr.s_addr;
    // MSG_TRUNC makes recvfrom report the datagram's full length, so 1500 bytes arriving for a
    // 512-byte buffer give 1500, clamped here to 512. A result of 0 is an empty datagram, not an
    // error.
    return static_cast<long>(static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size);
}

void orvex::plat::broadcastClose(BroadcastSocket* sock) {
    if (!sock) return;
    if (sock->fd >= 0) ::close(sock->fd);
    if (sock->sendFd >= 0) ::close(sock->sendFd);
    sock->fd = -1;
    sock->sendFd = -1;
}
