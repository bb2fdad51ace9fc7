// IPv4 UDP sockets with multicast, and the host's IPv4 address table: the
// thin Linux layer under discovery and the multicast endpoints. Addresses are
// IPv4 in network byte order, ports in host order. Every call answers one of
// the SockResult conditions of platform/socket.h (sockets are the same
// descriptors, closed with socketClose).
#ifndef ORVEX_PLATFORM_UDP_H
#define ORVEX_PLATFORM_UDP_H

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace orvex::plat {

// New blocking, close-on-exec IPv4 UDP socket in *sock; kPlatSockOther on failure (*sock is then kPlatSocketNone).
SockResult udpCreate(Socket* sock);

// Address reuse (SO_REUSEADDR) on or off.
SockResult udpSetReuseAddress(Socket sock, bool on);

// Binds to the address (0: any) and port (0: system-chosen).
SockResult udpBind(Socket sock, uint32_t addressNet, uint16_t port);

// The local port the socket is bound to, 0 when it cannot be read.
uint16_t udpLocalPort(Socket sock);

// Joins the multicast group on the interface with that address (0: the kernel's choice);
// kPlatSockOther when the group is not a multicast address or the interface has no such address.
SockResult udpJoinGroup(Socket sock, uint32_t groupNet, uint32_t interfaceNet);

// Sends multicast datagrams out of the interface with that address.
SockResult udpSetMulticastInterface(Socket sock, uint32_t interfaceNet);

// Multicast time-to-live (hops).
SockResult udpSetMulticastTtl(Socket sock, uint8_t ttl);

// Whether this host's own multicast datagrams are delivered to its own sockets.
SockResult udpSetMulticastLoop(Socket sock, bool on);

// Off: the socket hears only the groups it joined itself, on the interfaces it joined them on
// (on, the Linux default, it also hears groups that any other socket joined on its port).
SockResult udpSetMulticastAll(Socket sock, bool on);

// Sends one datagram to the address and port; *sent receives the bytes taken (0 on failure).
SockResult udpSendTo(Socket sock, const uint8_t* data, size_t size, uint32_t toNet, uint16_t toPort, size_t* sent);

// Waits up to timeoutMs for one datagram and takes it. At most capacity bytes are stored in buffer; *size receives
// the datagram's whole length (more than capacity when it was cut), *fromNet and *fromPort its sender (each may be
// null). kPlatSockTimedOut when nothing came in time.
SockResult udpReceiveFrom(Socket sock, uint8_t* buffer, size_t capacity, uint32_t timeoutMs, size_t* size,
                          uint32_t* fromNet, uint16_t* fromPort);

// As udpReceiveFrom, from whichever of count sockets has a datagram first; *which receives its index.
SockResult udpReceiveFromAny(const Socket* socks, size_t count, uint8_t* buffer, size_t capacity, uint32_t timeoutMs,
                             size_t* which, size_t* size, uint32_t* fromNet);

// One datagram with the receive time-out set on the socket (socketSetRecvTimeout); no retry after a signal.
// *size as udpReceiveFrom; kPlatSockWouldBlock when the time-out ran out.
SockResult udpReceive(Socket sock, uint8_t* buffer, size_t capacity, size_t* size);

// Stores the IPv4 addresses of the host's interfaces that are up, in the kernel's order, at most max of them,
// and their number in *count. False (with *count 0) when the table cannot be read.
bool ipv4Addresses(uint32_t* addresses, size_t max, size_t* count);

// Writes the address as dotted text ("192.0.2.1") into text, terminated; false when capacity is below 16.
bool ipv4ToText(uint32_t addressNet, char* text, size_t capacity);

} // namespace orvex::plat

#endif
