// Library version, packed version words and model names.
#include "aVersion.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char* kFeatureName = "VERSION";
constexpr const char* kFeatureDescription = "Version Query API";
constexpr const char* kFeatureSeparator = " - ";

struct sModel {
    int32_t code;
    const char* name;
};

// Searched from the front by aDefs_GetModelName. Codes have gaps, such as 6 to 12, so a code
// cannot serve as an array index.
constexpr sModel kModels[] = {
    {4, "NodeUSB"},      {5, "NodeNet"},       {13, "RackSerialIO"}, {14, "RackPower1"}, {15, "RackNodeNet"},
    {16, "RackNodeUSB"}, {17, "HubTwoByFour"}, {18, "RackRelay"},    {19, "HubPlus3"},   {20, "RackDaq1"},
    {21, "TypeCSwitch"}, {22, "RackDaq2"},     {23, "RackLoad1"},    {24, "HubTypeC3"},  {25, "TypeCSwitchPro"},
    {26, "PdMeter3"},    {27, "ExtenderC3"},
};

// Lexicographic comparison of two version triples.
bool sAtLeast(unsigned a1, unsigned b1, unsigned c1, unsigned a2, unsigned b2, unsigned c2) {
    // The first differing field decides: 2.9.12 against 2.10.0 is settled by 9 < 10 and the patch
    // is never looked at. Equal triples count as "at least".
    if (a1 != a2) return a1 > a2;
    if (b1 != b2) return b1 > b2;
    return c1 >= c2;
}

} // namespace

uint8_t aVersion_GetMajor(void) {
    return aVERSION_MAJOR;
}

uint8_t aVersion_GetMinor(void) {
    return aVERSION_MINOR;
}

uint32_t aVersion_GetPatch(void) {
    return aVERSION_PATCH;
}

const char* aVersion_GetString(void) {
    // Built once: a function-local static is initialised exactly once even when
    // several threads make the first call together, so no thread ever sees a
    // half-written text.
    static char text[15];
    // The text lives in static storage, so callers must not free it. The array has room for 14
    // characters and the terminator.
    static const char* const built = [] {
        std::snprintf(text, sizeof text, "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, ".", aVERSION_PATCH);
        return text;
    }();
    return built;
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return sAtLeast(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor, patch);
}

bool aVersion_IsAtLeastCompare(uint8_t major, uint8_t minor, uint8_t patch, uint8_t major2, uint8_t minor2,
                               uint8_t patch2) {
    return sAtLeast(major, minor, patch, major2, minor2, patch2);
}

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // 2.9.5 takes the legacy path: 2 * 16 + 9 is 0x29, giving 0x29000005. From 2.15 on, the top
    // byte would reach 0x2F, which aVersion_IsLegacyFormat no longer accepts, so the marker layout
    // takes over with a full byte for each field. The marker itself must be 0x2F or higher for the
    // parsers to recognise it.
    if (major > 2 || (major == 2 && minor >= 15))
        return (uint32_t{aVERSION_PACKED_MARKER} << 24) | (uint32_t{major} << 16) | (uint32_t{minor} << 8) | patch;
    // Legacy words keep only four bits of minor; major is at most 2 here.
    return ((uint32_t{major} * 16u + (minor % 16u)) << 24) | patch;
}

// Equivalent to asking whether the top byte is below 0x2F. All three field parsers depend on this
// answer, so it must stay in step with the threshold in aVersion_Pack.
bool aVersion_IsLegacyFormat(uint32_t packed) {
    const uint32_t high = packed >> 28;
    const uint32_t low = (packed >> 24) & 0x0F;
    return high < 2 || (high == 2 && low < 15);
}

uint8_t aVersion_ParseMajor(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? static_cast<uint8_t>(packed >> 28)
                                           : static_cast<uint8_t>((packed >> 16) & 0xFF);
}

uint8_t aVersion_ParseMinor(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? static_cast<uint8_t>((packed >> 24) & 0x0F)
                                           : static_cast<uint8_t>((packed >> 8) & 0xFF);
}

// A legacy word has 24 bits for the patch, the marker layout only 8, hence the wider return type.
uint32_t aVersion_ParsePatch(uint32_t packed) {
    return aVersion_IsLegacyFormat(packed) ? (packed & 0x00FFFFFFu) : (packed & 0xFFu);
}

int32_t aVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return -1;
    const int n =
        std::snprintf(buffer, size, "%d.%d.%d", static_cast<int>(aVersion_ParseMajor(packed)),
                      static_cast<int>(aVersion_ParseMinor(packed)), static_cast<int>(aVersion_ParsePatch(packed)));
    // snprintf returns the length the full text needs, without the terminator. "2.9.5" gives 5, so
    // a size of 5 fails and 6 is enough.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        // A cut-off version would read as a different, valid one.
        buffer[0] = '\0';
        return -1;
    }
    return n;
}

bool aVersion_HasFeature(const char* feature) {
    return feature != nullptr && std::strcmp(feature, kFeatureName) == 0;
}

// The caller owns the returned array and gives it back through aVersion_DestroyFeatureList, which
// matches the new[] used here. Null means the allocation failed.
char* aVersion_GetFeatureList(void) {
    const size_t length = std::strlen(kFeatureName) + std::strlen(kFeatureSeparator) + std::strlen(kFeatureDescription);
    char* list = new (std::nothrow) char[length + 1];
    if (list == nullptr) return nullptr;
    std::snprintf(list, length + 1, "%s%s%s", kFeatureName, kFeatureSeparator, kFeatureDescription);
    return list;
}

// Clearing the caller's pointer makes a second call with the same variable do nothing.
void aVersion_DestroyFeatureList(char** featureList) {
    if (featureList == nullptr || *featureList == nullptr) return;
    delete[] * featureList;
    *featureList = nullptr;
}

// Returns a string literal for known and unknown codes alike, so the result is never null and must
// not be freed.
const char* aDefs_GetModelName(int32_t model) {
    for (const sModel& m : kModels)
        if (m.code == model) return m.name;
    return "Unknown";
}
