// The packet record: finished packets and byte-by-byte assembly buffers.
#include "aPacket.h"

#include <cstring>
#include <new>

#include "common/core/protocol.h"

namespace {

// Blank assembly state used by both sNew and aPacket_Reset. A zero address or dataSize means "not
// received yet" to aPacket_AddByte.
constexpr aPacket kTemplate = {aPACKET_CHECK, 0, 0, 0, {}};

aPacket* sNew() {
    aPacket* p = new (std::nothrow) aPacket;
    if (p) *p = kTemplate;
    return p;
}

} // namespace

// Tests only the pointer and the check word, not dataSize, so functions that copy data test the
// size as well.
bool aVALIDPACKET(const aPacket* packet) {
    return packet && packet->check == aPACKET_CHECK;
}

aPacket* aPacket_Create(void) {
    return sNew();
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t dataSize, const uint8_t* data) {
    if (!data || dataSize > aMAX_PACKET_DATA) return nullptr;
    aPacket* p = sNew();
    if (!p) return nullptr;
    p->address = address;
    p->dataSize = dataSize;
    // The address and size bytes are counted too: 3 data bytes give 5, the value
    // aPacket_IsComplete compares against.
    p->byteCount = static_cast<uint8_t>(dataSize + 2);
    memcpy(p->data, data, dataSize);
    return p;
}

// byteCount is recomputed from dataSize, not copied, so a copy counts as complete even when its
// source was still being assembled.
aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->dataSize > aMAX_PACKET_DATA) return nullptr;
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_Destroy(aPacket** packet) {
    if (!packet || !*packet) return aErrParam;
    delete *packet;
    *packet = nullptr;
    return aErrNone;
}

// The fields already filled decide what a byte means. Feeding 6, 2, 10, 20 sets address 6,
// dataSize 2, data[0] = 10 and data[1] = 20, and the packet is then complete. A refused byte is
// still counted, so call aPacket_Reset before starting another assembly.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    // The counter stops at 255 instead of wrapping: a wrapped counter would make a
    // long run of garbage look like a fresh assembly and index before data[0].
    if (packet->byteCount < UINT8_MAX) ++packet->byteCount;
    const unsigned count = packet->byteCount;
    if (count > aMAX_PACKET_BYTES) return aErrOverrun;
    if (packet->address == 0) {
        if (byte == 0) return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    if (packet->dataSize == 0) {
        packet->dataSize = byte;
        // The size is stored even when it is refused, which is why later readers check it again.
        return byte <= aMAX_PACKET_DATA ? aErrNone : aErrPacket;
    }
    // count includes the current byte, so the third byte lands in data[0]. With dataSize 2 only
    // counts 3 and 4 pass.
    if (count >= 3 && count <= packet->dataSize + 2u) {
        packet->data[count - 3] = byte;
        return aErrNone;
    }
    return aErrPacket;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->byteCount == packet->dataSize + 2u;
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    *packet = kTemplate;
    return aErrNone;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, uint64_t size, uint64_t* written) {
    // A size byte above 28 (left by a refused assembly) has no wire form to give.
    if (!aVALIDPACKET(packet) || !buffer || packet->dataSize > aMAX_PACKET_DATA) return aErrParam;
    const uint64_t need = packet->dataSize + 2u;
    // Checked before the first store, so a short buffer and *written stay untouched.
    if (size < need) return aErrOverrun;
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    memcpy(buffer + 2, packet->data, packet->dataSize);
    if (written) *written = need;
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd) {
    if (!cmd) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize < 1) return aErrPacket;
    *cmd = packet->data[0];
    return aErrNone;
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    if (!option) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize < 2) return aErrPacket;
    *option = packet->data[1] & orvex::core::kUeiOptionMask;
    return aErrNone;
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    if (!index) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize < 3) return aErrPacket;
    *index = packet->data[2] & orvex::core::kUeiIndexMask;
    return aErrNone;
}
