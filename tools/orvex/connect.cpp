// Finding modules and connecting to one, the way the command line asks.
//
// Without --tcp, --serial or --usb the tool looks everywhere at once: USB,
// the network (UDP discovery) and sharing servers on this host (beacons), and
// prefers a shared module to opening it directly: the program that shares it
// owns the device, and every other program reaches it through that one.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cli.h"

using Vantrel::Orvex::Module;

namespace cli {

namespace {

struct Collector {
    std::mutex lock;         // guards list: several discoveries report at once
    std::vector<Found> list; // what was reported
};

bool sCollect(const linkSpec* spec, bool* success, void* ref) {
    Collector* c = static_cast<Collector*>(ref);
    std::lock_guard<std::mutex> guard(c->lock);
    Found f;
    f.spec = *spec;
    c->list.push_back(f);
    *success = true;
    return true;
}

bool sIsShared(uint32_t type) {
    return type >= kLinkTypeClient && type <= kLinkTypeClientSerial;
}

// The specifier that --tcp HOST:PORT names; false when the text is not an IPv4 address and port.
bool sTcpSpec(const std::string& text, linkSpec* spec) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    in_addr addr{};
    uint64_t port = 0;
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
    if (!parseNumber(text.substr(colon + 1), 65535, &port) || port == 0) return false;
    std::memset(spec, 0, sizeof *spec);
    spec->type = kLinkTypeTCPIP;
    spec->t.ip.ipAddress = addr.s_addr;
    spec->t.ip.ipPort = static_cast<uint32_t>(port);
    return true;
}

// The specifier that --serial DEV[@BAUD] names.
bool sSerialSpec(const std::string& text, linkSpec* spec) {
    std::string dev = text;
    uint64_t baud = 115200;
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        dev = text.substr(0, at);
        if (!parseNumber(text.substr(at + 1), 4000000, &baud) || baud == 0) return false;
    }
    if (dev.empty() || dev.size() >= aLINKSPEC_PORTNAME_SIZE) return false;
    std::memset(spec, 0, sizeof *spec);
    spec->type = kLinkTypeSerial;
    spec->t.serial.baudRate = static_cast<uint32_t>(baud);
    std::memcpy(spec->t.serial.portName, dev.c_str(), dev.size());
    return true;
}

// Connects from spec; sharing only where the specifier needs it (a client of a sharing server), so that a
// one-shot command never starts a server of its own.
aErr sConnect(Module* module, const linkSpec& spec) {
    aEtherConfig config;
    module->getConfig(&config);
    config.sharingEnabled = sIsShared(spec.type);
    module->setConfig(config);
    return module->connectFromSpec(spec);
}

// The serial number the connected module reports.
aErr sReadSerial(Module* module, uint32_t* serial) {
    Vantrel::Orvex::SystemClass system;
    system.init(module, 0);
    return system.getSerialNumber(serial);
}

// Where a module may be reached behind another: a direct link and the module's address on it.
struct Place {
    linkSpec link{};     // the link as discovery or the command line gave it (its own module's serial number)
    uint8_t address = 0; // the module's address on that link
};

// Every place where a module with serial answers behind the link's own module, asked the way orvex list asks:
// each direct link's bus (findOnBus), but not a link that a sharing server holds (a second connection may take
// the module from the server), nor a sharing server's own link (it forwards one question at a time).
std::vector<Place> sBehindLinks(const std::vector<Found>& found, uint32_t serial) {
    std::set<uint32_t> held;
    for (const Found& f : found)
        if (sIsShared(f.spec.type)) held.insert(f.spec.serialNumber);
    std::vector<Place> places;
    for (const Found& f : found) {
        if (sIsShared(f.spec.type) || (f.spec.serialNumber != 0 && held.count(f.spec.serialNumber))) continue;
        std::vector<BusModule> bus;
        if (findOnBus(f.spec, &bus) != aErrNone) continue;
        for (const BusModule& b : bus)
            if (!b.own && b.serial == serial) places.push_back(Place{f.spec, b.address});
    }
    return places;
}

// Connects module to the module with serial behind another on one of the links in found. aErrNotFound when
// none answers with it, aErrDuplicate (with *why naming each place) when more than one does.
aErr sConnectBehind(const std::vector<Found>& found, uint32_t serial, Module* module, linkSpec* used,
                    std::string* why) {
    std::vector<Place> places = sBehindLinks(found, serial);
    if (places.empty()) return aErrNotFound;
    if (places.size() > 1) {
        if (why) {
            *why = std::to_string(places.size()) + " modules answer as " + hex8(serial) + ":";
            for (const Place& p : places)
                *why += (&p == &places.front() ? " " : "; ") + reachText(p.link) + " --address " +
                        std::to_string(p.address);
            *why += " (name one with those options)";
        }
        return aErrDuplicate;
    }
    const Place& p = places.front();
    waiting("connecting");
    aErr err = sConnect(module, p.link);
    doneWaiting();
    if (err != aErrNone) return err;
    module->setModuleAddress(p.address);
    uint32_t actual = 0;
    err = sReadSerial(module, &actual);
    if (err == aErrNone && actual != serial) err = aErrNotFound;
    if (err != aErrNone) {
        module->disconnect();
        return err;
    }
    if (used) {
        *used = p.link;
        used->serialNumber = serial;
        used->moduleAddress = p.address;
    }
    return aErrNone;
}

} // namespace

std::vector<Found> findModules(const Options& options) {
    Collector c;
    linkSpec spec{};
    if (!options.tcp.empty()) {
        if (sTcpSpec(options.tcp, &spec)) c.list.push_back(Found{spec});
        return c.list;
    }
    if (!options.serial.empty()) {
        if (sSerialSpec(options.serial, &spec)) c.list.push_back(Found{spec});
        return c.list;
    }
    waiting("looking for modules");
    std::vector<std::thread> searches;
    searches.emplace_back([&c] { aDiscovery_EnumerateModules(kLinkTypeUSB, sCollect, &c, 0); });
    if (!options.usb) {
        searches.emplace_back([&c] { aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &c, 0); });
        searches.emplace_back([&c] { aDiscovery_Enumerate_aEtherModules(sCollect, &c, 0); });
    }
    for (auto& t : searches) t.join();
    doneWaiting();
    // Shared modules first: they are owned by the process that shares them.
    std::stable_sort(c.list.begin(), c.list.end(),
                     [](const Found& a, const Found& b) { return sIsShared(a.spec.type) && !sIsShared(b.spec.type); });
    return c.list;
}

aErr connectModule(const Options& options, uint32_t serial, Module* module, linkSpec* used, std::string* why) {
    if (!options.tcp.empty() || !options.serial.empty()) {
        linkSpec spec{};
        bool ok = options.tcp.empty() ? sSerialSpec(options.serial, &spec) : sTcpSpec(options.tcp, &spec);
        if (!ok) return aErrParam;
        spec.serialNumber = serial;
        waiting("connecting");
        aErr err = sConnect(module, spec);
        doneWaiting();
        if (err != aErrNone) return err;
        if (options.address) module->setModuleAddress(options.address);
        if (serial != 0) {
            uint32_t actual = 0;
            err = sReadSerial(module, &actual);
            if (err != aErrNone) return err;
            if (actual != serial) {
                // Not the link's own module: it may be one behind it (a meter behind a hub), as list shows.
                module->disconnect();
                if (options.address) return aErrNotFound;
                spec.serialNumber = actual;
                return sConnectBehind({Found{spec}}, serial, module, used, why);
            }
            spec.serialNumber = actual;
        }
        if (used) *used = spec;
        return aErrNone;
    }
    aErr result = aErrNotFound;
    const std::vector<Found> found = findModules(options);
    bool sharedSeen = false;
    for (const Found& f : found) {
        sharedSeen = sharedSeen || sIsShared(f.spec.type);
        // A module whose serial number discovery did not report (0) is asked after connecting; so is the one at
        // --address, which discovery never names (it reports the link's own module).
        if (serial != 0 && !options.address && f.spec.serialNumber != serial && f.spec.serialNumber != 0) continue;
        waiting("connecting");
        aErr err = sConnect(module, f.spec);
        doneWaiting();
        if (err == aErrNone) {
            if (options.address) module->setModuleAddress(options.address);
            uint32_t actual = options.address ? 0 : f.spec.serialNumber;
            if (serial != 0 && actual == 0 && sReadSerial(module, &actual) != aErrNone) actual = 0;
            if (serial == 0 || actual == serial) {
                if (used) {
                    *used = f.spec;
                    used->serialNumber = actual;
                }
                return aErrNone;
            }
            module->disconnect();
            continue;
        }
        // A module that another process holds directly may still answer through a later candidate.
        module->disconnect();
        result = err;
    }
    if (serial == 0 || options.address || result != aErrNotFound) return result;
    // Not the own module of any link: a module behind one, found the way list finds it.
    result = sConnectBehind(found, serial, module, used, why);
    if (result == aErrNotFound && sharedSeen && why)
        *why = "no module " + hex8(serial) +
               " found (a module behind a hub that another program shares is reached with --address N: "
               "orvex serve prints it)";
    return result;
}

} // namespace cli
