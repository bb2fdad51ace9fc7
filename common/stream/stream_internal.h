// Internals of the stream family: the stream record shared by the generic
// operations and the stream kinds, and the serial-line framing (CRC-8, byte
// stuffing, the frame decoder and the framing stream over any inner kind
// operations) that the serial stream, the tests and the fuzzer use. Nothing
// here is exported.
#ifndef ORVEX_COMMON_STREAM_STREAM_INTERNAL_H
#define ORVEX_COMMON_STREAM_STREAM_INTERNAL_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "aStream.h"

namespace orvex::stream {
// A kind's hook that bounds the waits inside its operations in time (a write
// waiting for room, a reconnect waiting for the peer): from the call on, an
// operation still waiting when the steady clock passes `until` gives up
// (aErrTimeout), also one already in progress on another thread.
// time_point::max() lifts the bound.
using WaitLimitProc = void (*)(std::chrono::steady_clock::time_point until, void* procRef);
// A kind's write that never waits: aErrNone when the whole block went at once,
// aErrNotReady when none of it could go without waiting (nothing was written);
// a block that went out only in part is kept by the kind, whose next write (or
// finishWrite) sends the rest first, and aErrAsyncReturn is answered. Nothing
// here waits for the socket, so a caller's thread may use it.
using TryWriteProc = aErr (*)(const uint8_t* data, size_t count, void* procRef);
// A kind's write of what its write that never waits left unsent, waiting and
// giving up as the kind's write does: aErrNone when nothing was left.
using FinishWriteProc = aErr (*)(void* procRef);
// A kind's read of one byte that never waits and never repairs the line: aErrNone
// with the byte, aErrNotReady when none is there now, aErrBusy when the line needs
// what only the kind's get does (a connection found lost or closed): nothing of
// that is consumed, so the next get meets it as it would have.
using TryGetProc = aErr (*)(uint8_t* byte, void* procRef);
} // namespace orvex::stream

struct aStream {
    // Written at creation and by aStream_Destroy only; the caller must not
    // destroy a stream while another thread still uses it.
    uint16_t live;
    // The kind's operations and reference: set at creation, read-only after.
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    void* procRef;
    // Set by the stream's maker (usually before the stream is shared); read by the reading thread.
    std::atomic<aStreamWaitProc> waitProc;
    // Set by the maker of a kind whose operations can wait (null: they never do); read by limitWaits.
    std::atomic<orvex::stream::WaitLimitProc> waitLimitProc;
    // Set by the maker of a kind that can write without waiting (null: it cannot); read by tryWrite.
    std::atomic<orvex::stream::TryWriteProc> tryWriteProc;
    // Set with tryWriteProc by a kind that keeps what a try-write left (null: none); read by finishWrite.
    std::atomic<orvex::stream::FinishWriteProc> finishWriteProc;
    // Set by the maker of a kind that can read without waiting or repairing (null: it cannot); read by tryGet.
    std::atomic<orvex::stream::TryGetProc> tryGetProc;
    // Push-back ring: bytes handed back by an incomplete read, read again
    // before anything new. Touched by the reading thread only.
    uint8_t* pushData;
    uint32_t pushCount;
    uint32_t pushCapacity;
    uint32_t pushRead;
    uint32_t pushWrite;
};

namespace orvex::stream {

// Marker of a live stream; cleared when it is destroyed.
constexpr uint16_t kStreamLive = 0x4321;
// Marker of a live stream buffer (the state of a pipe) and of a log stream's state.
constexpr uint32_t kStreamBufferLive = 0xCDEF;
// Step by which the push-back area grows.
constexpr uint32_t kStreamPushBackStep = 512;

// True when stream points at a record carrying the live marker.
inline bool isLive(const aStream* stream) {
    return stream != nullptr && stream->live == kStreamLive;
}

// Puts n bytes back in front of whatever the push-back area holds, in their
// order, so they are the next bytes read; aErrResource when the area cannot grow.
aErr unread(aStream* stream, const uint8_t* bytes, size_t n);

// Bounds every wait inside the stream's operations, also one in progress on
// another thread, by until (see WaitLimitProc); a kind that never waits inside
// an operation has no hook and needs none. aErrParam for a dead stream.
aErr limitWaits(aStream* stream, std::chrono::steady_clock::time_point until);

// Sets the kind's wait-limit hook; aErrParam for a dead stream.
aErr setWaitLimitProc(aStream* stream, WaitLimitProc proc);

// Writes count bytes only if they can go without waiting (see TryWriteProc):
// aErrNone, aErrAsyncReturn (part went, the rest is kept for finishWrite),
// aErrNotReady (nothing written), aErrMode for a kind that cannot promise
// that, aErrParam for a dead stream or missing data.
aErr tryWrite(aStream* stream, const uint8_t* data, size_t count);

// Sets the kind's write that never waits; aErrParam for a dead stream.
aErr setTryWriteProc(aStream* stream, TryWriteProc proc);

// Sends what tryWrite left of a block that went out in part (see TryWriteProc),
// waiting as the kind's write waits: aErrNone when nothing was left or the kind
// keeps nothing, aErrParam for a dead stream. Only whoever writes the stream
// may call it, one write at a time.
aErr finishWrite(aStream* stream);

// Sets the kind's finishing write; aErrParam for a dead stream.
aErr setFinishWriteProc(aStream* stream, FinishWriteProc proc);

// Test hook: how many times a socket stream's write paused for the socket on
// the calling thread so far (a caller's thread that only queues must show none).
uint64_t socketWritePausesForTest();

// Test hook: connects socket streams of this process have begun so far (creations and reconnects).
uint64_t socketConnectsForTest();

// Reads one byte only if it is there and the line needs nothing (see TryGetProc),
// bytes handed back first: aErrNone, aErrNotReady, aErrBusy, aErrMode for a kind
// that cannot promise that, aErrParam for a dead stream or missing byte. Only the
// thread that reads the stream may call it.
aErr tryGet(aStream* stream, uint8_t* byte);

// True when the stream's kind has a read that never waits (see TryGetProc).
bool canTryGet(const aStream* stream);

// Sets the kind's read that never waits; aErrParam for a dead stream.
aErr setTryGetProc(aStream* stream, TryGetProc proc);

// Test hook: number of threads blocked in the wait of a pipe stream, or -1
// when the stream is not a live pipe.
int pipeWaitersForTest(aStream* pipe);

// ---- serial-line framing (aStreamPacketized.cpp) ----------------------------

// Marker of a live framing state.
constexpr uint16_t kPacketizedLive = 0xC0B5;
// Stuffed bytes of one frame without its delimiter: 30 packet bytes, the CRC, one code byte.
constexpr size_t kPacketizedRxMax = 32;
// A whole frame on the line, delimiter included.
constexpr size_t kPacketizedFrameMax = 33;

// CRC-8/MAXIM-DOW (reflected polynomial 0x31, initial 0, no final XOR) of count bytes.
uint8_t crc8(const uint8_t* data, size_t count);

// Stuffs count bytes (count below 254) into out, which needs count + 1 bytes; returns the bytes written.
size_t cobsEncode(const uint8_t* data, size_t count, uint8_t* out);

// Unstuffs count bytes into out (room for outSize bytes); false when a code byte is 0,
// points past the end or the result does not fit. *decoded receives the length.
bool cobsDecode(const uint8_t* data, size_t count, uint8_t* out, size_t outSize, size_t* decoded);

// Builds the frame of a packet's wire bytes (2 to 30): the bytes and their CRC, stuffed,
// then the 0x00 delimiter. frame needs kPacketizedFrameMax bytes; returns its length, 0 for a bad count.
size_t buildFrame(const uint8_t* packet, size_t count, uint8_t* frame);

// Receive side of the framing. Touched by the reading thread only.
struct PacketizedRx {
    uint8_t rxFrame[kPacketizedRxMax]; // stuffed bytes of the frame being received; then the tested packet
    size_t rxCount;                    // bytes in rxFrame
    bool rxReady;                      // a tested packet is waiting to be handed out
    size_t rxIndex;                    // next byte of the waiting packet to hand out
    bool rxOverlong;                   // bytes beyond kPacketizedRxMax were dropped from this frame
};

// Empties the receive side.
void rxInit(PacketizedRx* rx);

// Takes one byte from the line: aErrNotReady when it was kept (or a frame passed its tests and its
// packet now waits), aErrPacket when it ended a frame that failed them (the frame is dropped).
aErr rxFeed(PacketizedRx* rx, uint8_t byte);

// Hands out the next byte of the waiting packet; false when none waits.
bool rxTake(PacketizedRx* rx, uint8_t* byte);

// The line below a framing stream: the inner kind's operations and reference.
struct PacketizedInner {
    aStreamGetProc get;
    aStreamPutProc put;
    aStreamWriteProc write;
    aStreamDeleteProc del;
    aStreamWaitProc wait;
    void* ref;
    WaitLimitProc limit; // may be null: the inner operations never wait
};

// Makes a framing stream over inner (its delete runs when the stream is destroyed).
// aErrMemory or aErrResource on failure, and then inner is left to the caller.
aErr createPacketizedOver(const PacketizedInner* inner, aStream** stream);

} // namespace orvex::stream

#endif
