// What the class layer adds to a request: a typed get (getUEI32 on an entity
// through Module and EntityClass) over a direct TCP link to the simulated
// module, against the link engine's own round trip with the same request
// bytes to the same simulator (put the read request, await the 7-byte reply),
// both in this binary.
//
// Each benchmark reports allocs_per_op: heap allocations (malloc, calloc,
// realloc and everything operator new does through them) made anywhere in the
// process per request in the timed loop, the link's reader and writer threads
// included. The simulator runs as its own process (orvex-sim), so its
// allocations are not counted. The class layer should add none to the
// engine's.
//
//   ninja -C build class_bench
//   build/class_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <string>

#include "Orvex.h"
#include "tests/support/sim_host.h"

// ---- counting allocations -------------------------------------------------------------
// The program's own malloc family counts and hands on to glibc's.

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<uint64_t> gAllocations{0}; // any thread
} // namespace

extern "C" void* malloc(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    __libc_free(p);
}

namespace {

using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Module;

constexpr uint8_t kAddress = 2;
constexpr uint8_t kSystem = 3;        // the system entity
constexpr uint8_t kInputVoltage = 12; // a 32-bit read-only value of the hub model
constexpr uint32_t kSerial = 0x5E000002;

// Counts allocations over the timed loop and reports them per iteration.
class AllocMeter {
  public:
    explicit AllocMeter(benchmark::State& s) : state_(s), start_(gAllocations.load()) {}
    ~AllocMeter() {
        const double n = double(state_.iterations());
        if (n > 0) state_.counters["allocs_per_op"] = double(gAllocations.load() - start_) / n;
    }

  private:
    benchmark::State& state_;
    uint64_t start_;
};

linkSpec sSpec() {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = kLinkTypeTCPIP;
    spec.serialNumber = kSerial;
    spec.t.ip.ipAddress = inet_addr("127.0.0.1");
    spec.t.ip.ipPort = orvex::test::simProcessPort();
    return spec;
}

uint8_t sIsReadReply(const aPacket* p, const void*) {
    return p->dataSize == 7 && p->data[0] == kSystem && p->data[1] == kInputVoltage;
}

void BM_EngineRoundTrip(benchmark::State& state) {
    const linkSpec spec = sSpec();
    if (spec.t.ip.ipPort == 0) {
        state.SkipWithError("no simulator");
        return;
    }
    uint32_t id = aLink_CreateTCPIP(spec.serialNumber, spec.t.ip.ipAddress, uint16_t(spec.t.ip.ipPort));
    if (!id) {
        state.SkipWithError("no link");
        return;
    }
    const uint8_t data[3] = {kSystem, 0x40 | kInputVoltage, 0x20};
    aPacket* request = aPacket_CreateWithData(kAddress, sizeof data, data);
    {
        AllocMeter allocs(state);
        for (auto _ : state) {
            aLink_PutPacket(id, request);
            aPacket* reply = aLink_AwaitFirst(id, sIsReadReply, nullptr, 1000);
            if (!reply) {
                state.SkipWithError("no reply");
                break;
            }
            aPacket_Destroy(&reply);
        }
    }
    aPacket_Destroy(&request);
    aLink_Destroy(&id);
}

class SystemEntity : public EntityClass {
  public:
    explicit SystemEntity(Module* m) { init(m, kSystem, 0); }
};

void BM_ClassGetUEI32(benchmark::State& state) {
    Module module(kAddress, false, 0);
    aEtherConfig config;
    config.sharingEnabled = false; // a direct link, as the baseline's
    if (module.setConfig(config) != aErrNone || module.connectFromSpec(sSpec()) != aErrNone) {
        state.SkipWithError("no link");
        return;
    }
    SystemEntity system(&module);
    uint32_t value = 0;
    {
        AllocMeter allocs(state);
        for (auto _ : state) {
            if (system.getUEI32(kInputVoltage, &value) != aErrNone) {
                state.SkipWithError("no reply");
                break;
            }
            benchmark::DoNotOptimize(value);
        }
    }
}

BENCHMARK(BM_EngineRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ClassGetUEI32)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
