// Result-code texts: two parallel tables indexed by the code, so adding a code
// means adding one row to each.
#include "aError.h"

namespace {

// Turns a result code into constant text: both lookups pass the code through one clamp, then index
// their own table, so an out-of-range value reads the last row instead of memory past the end.
// Rows must stand in the numeric order of the codes, with aErrUnknown last. The tables are
// compile-time constants, so lookups need no lock or set-up call.
constexpr const char* kNames[] = {
    "aErrNone",           "aErrMemory",        "aErrParam",      "aErrNotFound",
    "aErrFileNameLength", "aErrBusy",          "aErrIO",         "aErrMode",
    "aErrWrite",          "aErrRead",          "aErrEOF",        "aErrNotReady",
    "aErrPermission",     "aErrRange",         "aErrSize",       "aErrOverrun",
    "aErrParse",          "aErrConfiguration", "aErrTimeout",    "aErrInitialization",
    "aErrVersion",        "aErrUnimplemented", "aErrDuplicate",  "aErrCancel",
    "aErrPacket",         "aErrConnection",    "aErrIndexRange", "aErrShortCommand",
    "aErrInvalidEntity",  "aErrInvalidOption", "aErrResource",   "aErrMedia",
    "aErrAsyncReturn",    "aErrStreamStale",   "aErrUnknown",
};

constexpr const char* kDescriptions[] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Orvex command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

// The array length comes from its initialisers, so a forgotten row stops the build here; two
// swapped rows still pass, as only the count is compared.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == aErrUnknown + 1, "one name per code");
static_assert(sizeof(kDescriptions) / sizeof(kDescriptions[0]) == aErrUnknown + 1, "one description per code");

// Clamps to the last row: with 35 rows, 34 stays 34, while 35 and -1 both become 34.
int sIndex(aErr error) {
    const int value = static_cast<int>(error);
    return (value >= 0 && value <= aErrUnknown) ? value : aErrUnknown;
}

} // namespace

// Returns a string literal, never null, which the caller must not free.
const char* aError_GetErrorText(aErr error) {
    return kNames[sIndex(error)];
}

const char* aError_GetErrorDescription(aErr error) {
    return kDescriptions[sIndex(error)];
}
