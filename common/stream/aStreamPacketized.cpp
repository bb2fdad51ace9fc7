// The framing layer of serial links: each packet written becomes one frame
// (packet bytes, CRC-8, byte-stuffed, 0x00 delimiter); frames read are tested
// and unstuffed, and their packet bytes handed out one at a time.
#include <array>
#include <chrono>
#include <cstring>
#include <new>

#include "aPacket.h"
#include "common/stream/stream_internal.h"
#include "aTime.h"

using namespace orvex;

namespace {

constexpr std::array<uint8_t, 256> sMakeCrcTable() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
        t[i] = crc;
    }
    return t;
}

constexpr std::array<uint8_t, 256> kCrcTable = sMakeCrcTable();

// The framing stream's state (its procRef).
struct packetizedState {
    uint16_t live;                 // stream::kPacketizedLive; written at creation and by the delete only
    stream::PacketizedInner inner; // set at creation, read-only after
    stream::PacketizedRx rx;       // receive side from here on: the reading thread only
    bool rxDropped;                // the wait ended a frame that failed its tests: the next get says so
    aPacket* txPacket;             // transmit side from here on: the writing thread only
    uint8_t txFrame[stream::kPacketizedFrameMax];
    size_t txCount;
};

inline packetizedState* sLive(void* ref) {
    auto* st = static_cast<packetizedState*>(ref);
    return (st && st->live == stream::kPacketizedLive) ? st : nullptr;
}

aErr sInnerWrite(packetizedState* st, const uint8_t* data, size_t count) {
    if (st->inner.write) return st->inner.write(data, count, st->inner.ref);
    if (!st->inner.put) return aErrMode;
    for (size_t i = 0; i < count; ++i) {
        aErr e = st->inner.put(&data[i], st->inner.ref);
        if (e != aErrNone) return e;
    }
    return aErrNone;
}

aErr sFramedGet(uint8_t* byte, void* ref) {
    packetizedState* st = sLive(ref);
    if (!st || !byte) return aErrParam;
    if (st->rxDropped) {
        st->rxDropped = false;
        return aErrPacket;
    }
    if (stream::rxTake(&st->rx, byte)) return aErrNone;
    uint8_t b = 0;
    // A failing line below looks like an idle one.
    if (!st->inner.get || st->inner.get(&b, st->inner.ref) != aErrNone) return aErrNotReady;
    return stream::rxFeed(&st->rx, b);
}

aErr sFramedPut(const uint8_t* byte, void* ref) {
    packetizedState* st = sLive(ref);
    if (!st || !byte) return aErrParam;
    // A byte written on its own goes out as it is, unframed.
    if (st->inner.put) return st->inner.put(byte, st->inner.ref);
    if (st->inner.write) return st->inner.write(byte, 1, st->inner.ref);
    return aErrMode;
}

aErr sFramedWrite(const uint8_t* data, size_t count, void* ref) {
    packetizedState* st = sLive(ref);
    if (!st || (!data && count)) return aErrParam;
    aErr result = aErrNone;
    bool refused = false;
    for (size_t i = 0; i < count; ++i) {
        if (aPacket_AddByte(st->txPacket, data[i]) != aErrNone) {
            // A refused byte (a size above 28, a zero address) leaves nothing to
            // resynchronise on: the assembly starts over and the rest of this
            // block goes with it, so the next packet written is framed cleanly
            // instead of everything after being refused for the life of the stream.
            aPacket_Reset(st->txPacket);
            refused = true;
            break;
        }
        if (!aPacket_IsComplete(st->txPacket)) continue;
        uint8_t wire[aMAX_PACKET_BYTES];
        uint64_t n = 0;
        aErr e = aPacket_GetBytes(st->txPacket, wire, sizeof wire, &n);
        aPacket_Reset(st->txPacket);
        if (e != aErrNone) {
            result = e;
            continue;
        }
        st->txCount = stream::buildFrame(wire, static_cast<size_t>(n), st->txFrame);
        e = sInnerWrite(st, st->txFrame, st->txCount);
        if (e != aErrNone) result = e;
    }
    if (refused && result == aErrNone) result = aErrPacket;
    return result;
}

// Waits until a get has something to tell: a byte of a tested packet, or that
// a frame was dropped. Line bytes that only go into the frame being received
// (noise without a delimiter among them) are taken here as they arrive, so a
// noisy line never looks readable to a reader that then finds nothing, and
// noise drains at the speed of the line instead of one byte per wake-up.
aErr sFramedWait(uint32_t timeoutMs, void* ref) {
    packetizedState* st = sLive(ref);
    if (!st) return aErrParam;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool woken = false;
    for (;;) {
        if (st->rx.rxReady || st->rxDropped) return aErrNone;
        bool took = false;
        uint8_t b = 0;
        while (st->inner.get && st->inner.get(&b, st->inner.ref) == aErrNone) {
            took = true;
            if (stream::rxFeed(&st->rx, b) == aErrPacket) {
                st->rxDropped = true;
                return aErrNone;
            }
            if (st->rx.rxReady) return aErrNone;
            if (Clock::now() >= until) return aErrTimeout; // a line that never pauses still lets the reader look up
        }
        // The line below said it was readable yet had nothing: that is its caller's to judge.
        if (woken && !took) return aErrNone;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return aErrTimeout;
        if (!st->inner.wait) {
            aTime_MSSleep(1);
            return aErrNone;
        }
        const aErr w = st->inner.wait(static_cast<uint32_t>(left), st->inner.ref);
        if (w != aErrNone) return w;
        woken = true;
    }
}

void sFramedLimit(std::chrono::steady_clock::time_point until, void* ref) {
    packetizedState* st = sLive(ref);
    if (st && st->inner.limit) st->inner.limit(until, st->inner.ref);
}

aErr sFramedDelete(void* ref) {
    packetizedState* st = sLive(ref);
    if (!st) return aErrParam;
    aErr result = st->inner.del ? st->inner.del(st->inner.ref) : aErrNone;
    aPacket_Destroy(&st->txPacket);
    st->live = 0;
    delete st;
    return result;
}

} // namespace

uint8_t orvex::stream::crc8(const uint8_t* data, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) crc = kCrcTable[crc ^ data[i]];
    return crc;
}

size_t orvex::stream::cobsEncode(const uint8_t* data, size_t count, uint8_t* out) {
    size_t codeAt = 0;
    size_t o = 1;
    uint8_t code = 1;
    for (size_t i = 0; i < count; ++i) {
        if (data[i] == 0) {
            out[codeAt] = code;
            codeAt = o++;
            code = 1;
            continue;
        }
        out[o++] = data[i];
        if (++code == 0xFF) {
            out[codeAt] = code;
            codeAt = o++;
            code = 1;
        }
    }
    out[codeAt] = code;
    return o;
}

bool orvex::stream::cobsDecode(const uint8_t* data, size_t count, uint8_t* out, size_t outSize, size_t* decoded) {
    size_t i = 0;
    size_t o = 0;
    while (i < count) {
        const size_t code = data[i];
        if (code == 0 || i + code > count) return false;
        for (size_t k = i + 1; k < i + code; ++k) {
            if (o >= outSize) return false;
            out[o++] = data[k];
        }
        i += code;
        if (code != 0xFF && i < count) {
            if (o >= outSize) return false;
            out[o++] = 0;
        }
    }
    if (decoded) *decoded = o;
    return true;
}

size_t orvex::stream::buildFrame(const uint8_t* packet, size_t count, uint8_t* frame) {
    if (!packet || !frame || count < 2 || count > aMAX_PACKET_BYTES) return 0;
    uint8_t body[aMAX_PACKET_BYTES + 1];
    std::memcpy(body, packet, count);
    body[count] = stream::crc8(packet, count);
    size_t n = stream::cobsEncode(body, count + 1, frame);
    frame[n++] = 0x00;
    return n;
}

void orvex::stream::rxInit(stream::PacketizedRx* rx) {
    std::memset(rx, 0, sizeof *rx);
}

aErr orvex::stream::rxFeed(stream::PacketizedRx* rx, uint8_t byte) {
    if (byte != 0) {
        if (rx->rxCount < stream::kPacketizedRxMax)
            rx->rxFrame[rx->rxCount++] = byte;
        else
            rx->rxOverlong = true;
        return aErrNotReady;
    }
    if (rx->rxCount == 0) return aErrNotReady; // a stray delimiter: nothing to test
    uint8_t plain[stream::kPacketizedRxMax];
    size_t len = 0;
    const bool decoded = stream::cobsDecode(rx->rxFrame, rx->rxCount, plain, sizeof plain, &len);
    const bool overlong = rx->rxOverlong;
    rx->rxCount = 0;
    rx->rxOverlong = false;
    // A frame that lost bytes to the length limit is damaged even if what was
    // kept happens to decode and check.
    if (!decoded || overlong || len < 3 || len != size_t(plain[1]) + 3 ||
        stream::crc8(plain, len - 1) != plain[len - 1])
        return aErrPacket;
    std::memcpy(rx->rxFrame, plain, len - 1);
    rx->rxCount = len - 1;
    rx->rxIndex = 0;
    rx->rxReady = true;
    return aErrNotReady;
}

bool orvex::stream::rxTake(stream::PacketizedRx* rx, uint8_t* byte) {
    if (!rx->rxReady) return false;
    *byte = rx->rxFrame[rx->rxIndex++];
    if (rx->rxIndex >= rx->rxCount) {
        rx->rxReady = false;
        rx->rxIndex = 0;
        rx->rxCount = 0;
    }
    return true;
}

aErr orvex::stream::createPacketizedOver(const stream::PacketizedInner* inner, aStream** stream) {
    if (!inner || !stream) return aErrParam;
    *stream = nullptr;
    auto* st = new (std::nothrow) packetizedState;
    if (!st) return aErrMemory;
    st->inner = *inner;
    stream::rxInit(&st->rx);
    st->rxDropped = false;
    st->txCount = 0;
    st->txPacket = aPacket_Create();
    if (!st->txPacket) {
        delete st;
        return aErrMemory;
    }
    st->live = stream::kPacketizedLive;
    aStream* s = aStream_Create(sFramedGet, sFramedPut, sFramedWrite, sFramedDelete, st);
    if (!s) {
        aPacket_Destroy(&st->txPacket);
        st->live = 0;
        delete st;
        return aErrResource;
    }
    aStream_SetWaitProc(s, sFramedWait);
    if (st->inner.limit) stream::setWaitLimitProc(s, sFramedLimit);
    *stream = s;
    return aErrNone;
}
