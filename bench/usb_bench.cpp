// Costs of the USB transport, each beside its baseline in this binary:
//   - a UEI read round trip (3 data bytes out, 7 back) through a running USB
//     link to a fake USB module bridged to a simulated module, against the
//     same round trip through a TCP link to a simulated module of the same
//     kind (its own simulator: one serves one connection at a time);
//   - one read of an idle stream: the USB stream blocks in its transfer wait
//     (up to 1000 ms) where the socket stream answers at once and the link's
//     reader then waits 100 ms (aStream_Wait), so an idle USB reader loops
//     about ten times less often. The USB figure is wall time blocked in the
//     wait: under umockdev libusb polls the emulated node continuously, so
//     CPU figures of the emulated path say nothing about real hardware;
//   - destroying a running link to a healthy module, and resetting one,
//     against the same on a TCP link: the USB reader sits in a transfer wait of
//     up to 1000 ms, which the stop cuts short, where the socket reader waits
//     at most 100 ms. Only the destroy or reset itself is timed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "aLink.h"
#include "aStreamSocket.h"
#include "aStreamUSB.h"
#include "sim/sim.h"
#include "tests/usb/fake_usb.h"

namespace {

constexpr uint32_t kSerial = 0x5E000001;

uint8_t sIsReadReply(const aPacket* p, const void*) {
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 12;
}

// The simulators and the fake USB tree (one per process), shared by every benchmark: a module
// bridged to the first simulator, a module that never sends, and a second simulator for TCP.
struct Bench {
    orvexsim::Simulator sim;
    orvexsim::Simulator tcpSim;
    orvex::test::FakeUsbTree tree;
    bool ok = false;

    Bench() {
        orvexsim::Config config;
        config.modules = {{"hub8", 2, kSerial}};
        std::string error;
        if (!sim.start(config, &error) || !tcpSim.start(config, &error)) return;
        const std::string root = tree.addRootHub(1);
        orvex::test::FakeUsbDevice* dev = tree.device(tree.addDevice(root, 1, orvex::test::moduleSpec("5E000001")));
        tree.addDevice(root, 2, orvex::test::moduleSpec("0000ABCD"));
        ok = dev && dev->bridgeTo(sim.tcpPort()) && sim.waitFor([&] { return sim.tcpConnected(); }, 3000);
    }
};

Bench& sBench() {
    static Bench* bench = new Bench; // lives until the process ends
    return *bench;
}

void sRoundTrips(benchmark::State& state, uint32_t id) {
    aPacket* request = nullptr;
    const uint8_t data[] = {3, 0x40 | 12, 0x20};
    request = aPacket_CreateWithData(2, sizeof data, data);
    for (auto _ : state) {
        aLink_PutPacket(id, request);
        aPacket* reply = aLink_AwaitFirst(id, sIsReadReply, nullptr, 2000);
        if (!reply) {
            state.SkipWithError("no reply");
            break;
        }
        aPacket_Destroy(&reply);
    }
    aPacket_Destroy(&request);
}

void BM_UeiRoundTrip_Usb(benchmark::State& state) {
    if (!sBench().ok) return state.SkipWithError("no fake USB module");
    uint32_t id = aLink_CreateUSB(kSerial);
    if (!id) return state.SkipWithError("no USB link");
    sRoundTrips(state, id);
    aLink_Destroy(&id);
}
BENCHMARK(BM_UeiRoundTrip_Usb)->UseRealTime()->MinTime(2.0);

void BM_UeiRoundTrip_Tcp(benchmark::State& state) {
    if (!sBench().ok) return state.SkipWithError("no simulator");
    uint32_t id = aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), sBench().tcpSim.tcpPort());
    if (!id) return state.SkipWithError("no TCP link");
    sRoundTrips(state, id);
    aLink_Destroy(&id);
}
BENCHMARK(BM_UeiRoundTrip_Tcp)->UseRealTime()->MinTime(2.0);

// One read of a module that has nothing to say.
void BM_IdleRead_Usb(benchmark::State& state) {
    if (!sBench().ok) return state.SkipWithError("no fake USB module");
    aStream* stream = nullptr;
    if (aStream_CreateUSB(0xABCD, &stream) != aErrNone) return state.SkipWithError("no USB stream");
    for (auto _ : state) {
        uint8_t b = 0;
        if (aStream_Read(stream, &b, 1) != aErrNotReady) state.SkipWithError("the idle module sent a byte");
    }
    aStream_Destroy(&stream);
}
BENCHMARK(BM_IdleRead_Usb)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The baseline: what the link's reader does per idle loop on a socket stream: a read that finds
// nothing, then its 100 ms wait for the stream.
void BM_IdleRead_Tcp(benchmark::State& state) {
    if (!sBench().ok) return state.SkipWithError("no simulator");
    aStream* stream = nullptr;
    if (aStream_CreateSocket(inet_addr("127.0.0.1"), sBench().tcpSim.tcpPort(), &stream) != aErrNone) {
        return state.SkipWithError("no socket stream");
    }
    for (auto _ : state) {
        uint8_t b = 0;
        if (aStream_Read(stream, &b, 1) == aErrNotReady) aStream_Wait(stream, 100);
    }
    aStream_Destroy(&stream);
}
BENCHMARK(BM_IdleRead_Tcp)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);

uint32_t sMakeUsb() {
    return aLink_CreateUSB(kSerial);
}
uint32_t sMakeTcp() {
    return aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), sBench().tcpSim.tcpPort());
}

double sSecondsOf(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A link made afresh (not timed), then destroyed (timed).
void sDestroys(benchmark::State& state, uint32_t (*make)()) {
    if (!sBench().ok) return state.SkipWithError("no simulator or fake USB module");
    for (auto _ : state) {
        uint32_t id = make();
        if (!id) return state.SkipWithError("no link");
        state.SetIterationTime(sSecondsOf([&] { aLink_Destroy(&id); }));
    }
}

// One running link, reset again and again (each reset timed).
void sResets(benchmark::State& state, uint32_t (*make)()) {
    if (!sBench().ok) return state.SkipWithError("no simulator or fake USB module");
    uint32_t id = make();
    if (!id) return state.SkipWithError("no link");
    for (auto _ : state) {
        aErr r = aErrNone;
        state.SetIterationTime(sSecondsOf([&] { r = aLink_Reset(id); }));
        if (r != aErrNone) {
            state.SkipWithError("the reset failed");
            break;
        }
    }
    aLink_Destroy(&id);
}

void BM_Destroy_Usb(benchmark::State& state) {
    sDestroys(state, sMakeUsb);
}
BENCHMARK(BM_Destroy_Usb)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Destroy_Tcp(benchmark::State& state) {
    sDestroys(state, sMakeTcp);
}
BENCHMARK(BM_Destroy_Tcp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Reset_Usb(benchmark::State& state) {
    sResets(state, sMakeUsb);
}
BENCHMARK(BM_Reset_Usb)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Reset_Tcp(benchmark::State& state) {
    sResets(state, sMakeTcp);
}
BENCHMARK(BM_Reset_Tcp)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
