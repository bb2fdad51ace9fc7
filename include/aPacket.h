/* The packet record: an address, a data size of 0 to 28 and the data bytes.
 * On a stream a packet travels as address, size byte, data (2 to 30 bytes). */
#ifndef ORVEX_APACKET_H
#define ORVEX_APACKET_H

#include "aError.h"

ORVEX_BEGIN_C

#define aPACKET_CHECK     0xBEEF
#define aMAX_PACKET_DATA  28
#define aMAX_PACKET_BYTES (aMAX_PACKET_DATA + 2)

/* A packet; heap-allocated by the functions below and released with aPacket_Destroy.
 * One owner uses a packet at a time: it carries no lock. */
typedef struct aPacket {
    uint16_t check;                 /* 0xBEEF in every valid packet */
    uint8_t byteCount;              /* bytes fed by aPacket_AddByte since creation or reset */
    uint8_t address;                /* module address; 0 = not yet received during assembly */
    uint8_t dataSize;               /* valid bytes in data, 0 to 28 */
    uint8_t data[aMAX_PACKET_DATA]; /* bytes beyond dataSize are 0 */
} aPacket;

/* A packet filter: nonzero accepts (as a link's user filter: consumes) the packet. */
typedef uint8_t (*aPacketFilter)(const aPacket* packet, const void* ref);

/* New empty packet; null when memory is exhausted. */
ORVEX_API aPacket* aPacket_Create(void);

/* New complete packet holding dataSize bytes of data; null when data is null or dataSize exceeds 28. */
ORVEX_API aPacket* aPacket_CreateWithData(uint8_t address, uint8_t dataSize, const uint8_t* data);

/* New complete copy of packet's address, size and data; null for an invalid packet or a size above 28. */
ORVEX_API aPacket* aPacket_Copy(const aPacket* packet);

/* Frees *packet and sets it to null; aErrParam when packet or *packet is null. */
ORVEX_API aErr aPacket_Destroy(aPacket** packet);

/* Feeds one received byte into an assembly; aErrParam (invalid packet), aErrOverrun (31st byte and after) or aErrPacket (refused byte). Refused bytes still count: reset after an error. */
ORVEX_API aErr aPacket_AddByte(aPacket* packet, uint8_t byte);

/* True when the packet is valid and holds exactly dataSize + 2 fed bytes. */
ORVEX_API bool aPacket_IsComplete(const aPacket* packet);

/* Clears counter, address, size and data (the check word stays); aErrParam for an invalid packet. */
ORVEX_API aErr aPacket_Reset(aPacket* packet);

/* Copies the wire form (address, size, data) into buffer; aErrParam for an invalid packet, a size byte above 28 or a null buffer, aErrOverrun when it does not fit (nothing written). */
ORVEX_API aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, uint64_t size, uint64_t* written);

/* Data byte 0 (the command); aErrParam for a null output, aErrPacket for an invalid or empty packet. */
ORVEX_API aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);

/* Data byte 1 AND 0x3F (the option); aErrParam for a null output, aErrPacket when invalid or shorter than 2. */
ORVEX_API aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);

/* Data byte 2 AND 0x1F (the index); aErrParam for a null output, aErrPacket when invalid or shorter than 3. */
ORVEX_API aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);

/* True when packet is not null and carries the check word 0xBEEF. */
ORVEX_API bool aVALIDPACKET(const aPacket* packet);

ORVEX_END_C

#endif /* ORVEX_APACKET_H */
