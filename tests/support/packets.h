// Packets in tests: one owner per scope, their wire bytes, and the byte runs
// the link engine sends while it brings a module back in step.
#ifndef ORVEX_TESTS_SUPPORT_PACKETS_H
#define ORVEX_TESTS_SUPPORT_PACKETS_H

#include <cstdint>

#include "aPacket.h"
#include "tests/support/bytes.h"

namespace orvex::test {

// A packet's wire bytes (address, size, data); empty when they cannot be had.
Bytes bytesOf(const aPacket* p);

// Owns a packet for one scope and destroys it at the end.
struct PacketPtr {
    aPacket* p = nullptr;
    explicit PacketPtr(aPacket* q = nullptr) : p(q) {}
    ~PacketPtr() {
        if (p) aPacket_Destroy(&p);
    }
    PacketPtr(const PacketPtr&) = delete;
    PacketPtr& operator=(const PacketPtr&) = delete;
    aPacket* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    Bytes bytes() const { return p ? bytesOf(p) : Bytes{}; }
};

// A packet to address with data; holds nullptr when the library refuses it.
PacketPtr makePacket(uint8_t address, const Bytes& data);

// The six sync requests of one resynchronisation start, `times` over.
Bytes syncRequests(int times = 1);

// How often the pair a0 a1 stands in b, at any offset.
size_t countPairs(const Bytes& b, uint8_t a0, uint8_t a1);

} // namespace orvex::test

#endif
