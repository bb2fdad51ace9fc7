// Finding modules and connecting to one, the way the command line asks.
//
// Without --tcp, --serial or --usb the tool looks everywhere at once: USB,
// the network (UDP discovery) and sharing servers on this host (beacons), and
// prefers a shared module to opening it directly: the program that shares it
// owns the device, and every other program reaches it through that one.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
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

aErr connectModule(const Options& options, uint32_t serial, Module* module, linkSpec* used) {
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
            // A module that is not the one asked for counts as not found.
            if (actual != serial) return aErrNotFound;
            spec.serialNumber = actual;
        }
        if (used) *used = spec;
        return aErrNone;
    }
    aErr result = aErrNotFound;
    for (const Found& f : findModules(options)) {
        // A module whose serial number discovery did not report (0) is asked after connecting.
        if (serial != 0 && f.spec.serialNumber != serial && f.spec.serialNumber != 0) continue;
        waiting("connecting");
        aErr err = sConnect(module, f.spec);
        doneWaiting();
        if (err == aErrNone) {
            if (options.address) module->setModuleAddress(options.address);
            uint32_t actual = f.spec.serialNumber;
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
    return result;
}

} // namespace cli
