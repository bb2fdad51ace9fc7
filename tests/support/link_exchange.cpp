/*
 * Sends one fixed read request over a link and picks out its reply by size and leading bytes.
 */
#include "tests/support/link_exchange.h"

#include "aLink.h"

orvex::test::PacketPtr orvex::test::readRequest() {
    return makePacket(kReadRequestBytes[0], Bytes(kReadRequestBytes + 2, kReadRequestBytes + sizeof kReadRequestBytes));
}

uint8_t orvex::test::isReadReply(const aPacket* p, const void*) {
    // The size test comes first, so data is read only when seven bytes are there.
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 12;
}

const orvex::test::Bytes& orvex::test::readReply() {
    // The last four bytes, 0x00B7B740, are 12040000.
    static const Bytes reply = {2, 7, 3, 12, 0, 0x00, 0xB7, 0xB7, 0x40};
    return reply;
}

orvex::test::Bytes orvex::test::roundTrip(uint32_t id, uint32_t timeoutMs) {
    PacketPtr req = readRequest();
    if (aLink_PutPacket(id, req.p) != aErrNone) return {};
    PacketPtr reply{aLink_AwaitFirst(id, isReadReply, nullptr, timeoutMs)};
    return reply.bytes();
}
