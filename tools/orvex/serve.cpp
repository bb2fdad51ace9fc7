// orvex serve: opens modules directly and keeps them shared until
// interrupted. Each module's Link wraps its link in a sharing server (the
// library's default), so every other program on this host, and with
// --network on other hosts, reaches the module through this process, which
// alone owns the device.
//
// A link may carry more than its own module (a meter behind a hub): every
// module on it is found before the link is served (bus.cpp), and each one
// served is reached through the one served link. A module asked for by
// serial number or --address that is not on the link is reported and nothing
// else is served in its place.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli.h"
#include "dashboard.h"

using Vantrel::Orvex::Module;
using Vantrel::Orvex::SystemClass;
using json = nlohmann::json;

namespace cli {

namespace {

bool sIsDirect(uint32_t type) {
    return type == kLinkTypeUSB || type == kLinkTypeTCPIP || type == kLinkTypeSerial;
}

// Opens one module from spec with sharing on; null (after reporting) on failure.
std::unique_ptr<Module> sServe(const Options& options, linkSpec spec) {
    auto module = std::make_unique<Module>(2, true, 0);
    aEtherConfig config;
    module->getConfig(&config);
    config.sharingEnabled = true;
    config.localOnly = !options.network;
    module->setConfig(config);
    aErr err = module->connectFromSpec(spec);
    if (err != aErrNone) {
        reportError("serving " + (spec.serialNumber ? hex8(spec.serialNumber) : reachText(spec)), err);
        return nullptr;
    }
    return module;
}

// The module at address on the bus, or null.
const BusModule* sAt(const std::vector<BusModule>& bus, uint8_t address) {
    for (const BusModule& b : bus)
        if (b.address == address) return &b;
    return nullptr;
}

// Prints the line (or JSON object) that says a module is served.
void sAnnounce(const Options& options, const ServedModule& m, const linkSpec& spec, const aEtherConfig& config,
               uint32_t behind) {
    std::string server = ipText(config.interfaceAddress) + ":" + std::to_string(config.serverPort);
    if (options.json) {
        json j{{"serving", hex8(m.serial)},
               {"model", aDefs_GetModelName(m.model)},
               {"transport", transportName(spec.type)},
               {"server", server},
               {"address", m.address}};
        if (behind) j["behind"] = hex8(behind);
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::string where = behind ? ", address " + std::to_string(m.address) + " behind " + hex8(behind) : "";
        std::printf("serving %s %s (%s) at %s%s%s\n", hex8(m.serial).c_str(), aDefs_GetModelName(m.model),
                    transportName(spec.type).c_str(), server.c_str(), where.c_str(),
                    options.network ? "" : " (this host only)");
    }
    std::fflush(stdout);
}

// The firmware version text of a connected module ("" when it does not answer).
std::string sFirmware(Module* module) {
    SystemClass system;
    system.init(module, 0);
    uint32_t version = 0;
    char text[32] = "";
    if (system.getVersion(&version) == aErrNone) aVersion_ParseString(version, text, sizeof text);
    return text;
}

} // namespace

int runServe(const Options& options) {
    std::vector<uint32_t> serials;
    for (const std::string& a : options.args) {
        uint32_t s = 0;
        if (!parseSerial(a, &s) || s == 0) return reportMessage("not a serial number: " + a, kExitUsage);
        serials.push_back(s);
    }
    const bool named = !options.tcp.empty() || !options.serial.empty();
    // What to open: the link --tcp/--serial names, or every module found directly (not those that another
    // process already shares).
    std::vector<linkSpec> specs;
    for (const Found& f : findModules(options))
        if (sIsDirect(f.spec.type)) specs.push_back(f.spec);
    if (specs.empty()) return reportMessage("no module found to serve", kExitNotFound);

    installStopHandlers();
    std::vector<std::unique_ptr<Module>> served; // links first, then the modules reached through them
    std::vector<ServedModule> shown;             // what the dashboard shows
    int failure = kExitNotFound;
    for (linkSpec spec : specs) {
        // Every module on the link, asked before the link is served (afterwards each silent address would
        // cost the server's whole reply wait). The server announces the serial number its link was opened
        // with, so the link's own module's is learnt here too.
        std::vector<BusModule> bus;
        findOnBus(spec, &bus);
        uint8_t own = static_cast<uint8_t>(spec.moduleAddress);
        for (const BusModule& b : bus)
            if (b.own) {
                own = b.address;
                if (spec.serialNumber == 0) spec.serialNumber = b.serial;
            }
        if (bus.empty()) bus.push_back(BusModule{own ? own : uint8_t(2), spec.serialNumber, uint8_t(spec.model), true});
        if (!own) own = bus.front().address;

        // Which of them to serve: the one --address names, those the serial numbers name, or all. A module
        // asked for that is not on the link is never replaced by another.
        std::vector<BusModule> wanted;
        for (const BusModule& b : bus) {
            if (options.address && b.address != options.address) continue;
            if (!serials.empty() && std::find(serials.begin(), serials.end(), b.serial) == serials.end()) continue;
            wanted.push_back(b);
        }
        if (wanted.empty()) {
            if (named || options.address) {
                std::string asked = options.address ? "at address " + std::to_string(options.address) : "";
                if (!serials.empty()) asked += (asked.empty() ? "" : " with serial number ") + hex8(serials[0]);
                std::string seen;
                for (const BusModule& b : bus) seen += " " + hex8(b.serial) + "@" + std::to_string(b.address);
                reportMessage("no module " + asked + " on " + reachText(spec) + " (it has" + seen + "); nothing served",
                              kExitNotFound);
            }
            continue;
        }
        std::unique_ptr<Module> link = sServe(options, spec);
        if (!link) {
            failure = kExitError;
            continue;
        }
        aEtherConfig config;
        link->getConfig(&config);
        if (link->getModuleAddress() != 0) own = link->getModuleAddress();
        const uint32_t ownSerial = sAt(bus, own) ? sAt(bus, own)->serial : spec.serialNumber;
        std::vector<std::unique_ptr<Module>> behind;
        for (const BusModule& b : wanted) {
            ServedModule m{nullptr, b.serial, b.model, "", transportName(spec.type)};
            m.address = b.address;
            if (b.address == own) {
                m.module = link.get();
                if (!m.serial) m.serial = ownSerial;
            } else {
                // Reached through the served link: one engine link, one server, one more address.
                auto other = std::make_unique<Module>(b.address, false, b.model);
                aErr err = other->connectThroughLinkModule(link.get());
                if (err != aErrNone) {
                    reportError("serving the module at address " + std::to_string(b.address), err);
                    continue;
                }
                m.module = other.get();
                m.behind = ownSerial;
                behind.push_back(std::move(other));
            }
            m.firmware = sFirmware(m.module);
            sAnnounce(options, m, spec, config, m.behind);
            shown.push_back(m);
        }
        served.push_back(std::move(link));
        for (auto& b : behind) served.push_back(std::move(b));
    }
    if (shown.empty()) return failure;
    std::unique_ptr<Dashboard> dashboard;
    if (!options.http.empty()) {
        // The list looks for other modules too, unless the command line named the one module to use.
        dashboard = std::make_unique<Dashboard>(shown, options, !named);
        std::string url;
        if (int code = dashboard->start(options.http, &url); code != kExitOk) return code;
        if (options.json)
            std::printf("%s\n", json{{"dashboard", url}}.dump().c_str());
        else
            std::printf("dashboard at %s\n", url.c_str());
        std::fflush(stdout);
    }
    if (options.verbose) std::fprintf(stderr, "orvex: serving until interrupted (Ctrl-C)\n");
    double start = nowSeconds();
    while (!shouldStop(start, options.seconds)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (options.verbose) std::fprintf(stderr, "orvex: stopping\n");
    dashboard.reset(); // before the modules it shows
    // The modules reached through a link end before the link's own.
    while (!served.empty()) served.pop_back();
    return kExitOk;
}

} // namespace cli
