// orvex serve: opens modules directly and keeps them shared until
// interrupted. Each module's Link wraps its link in a sharing server (the
// library's default), so every other program on this host, and with
// --network on other hosts, reaches the module through this process, which
// alone owns the device.
#include <arpa/inet.h>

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

} // namespace

int runServe(const Options& options) {
    std::vector<uint32_t> serials;
    for (const std::string& a : options.args) {
        uint32_t s = 0;
        if (!parseSerial(a, &s) || s == 0) return reportMessage("not a serial number: " + a, kExitUsage);
        serials.push_back(s);
    }
    // What to open: the module --tcp/--serial names, or every module found directly (not those that
    // another process already shares), restricted to the serial numbers named.
    std::vector<linkSpec> specs;
    for (const Found& f : findModules(options)) {
        if (!sIsDirect(f.spec.type)) continue;
        if (!serials.empty() && (!options.tcp.empty() || !options.serial.empty())) {
            linkSpec s = f.spec;
            s.serialNumber = serials[0];
            specs.push_back(s);
            break;
        }
        if (!serials.empty() && std::find(serials.begin(), serials.end(), f.spec.serialNumber) == serials.end())
            continue;
        specs.push_back(f.spec);
    }
    if (specs.empty()) return reportMessage("no module found to serve", kExitNotFound);

    installStopHandlers();
    std::vector<std::unique_ptr<Module>> served;
    std::vector<ServedModule> shown; // what the dashboard shows
    for (linkSpec spec : specs) {
        // The server announces the serial number its link was opened with: learn it first, so that
        // other programs can find the module by it.
        if (spec.serialNumber == 0) {
            Module probe(2, true, 0);
            aEtherConfig c;
            probe.getConfig(&c);
            c.sharingEnabled = false;
            probe.setConfig(c);
            if (probe.connectFromSpec(spec) == aErrNone) {
                SystemClass system;
                system.init(&probe, 0);
                system.getSerialNumber(&spec.serialNumber);
            }
        }
        std::unique_ptr<Module> m = sServe(options, spec);
        if (!m) continue;
        SystemClass system;
        system.init(m.get(), 0);
        uint32_t serial = spec.serialNumber;
        uint8_t model = 0;
        system.getSerialNumber(&serial);
        system.getModel(&model);
        aEtherConfig config;
        m->getConfig(&config);
        if (options.json)
            std::printf("%s\n",
                        json{{"serving", hex8(serial)},
                             {"model", aDefs_GetModelName(model)},
                             {"transport", transportName(spec.type)},
                             {"server", ipText(config.interfaceAddress) + ":" + std::to_string(config.serverPort)}}
                            .dump()
                            .c_str());
        else
            std::printf("serving %s %s (%s) at %s:%u%s\n", hex8(serial).c_str(), aDefs_GetModelName(model),
                        transportName(spec.type).c_str(), ipText(config.interfaceAddress).c_str(), config.serverPort,
                        options.network ? "" : " (this host only)");
        std::fflush(stdout);
        uint32_t version = 0;
        char versionText[32] = "";
        if (system.getVersion(&version) == aErrNone) aVersion_ParseString(version, versionText, sizeof versionText);
        shown.push_back(ServedModule{m.get(), serial, model, versionText, transportName(spec.type)});
        served.push_back(std::move(m));
    }
    if (served.empty()) return kExitError;
    std::unique_ptr<Dashboard> dashboard;
    if (!options.http.empty()) {
        // The list looks for other modules too, unless the command line named the one module to use.
        dashboard = std::make_unique<Dashboard>(shown, options, options.tcp.empty() && options.serial.empty());
        std::string url;
        if (!dashboard->start(options.http, &url)) return kExitUsage;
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
    return kExitOk;
}

} // namespace cli
