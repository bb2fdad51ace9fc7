/*
 * Sends and receives IPv4 datagrams, sets multicast options and lists the host's own addresses.
 * Addresses stay in network byte order, while ports are in host order and converted around the
 * system calls. The receive functions end in sTake, which reads one datagram and its sender; those
 * with a time-out poll first and then take without waiting, as the sockets are created blocking.
 * Outcomes use the SockResult values of the TCP layer, and no state is kept between calls.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/fdwait.h"

using namespace orvex;

namespace {

plat::SockResult sSetInt(plat::Socket sock, int level, int name, int value) {
    if (::setsockopt(sock, level, name, &value, sizeof value) < 0) return plat::sockResultOf(errno);
    return plat::kPlatSockOk;
}

sockaddr_in sAddress(uint32_t addressNet, uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = addressNet;
    return sa;
}

// *size may exceed capacity: a 1500-byte datagram read into 512 bytes gives 1500 and the rest is
// lost, so the caller has to compare the two before using the buffer. An empty datagram is
// kPlatSockOk with size 0.
plat::SockResult sTake(plat::Socket sock, uint8_t* buffer, size_t capacity, int flags, size_t* size, uint32_t* fromNet,
                       uint16_t* fromPort) {
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t len = sizeof from;
    // MSG_TRUNC makes the kernel report the datagram's whole length even when only capacity bytes fit.
    const ssize_t n = ::recvfrom(sock, buffer, capacity, flags | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return plat::sockResultOf(errno);
    if (size) *size = static_cast<size_t>(n);
    if (fromNet) *fromNet = from.sin_addr.s_addr;
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return plat::kPlatSockOk;
}

} // namespace

plat::SockResult orvex::plat::udpCreate(plat::Socket* sock) {
    if (!sock) return kPlatSockOther;
    *sock = kPlatSocketNone;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return kPlatSockOther;
    *sock = fd;
    return kPlatSockOk;
}

// Has to come before udpBind, which is where the kernel checks it.
plat::SockResult orvex::plat::udpSetReuseAddress(plat::Socket sock, bool on) {
    return sSetInt(sock, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0);
}

plat::SockResult orvex::plat::udpBind(plat::Socket sock, uint32_t addressNet, uint16_t port) {
    const sockaddr_in sa = sAddress(addressNet, port);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

// Tells which port the kernel chose after a udpBind to port 0. An answer of 0 means that the query
// failed or the socket has no port yet.
uint16_t orvex::plat::udpLocalPort(plat::Socket sock) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t len = sizeof sa;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
    return ntohs(sa.sin_port);
}

plat::SockResult orvex::plat::udpJoinGroup(plat::Socket sock, uint32_t groupNet, uint32_t interfaceNet) {
    ip_mreq mreq;
    std::memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr.s_addr = groupNet;
    mreq.imr_interface.s_addr = interfaceNet;
    if (::setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::udpSetMulticastInterface(plat::Socket sock, uint32_t interfaceNet) {
    in_addr a;
    a.s_addr = interfaceNet;
    if (::setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) < 0) return plat::sockResultOf(errno);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::udpSetMulticastTtl(plat::Socket sock, uint8_t ttl) {
    return sSetInt(sock, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

plat::SockResult orvex::plat::udpSetMulticastLoop(plat::Socket sock, bool on) {
    return sSetInt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

// Off limits the socket to groups it joined itself; on, the Linux default, lets in multicasts for
// groups that other sockets on the host joined.
plat::SockResult orvex::plat::udpSetMulticastAll(plat::Socket sock, bool on) {
    return sSetInt(sock, IPPROTO_IP, IP_MULTICAST_ALL, on ? 1 : 0);
}

plat::SockResult orvex::plat::udpSendTo(plat::Socket sock, const uint8_t* data, size_t size, uint32_t toNet,
                                        uint16_t toPort, size_t* sent) {
    if (sent) *sent = 0;
    const sockaddr_in to = sAddress(toNet, toPort);
    ssize_t n;
    do {
        // One call is one datagram, so there is no loop for a remainder; size 0 sends an empty
        // one.
        n = ::sendto(sock, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return plat::sockResultOf(errno);
    if (sent) *sent = static_cast<size_t>(n);
    return kPlatSockOk;
}

plat::SockResult orvex::plat::udpReceiveFrom(plat::Socket sock, uint8_t* buffer, size_t capacity, uint32_t timeoutMs,
                                             size_t* size, uint32_t* fromNet, uint16_t* fromPort) {
    if (size) *size = 0;
    short rev = 0;
    const int rc = plat::pollOne(sock, POLLIN, timeoutMs, &rev);
    if (rc < 0) return plat::sockResultOf(errno);
    if (rc == 0) return kPlatSockTimedOut;
    // Readable: take the datagram without waiting (another reader of the same socket may have taken it).
    return sTake(sock, buffer, capacity, MSG_DONTWAIT, size, fromNet, fromPort);
}

// Takes one datagram from the first ready socket in array order: if 1 and 3 are ready, *which is 1
// and 3 keeps its datagram for a later call. More than 16 sockets are refused because the poll
// records sit in a fixed array. Time-outs above INT32_MAX are cut to it, as a negative int would
// make poll wait without end.
plat::SockResult orvex::plat::udpReceiveFromAny(const plat::Socket* socks, size_t count, uint8_t* buffer,
                                                size_t capacity, uint32_t timeoutMs, size_t* which, size_t* size,
                                                uint32_t* fromNet) {
    if (size) *size = 0;
    constexpr size_t kMax = 16;
    if (!socks || count == 0 || count > kMax) return kPlatSockOther;
    pollfd fds[kMax];
    for (size_t i = 0; i < count; ++i) fds[i] = {socks[i], POLLIN, 0};
    // One wait, not resumed after a signal: the callers wait in slices and come back.
    const int rc = ::poll(fds, count, static_cast<int>(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs));
    if (rc < 0 && errno == EINTR) return kPlatSockTimedOut;
    if (rc < 0) return plat::sockResultOf(errno);
    if (rc == 0) return kPlatSockTimedOut;
    for (size_t i = 0; i < count; ++i) {
        // POLLERR counts as ready so that the receive in sTake fetches and clears the pending
        // error; *which then names the failing socket.
        if (!(fds[i].revents & (POLLIN | POLLERR))) continue;
        if (which) *which = i;
        return sTake(socks[i], buffer, capacity, MSG_DONTWAIT, size, fromNet, nullptr);
    }
    // Reached when poll reported only other events, such as POLLNVAL for a descriptor that is not
    // open.
    return kPlatSockWouldBlock;
}

// Passes no MSG_DONTWAIT, so on a blocking socket it waits for a datagram with no time limit of
// its own.
plat::SockResult orvex::plat::udpReceive(plat::Socket sock, uint8_t* buffer, size_t capacity, size_t* size) {
    if (size) *size = 0;
    return sTake(sock, buffer, capacity, 0, size, nullptr, nullptr);
}

bool orvex::plat::ipv4Addresses(uint32_t* addresses, size_t max, size_t* count) {
    if (count) *count = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    size_t n = 0;
    // Stops at max, so a *count equal to max may mean that more addresses exist.
    for (ifaddrs* i = list; i && n < max; i = i->ifa_next) {
        // ifa_addr is null for an interface without an address and must be tested before the
        // family is read. Loopback passes, since only IFF_UP is asked for.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        sockaddr_in sa;
        std::memcpy(&sa, i->ifa_addr, sizeof sa);
        if (addresses) addresses[n] = sa.sin_addr.s_addr;
        ++n;
    }
    ::freeifaddrs(list);
    if (count) *count = n;
    return true;
}

bool orvex::plat::ipv4ToText(uint32_t addressNet, char* text, size_t capacity) {
    if (!text || capacity < INET_ADDRSTRLEN) return false;
    in_addr a;
    a.s_addr = addressNet;
    return ::inet_ntop(AF_INET, &a, text, static_cast<socklen_t>(capacity)) != nullptr;
}
