// Big-endian stores used to lay values into UEI requests; internal, not exported.
#ifndef ORVEX_COMMON_AUEI_INTERNAL_H
#define ORVEX_COMMON_AUEI_INTERNAL_H

#include "aUEI.h"

ORVEX_BEGIN_C

// Writes value into 2 bytes, most significant first; null does nothing.
void aUEI_StoreShort(uint8_t* bytes, uint16_t value);

// Writes value into 4 bytes, most significant first; null does nothing.
void aUEI_StoreInt(uint8_t* bytes, uint32_t value);

ORVEX_END_C

#endif
