// The discovery entry points: one enumeration per transport type, and the two
// searches built on it.
#include <cstring>

#include "aDiscovery.h"
#include "aLinkSpec.h"
#include "common/discovery/discovery_internal.h"

using namespace orvex;

bool orvex::discovery::Reporter::report(const linkSpec& spec) {
    // The callback gets its own copy: whatever it does to the record cannot reach the enumeration's lists.
    linkSpec copy = spec;
    bool success = false;
    const bool goOn = callback_(&copy, &success, ref_);
    if (success && count_ < UINT8_MAX) ++count_;
    return goOn;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
    if (!callback) return 0;
    switch (type) {
        case kLinkTypeUSB: return discovery::enumerateUsb(callback, ref);
        case kLinkTypeTCPIP: return discovery::enumerateTcpip(callback, ref, networkInterface);
        case kLinkTypeClient:
        case kLinkTypeClientUSB:
        case kLinkTypeClientTCPIP:
        case kLinkTypeClientSerial: return aDiscovery_Enumerate_aEtherModules(callback, ref, networkInterface);
        default: return 0; // serial lines cannot be discovered; anything else is no transport
    }
}

namespace {

// Search by serial number: the first module with the wanted one is copied over the search record.
bool sMatchSerial(const linkSpec* found, bool* success, void* ref) {
    linkSpec* search = static_cast<linkSpec*>(ref);
    if (found->serialNumber != search->serialNumber) return true;
    std::memcpy(search, found, sizeof *search);
    *success = true;
    return false;
}

// Search for the first module that has a serial number at all.
bool sMatchFirst(const linkSpec* found, bool* success, void* ref) {
    if (found->serialNumber == 0) return true;
    std::memcpy(ref, found, sizeof(linkSpec));
    *success = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, uint32_t networkInterface, aDiscoveryCallback match) {
    if (type < kLinkTypeUSB || type > kLinkTypeClientSerial || type == kLinkTypeSerial) return nullptr;
    linkSpec* search = aLinkSpec_Create(type);
    if (!search) return nullptr;
    search->serialNumber = serialNumber;
    if (aDiscovery_EnumerateModules(type, match, search, networkInterface) == 0) aLinkSpec_Destroy(&search);
    return search;
}

} // namespace

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, networkInterface, sMatchSerial);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, networkInterface, sMatchFirst);
}
