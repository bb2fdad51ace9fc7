// Costs of the link engine, each beside its baseline in this binary:
//   - a request/reply round trip (a UEI read: 3 data bytes out, 7 back)
//     through a running TCP link to the simulated module, against the same
//     bytes over a plain blocking TCP socket to the same simulator, and
//     against a condition-variable ping-pong between two threads (two thread
//     handoffs; a link adds none of its own: a caller that finds the out-queue
//     empty writes its request itself, and reads the reply itself as it waits);
//   - packets per second one way, pooled writes on and off;
//   - the share of a core an idle link costs, against the idle simulator alone.
// Every benchmark but the idle one reports cpu_s_per_10k: process CPU seconds
// (getrusage, so the simulator's I/O thread is included) per 10,000 round
// trips or packets.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "aLink.h"
#include "sim/sim.h"
#include "tests/support/link_exchange.h"
#include "tests/support/sim_host.h"
#include "tests/support/timing.h"

namespace {

constexpr uint32_t kSerial = 0x5E000001;

// Records process CPU per 10,000 iterations of the timed loop.
class CpuMeter {
  public:
    explicit CpuMeter(benchmark::State& s) : state_(s), start_(orvex::test::processCpuSeconds()) {}
    ~CpuMeter() {
        const double used = orvex::test::processCpuSeconds() - start_;
        const double n = static_cast<double>(state_.iterations()) * perIteration_;
        if (n > 0) state_.counters["cpu_s_per_10k"] = used / n * 10000.0;
    }
    void setPerIteration(double n) { perIteration_ = n; }

  private:
    benchmark::State& state_;
    double start_;
    double perIteration_ = 1;
};

// The firmware-version read of tests/support/link_exchange.h.
const uint8_t* const kRequest = orvex::test::kReadRequestBytes;
constexpr size_t kRequestSize = sizeof orvex::test::kReadRequestBytes;
constexpr size_t kReplySize = 9; // address, size 7, 7 data bytes

void BM_LinkRoundTrip(benchmark::State& state) {
    uint32_t id = aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), orvex::test::sharedSimulator().tcpPort());
    if (!id) {
        state.SkipWithError("no link");
        return;
    }
    aPacket* request = aPacket_CreateWithData(kRequest[0], kRequest[1], kRequest + 2);
    {
        CpuMeter cpu(state);
        for (auto _ : state) {
            aLink_PutPacket(id, request);
            aPacket* reply = aLink_AwaitFirst(id, orvex::test::isReadReply, nullptr, 1000);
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

void BM_RawSocketRoundTrip(benchmark::State& state) {
    const orvex::test::HostEnd raw = orvex::test::connectLoopback(orvex::test::sharedSimulator().tcpPort());
    if (!raw.valid()) {
        state.SkipWithError("no connection");
        return;
    }
    const int fd = raw.fd();
    {
        CpuMeter cpu(state);
        for (auto _ : state) {
            if (::send(fd, kRequest, kRequestSize, 0) != static_cast<ssize_t>(kRequestSize)) {
                state.SkipWithError("send");
                break;
            }
            uint8_t reply[kReplySize];
            size_t got = 0;
            while (got < kReplySize) {
                const ssize_t n = ::recv(fd, reply + got, kReplySize - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got != kReplySize) {
                state.SkipWithError("recv");
                break;
            }
        }
    }
}

void BM_CondVarPingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; // guarded by m: 0 main's, 1 the partner's, 2 stop
    std::thread partner([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return turn != 0; });
            if (turn == 2) return;
            turn = 0;
            cv.notify_all();
        }
    });
    {
        CpuMeter cpu(state);
        for (auto _ : state) {
            std::unique_lock<std::mutex> l(m);
            turn = 1;
            cv.notify_all();
            cv.wait(l, [&] { return turn == 0; });
        }
    }
    {
        std::lock_guard<std::mutex> l(m);
        turn = 2;
    }
    cv.notify_all();
    partner.join();
}

// What a link costs while nothing happens: process CPU as a share of one core
// over two seconds with a running link to the idle simulator (range 1), against
// the simulator alone (range 0), whose own timers are the baseline.
void BM_Idle(benchmark::State& state) {
    orvexsim::Simulator& sim = orvex::test::sharedSimulator();
    uint32_t id = 0;
    if (state.range(0) != 0) {
        id = aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), sim.tcpPort());
        if (!id) {
            state.SkipWithError("no link");
            return;
        }
        sim.waitFor([&] { return sim.counters().lastRoute == 1; }, 2000);
    }
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = orvex::test::processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += orvex::test::processCpuSeconds() - cpu0;
        wall += w;
        state.SetIterationTime(w);
    }
    if (wall > 0) state.counters["core_share_pct"] = cpu / wall * 100.0;
    if (id) aLink_Destroy(&id);
}

// Packets of 30 bytes to an address no module has (recorded, never answered),
// in batches well below the out-queue's capacity; each batch ends when the
// simulator has received all of it.
void BM_LinkOneWay(benchmark::State& state) {
    constexpr int kBatch = 500;
    orvexsim::Simulator& sim = orvex::test::sharedSimulator();
    uint32_t id = aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), sim.tcpPort());
    if (!id) {
        state.SkipWithError("no link");
        return;
    }
    aLink_EnablePooledPackets(id, state.range(0) != 0);
    uint8_t data[28] = {};
    aPacket* p = aPacket_CreateWithData(0x40, 28, data);
    sim.waitFor([&] { return sim.counters().lastRoute == 1; }, 2000);
    uint64_t target = sim.counters().unknownAddress;
    {
        CpuMeter cpu(state);
        cpu.setPerIteration(kBatch);
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i) aLink_PutPacket(id, p);
            target += kBatch;
            if (!sim.waitFor(&orvexsim::Counters::unknownAddress, target, 5000)) {
                state.SkipWithError("packets lost");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    aPacket_Destroy(&p);
    aLink_Destroy(&id);
}

} // namespace

BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LinkRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Idle)->Arg(0)->Arg(1)->ArgName("link")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondVarPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_LinkOneWay)->Arg(0)->Arg(1)->ArgName("pooled")->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
