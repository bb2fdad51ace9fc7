// What finding every module on a link costs at start (orvex list, orvex serve
// and the dashboard do it once per link): findOnBus over a direct TCP link to
// a simulated hub with a power-delivery meter behind it, against what the tool
// did before for the same link, in this binary: open a link, ask the link's
// own module for its serial number and model, close it.
//
// Both open and close their own link, as the tool does; read the result as
// the ratio of the medians (BM_FindOnBus / BM_OwnModuleOnly).
//
//   ninja -C build bus_bench
//   build/bus_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "Orvex.h"
#include "sim/sim.h"
#include "tools/orvex/cli.h"

namespace {

orvexsim::Simulator& sHubWithMeter() {
    static orvexsim::Simulator* sim = [] {
        auto* s = new orvexsim::Simulator;
        orvexsim::Config config;
        config.modules = {{"hub8", 2, 0}, {"pd-meter", 4, 0}};
        std::string error;
        if (!s->start(config, &error)) {
            std::fprintf(stderr, "bus_bench: the simulator did not start: %s\n", error.c_str());
            std::exit(1);
        }
        return s;
    }();
    return *sim;
}

linkSpec sSpec() {
    linkSpec spec{};
    spec.type = kLinkTypeTCPIP;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = sHubWithMeter().tcpPort();
    return spec;
}

void BM_OwnModuleOnly(benchmark::State& state) {
    const linkSpec spec = sSpec();
    for (auto _ : state) {
        Vantrel::Orvex::Module module(2, true, 0);
        aEtherConfig config;
        module.getConfig(&config);
        config.sharingEnabled = false;
        module.setConfig(config);
        if (module.connectFromSpec(spec) != aErrNone) {
            state.SkipWithError("no connection");
            break;
        }
        Vantrel::Orvex::SystemClass system;
        system.init(&module, 0);
        uint32_t serial = 0;
        uint8_t model = 0;
        if (system.getSerialNumber(&serial) != aErrNone || system.getModel(&model) != aErrNone) {
            state.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(serial + model);
    }
}
BENCHMARK(BM_OwnModuleOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindOnBus(benchmark::State& state) {
    const linkSpec spec = sSpec();
    for (auto _ : state) {
        std::vector<cli::BusModule> bus;
        if (cli::findOnBus(spec, &bus) != aErrNone || bus.size() != 2) {
            state.SkipWithError("the bus did not answer");
            break;
        }
        benchmark::DoNotOptimize(bus.data());
    }
}
BENCHMARK(BM_FindOnBus)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
