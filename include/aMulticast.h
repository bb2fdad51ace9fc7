/* Multicast endpoints: send or receive single UDP datagrams on an IPv4
 * multicast group. An endpoint is made for one direction and keeps it; it
 * joins the group on the chosen interface, sends out of that interface with a
 * time-to-live of 1 (the local network only) and hears this host's own
 * datagrams too. Unlike the rest of the library these functions answer
 * negative numbers, not aErr values: aMULTICAST_SOCKET_ERROR (-1) when the
 * socket call failed (a receive time-out included), aMULTICAST_NO_ENDPOINT (-2)
 * when the endpoint is missing, aMULTICAST_WRONG_DIRECTION (-3) when the
 * endpoint is of the other direction. An endpoint has no lock: one thread may
 * send on a sending endpoint while another receives on a receiving one, but
 * two threads on one endpoint must take turns. A receiving endpoint hears only
 * the groups it joined itself (IP_MULTICAST_ALL is turned off): by default
 * Linux hands a socket bound to the port the datagrams of every group any
 * socket of the host joined. */
#ifndef ORVEX_AMULTICAST_H
#define ORVEX_AMULTICAST_H

#include "aDefs.h"

ORVEX_BEGIN_C

#define aMULTICAST_SOCKET_ERROR    (-1)
#define aMULTICAST_NO_ENDPOINT     (-2)
#define aMULTICAST_WRONG_DIRECTION (-3)

/* How long aMulticast_Receive waits for a datagram, in milliseconds. */
#define aMULTICAST_RECEIVE_TIMEOUT_MS 1000

/* A multicast endpoint, owned by its creator until aMulticast_Destroy. */
typedef struct aMulticast aMulticast;

/* New endpoint for the group and port on the interface with address interfaceAddress (both IPv4 in network byte
 * order; 0 or 127.0.0.1 is the loop-back interface). sender nonzero makes a sending endpoint, 0 a receiving one
 * bound to the port on every address. Null on any failure: a group that is not a multicast address, an interface
 * address the host does not have, a receiving port already in use, no memory. */
ORVEX_API aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                                        uint8_t sender);

/* Sends data (length bytes) as one datagram to the group and port; the number of bytes sent, or -1 when the
 * socket refuses it (also for null data or a datagram over 65,507 bytes), -2 for a missing endpoint, -3 for a
 * receiving endpoint (nothing is sent). */
ORVEX_API int64_t aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length);

/* Waits up to 1000 ms for one datagram from any sender and stores at most size bytes of it in buffer (the rest of
 * a longer datagram is lost); the number of bytes stored, or -1 after the time-out or a socket error (also for a
 * null buffer), -2 for a missing endpoint, -3 for a sending endpoint. */
ORVEX_API int64_t aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size);

/* Closes the endpoint in *endpoint and sets *endpoint to null; 0, or -2 when the place is missing or holds none. */
ORVEX_API int32_t aMulticast_Destroy(aMulticast** endpoint);

ORVEX_END_C

#endif /* ORVEX_AMULTICAST_H */
