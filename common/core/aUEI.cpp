// Reading UEI packets and converting big-endian values.
#include "common/core/core_internal.h"
#include "common/core/protocol.h"

#include <cstring>

using namespace orvex;

namespace {

// A packet whose fields may be read: the check word is present and the size is in range.
bool sReadable(const aPacket* packet) {
    return packet != nullptr && packet->check == aPACKET_CHECK && packet->dataSize <= aMAX_PACKET_DATA;
}

bool sIsNonUEICommand(uint8_t cmd) {
    for (const uint8_t c : core::kNonUeiCommands)
        if (c == cmd) return true;
    return false;
}

// The last data byte of a byte-sequence chunk; false when there is none.
bool sLastByte(const aPacket* packet, uint8_t* last) {
    if (!sReadable(packet) || packet->dataSize == 0) return false;
    *last = packet->data[packet->dataSize - 1];
    return true;
}

} // namespace

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    if (!sReadable(packet)) return false;
    // A packet without data has no command, so it carries no UEI payload either.
    return packet->dataSize == 0 || sIsNonUEICommand(packet->data[0]);
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return sReadable(packet) && packet->dataSize > 0 && !sIsNonUEICommand(packet->data[0]);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && packet->dataSize >= 5 && (packet->data[1] & core::kUeiOptionFlags) == 0 &&
           (packet->data[2] & core::kUeiSpecifierStream) != 0;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    uint8_t last = 0;
    return sLastByte(packet, &last) && (last & core::kUeiChunkMore) != 0;
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    uint8_t last = 0;
    return sLastByte(packet, &last) ? static_cast<uint8_t>(last & core::kUeiChunkNumberMask) : 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return sReadable(packet) && (packet->dataSize == 27 || packet->dataSize == 28);
}

uint16_t aUEI_RetrieveShort(const uint8_t* bytes) {
    if (bytes == nullptr) return 0;
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t aUEI_RetrieveInt(const uint8_t* bytes) {
    if (bytes == nullptr) return 0;
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

void aUEI_ModifyIntBuffer(uint8_t* buffer, size_t count) {
    if (buffer == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        uint8_t* group = buffer + 4 * i;
        const uint32_t value = aUEI_RetrieveInt(group);
        std::memcpy(group, &value, sizeof value); // the buffer need not be aligned
    }
}

void aUEI_StoreShort(uint8_t* bytes, uint16_t value) {
    if (bytes == nullptr) return;
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

void aUEI_StoreInt(uint8_t* bytes, uint32_t value) {
    if (bytes == nullptr) return;
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}
