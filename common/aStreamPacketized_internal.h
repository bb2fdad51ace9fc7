// The serial-line framing: CRC-8, byte stuffing, the frame decoder and the
// framing stream over any inner kind operations. Internal: the serial stream,
// the tests and the fuzzer use it; nothing here is exported.
#ifndef ORVEX_COMMON_ASTREAMPACKETIZED_INTERNAL_H
#define ORVEX_COMMON_ASTREAMPACKETIZED_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "aStream.h"

// Marker of a live framing state.
constexpr uint16_t kPacketizedLive = 0xC0B5;
// Stuffed bytes of one frame without its delimiter: 30 packet bytes, the CRC, one code byte.
constexpr size_t kPacketizedRxMax = 32;
// A whole frame on the line, delimiter included.
constexpr size_t kPacketizedFrameMax = 33;

// CRC-8/MAXIM-DOW (reflected polynomial 0x31, initial 0, no final XOR) of count bytes.
uint8_t _aCrc8(const uint8_t* data, size_t count);

// Stuffs count bytes (count below 254) into out, which needs count + 1 bytes; returns the bytes written.
size_t _aCobsEncode(const uint8_t* data, size_t count, uint8_t* out);

// Unstuffs count bytes into out (room for outSize bytes); false when a code byte is 0,
// points past the end or the result does not fit. *decoded receives the length.
bool _aCobsDecode(const uint8_t* data, size_t count, uint8_t* out, size_t outSize, size_t* decoded);

// Builds the frame of a packet's wire bytes (2 to 30): the bytes and their CRC, stuffed,
// then the 0x00 delimiter. frame needs kPacketizedFrameMax bytes; returns its length, 0 for a bad count.
size_t _aPacketizedBuildFrame(const uint8_t* packet, size_t count, uint8_t* frame);

// Receive side of the framing. Touched by the reading thread only.
struct packetizedRx {
    uint8_t rxFrame[kPacketizedRxMax]; // stuffed bytes of the frame being received; then the tested packet
    size_t rxCount;                    // bytes in rxFrame
    bool rxReady;                      // a tested packet is waiting to be handed out
    size_t rxIndex;                    // next byte of the waiting packet to hand out
    bool rxOverlong;                   // bytes beyond kPacketizedRxMax were dropped from this frame
};

// Empties the receive side.
void _aPacketizedRxInit(packetizedRx* rx);

// Takes one byte from the line: aErrNotReady when it was kept (or a frame passed its tests and its
// packet now waits), aErrPacket when it ended a frame that failed them (the frame is dropped).
aErr _aPacketizedRxFeed(packetizedRx* rx, uint8_t byte);

// Hands out the next byte of the waiting packet; false when none waits.
bool _aPacketizedRxTake(packetizedRx* rx, uint8_t* byte);

// The line below a framing stream: the inner kind's operations and reference.
struct packetizedInner {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    aStreamWaitProc wait;
    void* ref;
};

// Makes a framing stream over inner (its delete runs when the stream is destroyed).
// aErrMemory or aErrResource on failure, and then inner is left to the caller.
aErr _aStream_CreatePacketizedOver(const packetizedInner* inner, aStream** stream);

#endif
