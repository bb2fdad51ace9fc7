/* Helpers that read UEI packets and convert big-endian values. They keep no state. */
#ifndef ORVEX_AUEI_H
#define ORVEX_AUEI_H

#include "aPacket.h"

ORVEX_BEGIN_C

/* True when the packet's command (data byte 0) is one of the non-UEI commands
 * 0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175, or the packet has no data; false for a null or invalid packet. */
ORVEX_API bool aUEI_isNotUEIPayload(const aPacket* packet);

/* True when the packet has a command that is not one of the non-UEI commands; false for a null or invalid packet. */
ORVEX_API bool aUEI_isUEIPayload(const aPacket* packet);

/* True for a value the module streams on its own: at least 5 data bytes, a UEI command,
 * data byte 1 below 64 and bit 6 of data byte 2 set. */
ORVEX_API bool aUEI_isStreamPacket(const aPacket* packet);

/* Continue flag (bit 7 of the last data byte) of a byte-sequence chunk; false for a null, invalid or empty packet. */
ORVEX_API bool aUEI_getBytesContinue(const aPacket* packet);

/* Chunk number (bits 0-6 of the last data byte) of a byte-sequence chunk; 0 for a null, invalid or empty packet. */
ORVEX_API uint8_t aUEI_getBytesSequence(const aPacket* packet);

/* True when the packet holds 27 or 28 data bytes (a full chunk); false for a null or invalid packet. */
ORVEX_API bool aUEI_getBytesFullPacket(const aPacket* packet);

/* The 16-bit value of 2 bytes, first byte most significant; 0 for null. */
ORVEX_API uint16_t aUEI_RetrieveShort(const uint8_t* bytes);

/* The 32-bit value of 4 bytes, first byte most significant; 0 for null. */
ORVEX_API uint32_t aUEI_RetrieveInt(const uint8_t* bytes);

/* Turns count big-endian 32-bit values (4 * count bytes) into host values in place; null does nothing. */
ORVEX_API void aUEI_ModifyIntBuffer(uint8_t* buffer, size_t count);

ORVEX_END_C

#endif /* ORVEX_AUEI_H */
