// Parsing IPv4 text and the UDP broadcast socket of the loopback beacon: the
// thin Linux layer under the sharing family's interface helpers and its
// beacon (writing dotted text is platform/udp.h's ipv4ToText). Addresses are
// IPv4 in network byte order, ports in host order.
#ifndef ORVEX_PLATFORM_NET_H
#define ORVEX_PLATFORM_NET_H

#include <cstddef>
#include <cstdint>

namespace orvex::plat {

// Longest dotted IPv4 text with its terminating zero ("255.255.255.255").
constexpr size_t kIPv4TextSize = 16;

// Parses dotted IPv4 text (exactly four decimal parts, nothing around them); false when it is not one.
bool ipv4FromText(const char* text, uint32_t* addressNet);

// A UDP socket that sends to a broadcast address and receives what is broadcast to it on one port.
// Descriptor -1 when there is none.
struct BroadcastSocket {
    int fd = -1;               // bound to the broadcast address and port: receives
    int sendFd = -1;           // bound to the source address: sends, so receivers see that address
    uint32_t broadcastNet = 0; // where sends go
    uint16_t port = 0;         // host order
};

// Opens a non-blocking, close-on-exec receiving socket bound to the broadcast address and port with
// address and port reuse (so every process on this host that listens there hears each beacon), and a
// sending socket bound to sourceNet that may broadcast. False (and nothing open) when any step fails.
bool broadcastOpen(BroadcastSocket* sock, uint32_t broadcastNet, uint32_t sourceNet, uint16_t port);

// Sends one datagram to the broadcast address and port without waiting; false when it was not sent.
bool broadcastSend(const BroadcastSocket* sock, const uint8_t* data, size_t size);

// Receives one datagram without waiting: its length (a longer datagram is cut to size), with the
// sender's address in *senderNet; -1 when none is waiting or on error.
long broadcastReceive(const BroadcastSocket* sock, uint8_t* buffer, size_t size, uint32_t* senderNet);

// Closes both sockets; harmless on closed ones.
void broadcastClose(BroadcastSocket* sock);

} // namespace orvex::plat

#endif
