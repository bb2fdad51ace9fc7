// Finding modules: the enumeration that discoverAndConnect and sDiscover
// run. Until module discovery is built the enumeration finds nothing, so
// discovery answers aErrNotFound.
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::Link;

uint8_t orvex::cpp::enumerateModules(linkType, aDiscoveryCallback, void*, uint32_t) {
    return 0;
}

aErr Link::sDiscover(linkType type, aDiscoveryCallback callback, void* ref, uint32_t interfaceAddress) {
    if (!callback) return aErrParam;
    return orvex::cpp::enumerateModules(type, callback, ref, interfaceAddress) ? aErrNone : aErrNotFound;
}

aErr Link::sDiscover(linkType type, std::list<linkSpec>* list, uint32_t interfaceAddress) {
    if (!list) return aErrParam;
    return sDiscover(type, &Link::sFindAll, list, interfaceAddress);
}

bool Link::sFindAll(const linkSpec* spec, bool* success, void* ref) {
    if (!spec || !ref) return true;
    try {
        static_cast<std::list<linkSpec>*>(ref)->push_back(*spec);
    } catch (...) {
        return false; // out of memory: stop collecting
    }
    if (success) *success = true;
    return true;
}
