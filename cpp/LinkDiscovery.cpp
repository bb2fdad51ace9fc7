// Finding modules: sDiscover, sFindAll and discoverAndConnect with its
// fallback between transport families, all on one enumeration
// (enumerateModules, the discovery family's aDiscovery_EnumerateModules).
#include <cstring>

#include "aDiscovery.h"
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::Link;
using namespace orvex;

namespace {

// What one search looks for and what it found.
struct Search {
    uint32_t serialNumber = 0; // nonzero: the module with this serial number
    uint8_t model = 0;         // serial number 0: the first module of this model (0: any)
    bool found = false;
    linkSpec spec; // the module found (or the search record)
};

bool sSearchCallback(const linkSpec* spec, bool* success, void* ref) {
    Search* s = static_cast<Search*>(ref);
    if (!spec) return true;
    const bool match =
        s->serialNumber ? spec->serialNumber == s->serialNumber : (s->model == 0 || spec->model == s->model);
    if (!match) return true;
    s->spec = *spec;
    s->found = true;
    if (success) *success = true;
    return false; // the first match ends the search
}

bool sFallsBack(aErr err, linkType type) {
    if (err != aErrNotFound && err != aErrInitialization && err != aErrConnection) return false;
    return type == kLinkTypeUSB || type == kLinkTypeTCPIP || (type >= kLinkTypeClient && type <= kLinkTypeClientSerial);
}

} // namespace

uint8_t orvex::cpp::enumerateModules(linkType type, aDiscoveryCallback callback, void* ref, uint32_t interfaceAddress) {
    return aDiscovery_EnumerateModules(type, callback, ref, interfaceAddress);
}

// One attempt of discoverAndConnect with one transport type.
static aErr sAttempt(Link& self, Link::State& state, linkType type, uint32_t serialNumber, uint8_t model) {
    Search search;
    std::memset(&search.spec, 0, sizeof search.spec);
    search.spec.type = type;
    search.spec.model = model;
    search.serialNumber = serialNumber;
    search.model = model;
    cpp::enumerateModules(type, sSearchCallback, &search, state.config.interfaceAddress);
    // Modules found but none of the model count as none found: the search record names no module
    // (serial number 0, no address), so opening it would reach nothing, or whichever device answers
    // first, and a client link to it would even look connected.
    if (!search.found) return aErrNotFound;
    self.setLinkSpecifier(search.spec); // a running link keeps its specifier and ends below
    if (state.linkId) return aErrConnection;
    return cpp::connectLink(state, 0);
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    if (!d) return aErrInitialization;
    const aErr err = sAttempt(*this, *d, type, serialNumber, model);
    if (!d->config.fallbackEnabled || !sFallsBack(err, type)) return err;
    const linkType other = type <= kLinkTypeTCPIP ? kLinkTypeClient : kLinkTypeUSB;
    return sAttempt(*this, *d, other, serialNumber, model);
}

aErr Link::sDiscover(linkType type, aDiscoveryCallback callback, void* ref, uint32_t interfaceAddress) {
    if (!callback) return aErrParam;
    return cpp::enumerateModules(type, callback, ref, interfaceAddress) ? aErrNone : aErrNotFound;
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
