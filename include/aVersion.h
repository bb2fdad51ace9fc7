/* The library's version, the packed version word that modules report, and
 * the names of module models. */
#ifndef ORVEX_AVERSION_H
#define ORVEX_AVERSION_H

#include "aError.h"

ORVEX_BEGIN_C

/* This library's version. */
#define aVERSION_MAJOR 2
#define aVERSION_MINOR 12
#define aVERSION_PATCH 5

/* Top byte of a packed word in the current layout (major, minor, patch in the three lower bytes). */
#define aVERSION_PACKED_MARKER 0x2F

/* The library's major version (2). Never fails. */
ORVEX_API uint8_t aVersion_GetMajor(void);

/* The library's minor version (12). Never fails. */
ORVEX_API uint8_t aVersion_GetMinor(void);

/* The library's patch level (5). Never fails. */
ORVEX_API uint32_t aVersion_GetPatch(void);

/* The library's version as text ("2.12.5"), built once in static storage; never freed by the caller. */
ORVEX_API const char* aVersion_GetString(void);

/* True when this library's version is at least major.minor.patch. */
ORVEX_API bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

/* True when major.minor.patch is at least major2.minor2.patch2. */
ORVEX_API bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t major2, uint8_t minor2,
                                         uint8_t patch2);

/* The packed word of a version: legacy layout below 2.15, the 0x2F-marked layout from 2.15 on. */
ORVEX_API uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

/* True when packed uses the legacy layout (major and minor in the top byte, 24-bit patch). */
ORVEX_API bool aVersion_IsLegacyFormat(uint32_t packed);

/* The major version held in a packed word. */
ORVEX_API uint8_t aVersion_ParseMajor(uint32_t packed);

/* The minor version held in a packed word. */
ORVEX_API uint8_t aVersion_ParseMinor(uint32_t packed);

/* The patch level held in a packed word (24 bits in the legacy layout, 8 in the current one). */
ORVEX_API uint32_t aVersion_ParsePatch(uint32_t packed);

/* Writes the packed version as "major.minor.patch"; the character count, or -1 (empty text) when it does not fit. */
ORVEX_API int32_t aVersion_ParseString(uint32_t packed, char* buffer, size_t size);

/* True only for the feature name "VERSION" (exact case); false for null. */
ORVEX_API bool aVersion_HasFeature(const char* feature);

/* New text "VERSION - Version Query API", released with aVersion_DestroyFeatureList; null when memory is short. */
ORVEX_API char* aVersion_GetFeatureList(void);

/* Releases a feature list and empties the place; null place or empty place: nothing happens. */
ORVEX_API void aVersion_DestroyFeatureList(char** featureList);

/* Name of a module model code ("HubPlus3" for 19); "Unknown" for codes without a model. Never fails. */
ORVEX_API const char* aDefs_GetModelName(int32_t model);

ORVEX_END_C

#endif /* ORVEX_AVERSION_H */
