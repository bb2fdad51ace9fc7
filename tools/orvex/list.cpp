// orvex list: every module the options reach, those behind a hub included.
// Kept apart from bus.cpp, which needs nothing but the library (the bus
// benchmark builds it on its own).
#include <set>

#include "cli.h"

namespace cli {

namespace {

bool sShared(uint32_t type) {
    return type >= kLinkTypeClient && type <= kLinkTypeClientSerial;
}

// Whether the module a sharing server offers answers through it: the server keeps announcing a module
// whose own link is down, and list must not show that one as if it could be used.
bool sAnswersThroughServer(const linkSpec& spec) {
    Vantrel::Orvex::Module module(spec.moduleAddress ? static_cast<uint8_t>(spec.moduleAddress) : 2, false, 0);
    aEtherConfig config;
    module.getConfig(&config);
    config.sharingEnabled = true;
    module.setConfig(config);
    if (module.connectFromSpec(spec) != aErrNone) return false;
    Vantrel::Orvex::SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone;
}

} // namespace

std::vector<Listed> listModules(const Options& options) {
    std::vector<Found> found = findModules(options);
    std::set<uint32_t> shared;
    for (const Found& f : found)
        if (sShared(f.spec.type)) shared.insert(f.spec.serialNumber);
    std::vector<Listed> list;
    for (const Found& f : found) {
        if (sShared(f.spec.type)) {
            list.push_back(Listed{f.spec, 0, !sAnswersThroughServer(f.spec)});
            continue;
        }
        // A link that a sharing server holds is not opened again (a second connection may take the module
        // from the server); its server's entry stands for it.
        std::vector<BusModule> bus;
        if (shared.count(f.spec.serialNumber) && f.spec.serialNumber != 0) {
            list.push_back(Listed{f.spec, 0, false});
            continue;
        }
        if (findOnBus(f.spec, &bus) != aErrNone) {
            // Not reachable now (another program may hold it); what discovery reported, when it named it.
            if (f.spec.serialNumber != 0) list.push_back(Listed{f.spec, 0, false});
            continue;
        }
        uint32_t ownSerial = 0;
        for (const BusModule& b : bus)
            if (b.own) ownSerial = b.serial;
        // The link's own module first, then those behind it by address.
        std::stable_sort(bus.begin(), bus.end(), [](const BusModule& a, const BusModule& b) { return a.own > b.own; });
        for (const BusModule& b : bus) {
            Listed l{f.spec, b.own ? 0 : ownSerial, false};
            l.spec.serialNumber = b.serial;
            l.spec.model = b.model;
            l.spec.moduleAddress = b.address;
            list.push_back(l);
        }
    }
    return list;
}

} // namespace cli
