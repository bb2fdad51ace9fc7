/*
 * Turns packets into wire bytes and back for tests, and builds and counts the byte pairs that
 * tests compare.
 */
#include "tests/support/packets.h"

using orvex::test::Bytes;

Bytes orvex::test::bytesOf(const aPacket* p) {
    uint8_t raw[aMAX_PACKET_BYTES];
    uint64_t n = 0;
    if (aPacket_GetBytes(p, raw, sizeof raw, &n) != aErrNone) return {};
    return Bytes(raw, raw + n);
}

orvex::test::PacketPtr orvex::test::makePacket(uint8_t address, const Bytes& data) {
    static const uint8_t none = 0;
    return PacketPtr(
        aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.empty() ? &none : data.data()));
}

Bytes orvex::test::syncRequests(int times) {
    Bytes b;
    // Six pairs a round: times = 2 gives 12 pairs, 24 bytes.
    for (int i = 0; i < 6 * times; ++i) b.insert(b.end(), {0xAD, 0x00});
    return b;
}

size_t orvex::test::countPairs(const Bytes& b, uint8_t a0, uint8_t a1) {
    size_t n = 0;
    // Testing i + 1 keeps an empty b from wrapping. Matches may overlap.
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        if (b[i] == a0 && b[i + 1] == a1) ++n;
    }
    return n;
}
