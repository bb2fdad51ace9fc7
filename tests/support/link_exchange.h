// The exchange that link tests and benchmarks use to prove a link works end
// to end: a UEI read of the controller's firmware version (address 2, command
// 3, option 12, index 0) and the reply the simulator's hub8 gives to it.
#ifndef ORVEX_TESTS_SUPPORT_LINK_EXCHANGE_H
#define ORVEX_TESTS_SUPPORT_LINK_EXCHANGE_H

#include <cstdint>

#include "aPacket.h"
#include "tests/support/bytes.h"
#include "tests/support/packets.h"

namespace orvex::test {

// The request's wire bytes: address 2, size 3, command 3, read of option 12, index 0.
inline constexpr uint8_t kReadRequestBytes[] = {2, 3, 3, 0x40 | 12, 0x20};

// The request as a packet.
PacketPtr readRequest();

// A packet filter that accepts the request's reply (7 data bytes, command 3, option 12).
uint8_t isReadReply(const aPacket* p, const void* ref);

// The reply's wire bytes from hub8: firmware value 12040000.
const Bytes& readReply();

// One request through the link and the reply's wire bytes; empty when the put
// failed or no reply came within timeoutMs.
Bytes roundTrip(uint32_t id, uint32_t timeoutMs = 3000);

} // namespace orvex::test

#endif
