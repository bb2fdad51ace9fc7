// Discovery time as users feel it: from the call to its return (and to the
// first callback), each beside the protocol's floor measured in this binary.
//   - TCP/IP enumeration with 1 and with 20 simulated modules answering,
//     against the 2000 ms reply wait alone (a UDP socket that waits for a
//     datagram that never comes): the enumeration cannot end sooner, since
//     it ends 2000 ms after the last new module.
//   - Beacon discovery of one local sharing server: the time from the call
//     to the callback (a callback that stops at the first answer, so the call
//     returns right after it), against one beacon interval (100 ms: a receive
//     attempt on a beacon that hears nothing); and a whole discovery (a
//     callback that goes on) against its 22 receive attempts of 100 ms.
// Everything multicasts, so the program first moves into a private network
// namespace of its own with a veth pair (192.0.2.1) and never sends on the
// machine's interfaces; it exits with a message where no namespace can be made.
// Run: discovery_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aNetInterface.h"
#include "aShare.h"
#include "common/discovery/discovery_internal.h"
#include "common/share/share_internal.h"
#include "platform/udp.h"
#include "sim/sim.h"
#include "tests/support/netns.h"

using namespace orvex;

namespace {

using Clock = std::chrono::steady_clock;

double sMs(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The floor: the reply wait on a socket bound like the enumeration's, with nothing arriving.
void BM_TcpipReplyWaitFloor(benchmark::State& state) {
    plat::Socket s = plat::kPlatSocketNone;
    plat::udpCreate(&s);
    plat::udpSetReuseAddress(s, true);
    plat::udpBind(s, 0, discovery::kTcpipReplyPort);
    for (auto _ : state) {
        uint8_t b[16];
        size_t n = 0;
        plat::udpReceiveFrom(s, b, sizeof b, discovery::kTcpipReplyWaitMs, &n, nullptr, nullptr);
    }
    plat::socketClose(s);
}

struct FirstCall {
    Clock::time_point start;
    double firstMs = -1;
    int calls = 0;
};

bool sTimeFirst(const linkSpec*, bool* success, void* ref) {
    FirstCall* f = static_cast<FirstCall*>(ref);
    if (f->calls++ == 0) f->firstMs = sMs(Clock::now() - f->start);
    *success = true;
    return true;
}

void BM_TcpipEnumerate(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<orvexsim::Simulator>> sims;
    for (int i = 0; i < count; ++i) {
        auto sim = std::make_unique<orvexsim::Simulator>();
        orvexsim::Config c;
        c.modules = {{"hub8", 2, 7000u + static_cast<uint32_t>(i)}};
        c.bindAddress = "192.0.2.1";
        c.discovery = true;
        c.discoveryInterface = "192.0.2.1";
        std::string why;
        if (!sim->start(c, &why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        sims.push_back(std::move(sim));
    }
    double firstTotal = 0;
    for (auto _ : state) {
        FirstCall f;
        f.start = Clock::now();
        const uint8_t found = aDiscovery_EnumerateModules(kLinkTypeTCPIP, sTimeFirst, &f, 0);
        if (found != count) {
            state.SkipWithError("not every module was found");
            return;
        }
        firstTotal += f.firstMs;
    }
    state.counters["first_callback_ms"] = firstTotal / static_cast<double>(state.iterations());
}

// The beacon floor: one receive attempt of a discovery on a loopback beacon that hears nothing.
void BM_BeaconIntervalFloor(benchmark::State& state) {
    zBeaconInterface_setAndLock("127.0.0.1");
    std::unique_ptr<share::Beacon> beacon = share::Beacon::open(share::kBeaconPort);
    zBeaconInterface_unlock();
    if (!beacon) {
        state.SkipWithError("no beacon");
        return;
    }
    beacon->subscribe(nullptr, 0);
    for (auto _ : state) {
        std::string sender;
        std::vector<uint8_t> payload;
        beacon->receive(share::kBeaconIntervalMs, &sender, &payload);
    }
}

// One simulated hub behind a local sharing server, for the beacon benchmarks.
struct SharedHub {
    orvexsim::Simulator sim;
    uint32_t client = 0;
    bool start() {
        orvexsim::Config c;
        c.modules = {{"hub8", 2, 0x0B0B0001}};
        std::string why;
        if (!sim.start(c, &why)) return false;
        const uint32_t direct = aLink_CreateTCPIP(0x0B0B0001, 0x0100007Fu, sim.tcpPort());
        uint16_t port = 0;
        uint32_t iface = 0;
        client = direct ? aLink_CreateServer(direct, &port, &iface, 1) : 0;
        return client != 0;
    }
    ~SharedHub() {
        if (client) aLink_Destroy(&client);
    }
};

bool sStopAtFirst(const linkSpec*, bool* success, void* ref) {
    FirstCall* f = static_cast<FirstCall*>(ref);
    if (f->calls++ == 0) f->firstMs = sMs(Clock::now() - f->start);
    *success = true;
    return false;
}

void BM_BeaconDiscovery(benchmark::State& state) {
    const bool whole = state.range(0) != 0;
    SharedHub hub;
    if (!hub.start()) {
        state.SkipWithError("no sharing server");
        return;
    }
    double firstTotal = 0;
    for (auto _ : state) {
        // The server answers for 2 s after a request; a pause lets every discovery start from its silence.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        state.ResumeTiming();
        FirstCall f;
        f.start = Clock::now();
        if (aDiscovery_Enumerate_aEtherModules(whole ? sTimeFirst : sStopAtFirst, &f, 0) != 1) {
            state.SkipWithError("the server was not found once");
            return;
        }
        firstTotal += f.firstMs;
    }
    state.counters["first_callback_ms"] = firstTotal / static_cast<double>(state.iterations());
}

BENCHMARK(BM_BeaconIntervalFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BeaconDiscovery)
    ->ArgName("whole")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_TcpipReplyWaitFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TcpipEnumerate)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    const std::string problem = test::enterPrivateNetns();
    if (!problem.empty() || !test::netnsUp() || !test::addVeth()) {
        std::fprintf(stderr, "discovery_bench: no private network namespace (%s); nothing measured\n",
                     problem.empty() ? "cannot configure it" : problem.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
