// Arbitrary line bytes into the serial framing: the receive side must drop
// whatever does not form a checked frame and hand out only whole packets; the
// send side, fed the same bytes as packet data, must only ever emit frames
// that decode back to a packet. No port is involved: the framing runs over
// inner operations that read from and write to memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aStream.h"
#include "common/stream/stream_internal.h"

using namespace orvex;

namespace {

struct Line {
    const uint8_t* data;
    size_t size;
    size_t pos;
    std::vector<std::vector<uint8_t>> frames; // what the send side wrote
};

aErr sLineGet(uint8_t* byte, void* ref) {
    Line* l = static_cast<Line*>(ref);
    if (l->pos >= l->size) return aErrNotReady;
    *byte = l->data[l->pos++];
    return aErrNone;
}

// A byte written on its own goes to the line unframed: not a frame to check.
aErr sLinePut(const uint8_t*, void*) {
    return aErrNone;
}

aErr sLineWrite(const uint8_t* data, size_t count, void* ref) {
    static_cast<Line*>(ref)->frames.emplace_back(data, data + count);
    return aErrNone;
}

void sCheck(bool ok) {
    if (!ok) std::abort();
}

// A frame that went out: at most 33 bytes, one zero at the end, and it decodes to a packet.
void sCheckFrame(const std::vector<uint8_t>& f) {
    sCheck(f.size() >= 4 && f.size() <= stream::kPacketizedFrameMax && f.back() == 0);
    stream::PacketizedRx rx;
    stream::rxInit(&rx);
    for (size_t i = 0; i + 1 < f.size(); ++i) sCheck(f[i] != 0 && stream::rxFeed(&rx, f[i]) == aErrNotReady);
    sCheck(stream::rxFeed(&rx, 0) == aErrNotReady && rx.rxReady);
    sCheck(rx.rxCount == size_t(rx.rxFrame[1]) + 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The decoder directly: a waiting packet is always whole and within bounds.
    stream::PacketizedRx rx;
    stream::rxInit(&rx);
    for (size_t i = 0; i < size; ++i) {
        aErr e = stream::rxFeed(&rx, data[i]);
        sCheck(e == aErrNotReady || e == aErrPacket);
        sCheck(rx.rxCount <= stream::kPacketizedRxMax);
        if (rx.rxReady) {
            sCheck(rx.rxCount >= 2 && rx.rxCount <= 30 && rx.rxCount == size_t(rx.rxFrame[1]) + 2);
            uint8_t b;
            size_t n = 0;
            while (stream::rxTake(&rx, &b)) ++n;
            sCheck(n >= 2 && n <= 30);
        }
    }

    // The same bytes through a framing stream: read every byte the line gives.
    Line line{data, size, 0, {}};
    const stream::PacketizedInner inner = {sLineGet, sLinePut, sLineWrite, nullptr, nullptr, &line, nullptr};
    aStream* s = nullptr;
    if (stream::createPacketizedOver(&inner, &s) != aErrNone) return 0;
    size_t handedOut = 0;
    for (size_t calls = 0; calls < 2 * size + 64; ++calls) {
        uint8_t b;
        aErr e = aStream_Read(s, &b, 1);
        sCheck(e == aErrNone || e == aErrNotReady || e == aErrPacket);
        if (e == aErrNone) ++handedOut;
        if (e != aErrNone && line.pos >= line.size) break;
    }
    sCheck(handedOut <= size);

    // And as packet bytes to send, in two blocks split where the input says.
    size_t split = size ? data[0] % (size + 1) : 0;
    aErr w1 = aStream_Write(s, data, split);
    aErr w2 = aStream_Write(s, data + split, size - split);
    sCheck((w1 == aErrNone || w1 == aErrPacket) && (w2 == aErrNone || w2 == aErrPacket));
    for (const auto& f : line.frames) sCheckFrame(f);
    sCheck(aStream_Destroy(&s) == aErrNone);
    return 0;
}
