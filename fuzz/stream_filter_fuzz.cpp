// Arbitrary packets through the stream filter and the power-delivery
// reassembly, as a module (or a corrupted line) could send them. Layout of an
// input: byte 0 picks the registrations (bit 0 a cache-only entry for one
// key, bit 1 a wildcard entry over every option and index of command 36),
// byte 1 the power-delivery ring's length (0-15); then packets, each as one
// length byte (its low 5 bits, at most 28) and that many data bytes, sent from
// address 2.
//
// Invariants: nothing reads past a packet; a packet the filter leaves alone
// is not a stream packet; a decoded sample has the length its kind fixes; the
// power-delivery ring never holds more than its length less one, and every
// record it gives back has a channel of 0-31 and byte-sized header fields.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "aPacket.h"
#include "cpp/pd_logger_internal.h"
#include "cpp/stream_table.h"

using namespace orvex::cpp;

namespace {

void sCheck(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    StreamState stream; // no dispatch thread: deliveries are counted as dropped, the cache still fills
    if (data[0] & 1) stream.insert(makeStreamKey(2, 36, 1, 0, 0), nullptr, nullptr);
    if (data[0] & 2)
        stream.insert(
            makeStreamKey(2, 36, 255, 255, 255), [](const aPacket*, void*) { return uint8_t{0}; }, nullptr);
    const uint16_t ringLength = data[1] & 0x0F;
    PdLogState pd(ringLength);

    size_t pos = 2;
    while (pos < size) {
        const size_t n = data[pos] & 0x1F;
        ++pos;
        if (n > aMAX_PACKET_DATA || pos + n > size) break;
        // Exactly the packet's bytes on the heap, so a read past them is caught.
        auto bytes = std::make_unique<uint8_t[]>(n ? n : 1);
        for (size_t i = 0; i < n; ++i) bytes[i] = data[pos + i];
        aPacket* p = aPacket_CreateWithData(2, static_cast<uint8_t>(n), bytes.get());
        pos += n;
        if (!p) continue;

        const bool took = StreamState::filter(p, &stream) != 0;
        if (!took) sCheck(streamPacketKind(p) == kKindUnknown);
        uint64_t ts = 0;
        uint32_t value = 0;
        uint8_t sub = 0;
        if (decodeStreamSample(p, &ts, &value, &sub) == aErrNone) {
            sCheck(p->dataSize == sampleLength(streamPacketKind(p)));
        }
        if (isStreamPacket(p)) {
            (void)PdLogState::messageHandler(p, &pd);
            (void)PdLogState::sampleHandler(p, &pd);
        }
        // Collect now and then, and check what comes out.
        if (p->dataSize & 1) {
            PdLogState::Record r;
            size_t taken = 0;
            while (pd.take(r)) {
                ++taken;
                sCheck(r.channel < 32);
                sCheck(r.trailerByte <= 0xFF && r.attribute1 <= 0xFF && r.attribute2 <= 0xFF);
            }
            sCheck(ringLength < 2 ? taken == 0 : taken <= static_cast<size_t>(ringLength - 1));
        }
        aPacket_Destroy(&p);
    }
    return 0;
}
