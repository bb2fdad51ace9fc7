// Costs of sharing a module, each beside its baseline in this binary:
//   - a UEI read round trip through client link -> sharing server -> direct
//     TCP link -> simulated module, against the same round trip on the direct
//     link alone; the server's internal pairs over inproc:// (the default)
//     and over 127.0.0.1 TCP;
//   - the server's side alone: a plain ZeroMQ DEALER's round trip through it;
//   - requests per second of 1 and of 8 clients at once through one server
//     (the module serialises them);
//   - stream samples per second fanned out to 4 subscribers, and how many of
//     the samples the module sent each subscriber missed.
// Round trips report cpu_us_per_req: process CPU microseconds (getrusage, so
// every thread of the process counts: ZeroMQ's I/O threads, the server's
// tasks, the simulator) per request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aShare.h"
#include "aUEI.h"
#include "common/share/share_internal.h"
#include "tests/support/sim_host.h"
#include "tests/support/timing.h"

namespace {

constexpr uint32_t kSerial = 0x5E000002;
const uint8_t kRead[3] = {3, 0x40 | 12, 0x20}; // command 3, read option 12, index 0

uint8_t sIsReadReply(const aPacket* p, const void*) {
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 12;
}

bool sRoundTrip(uint32_t link, aPacket* request) {
    if (aLink_PutPacket(link, request) != aErrNone) return false;
    aPacket* reply = aLink_AwaitFirst(link, sIsReadReply, nullptr, 1000);
    if (!reply) return false;
    aPacket_Destroy(&reply);
    return true;
}

uint32_t sDirect() {
    return aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), orvex::test::sharedSimulator().tcpPort());
}

// A served link and its server's client link, with the pairs over TCP when asked; 0 on failure.
uint32_t sShared(bool tcpPairs, uint16_t* port) {
    orvex::share::setTcpPairsForTest(tcpPairs);
    uint32_t direct = sDirect();
    uint32_t iface = 0;
    uint32_t client = direct ? aLink_CreateServer(direct, port, &iface, 1) : 0;
    if (!client && direct) aLink_Destroy(&direct);
    return client;
}

void sRoundTrips(benchmark::State& state, uint32_t link) {
    aPacket* request = aPacket_CreateWithData(2, sizeof kRead, kRead);
    for (int i = 0; i < 50; ++i) sRoundTrip(link, request); // warm
    const double cpu0 = orvex::test::processCpuSeconds();
    for (auto _ : state) {
        if (!sRoundTrip(link, request)) {
            state.SkipWithError("no reply");
            break;
        }
    }
    const double cpu = orvex::test::processCpuSeconds() - cpu0;
    if (state.iterations() > 0) state.counters["cpu_us_per_req"] = cpu / static_cast<double>(state.iterations()) * 1e6;
    aPacket_Destroy(&request);
}

void BM_DirectRoundTrip(benchmark::State& state) {
    uint32_t link = sDirect();
    if (!link) {
        state.SkipWithError("no link");
        return;
    }
    sRoundTrips(state, link);
    aLink_Destroy(&link);
}

void BM_SharedRoundTrip(benchmark::State& state) {
    uint16_t port = 0;
    uint32_t link = sShared(state.range(0) != 0, &port);
    if (!link) {
        state.SkipWithError("no server");
        return;
    }
    sRoundTrips(state, link);
    aLink_Destroy(&link);
    orvex::share::setTcpPairsForTest(false);
}

// range(0) clients at once, each doing round trips one after the other.
void BM_SharedClients(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    constexpr int kPerClient = 100;
    uint16_t port = 0;
    uint32_t own = sShared(false, &port);
    if (!own) {
        state.SkipWithError("no server");
        return;
    }
    std::vector<uint32_t> links;
    for (int i = 0; i < clients; ++i) links.push_back(aLink_CreateClient(0x0100007Fu, port, 0));
    std::atomic<int> failed{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (uint32_t l : links) {
            threads.emplace_back([&, l] {
                aPacket* request = aPacket_CreateWithData(2, sizeof kRead, kRead);
                for (int i = 0; i < kPerClient; ++i) {
                    if (!sRoundTrip(l, request)) failed.fetch_add(1);
                }
                aPacket_Destroy(&request);
            });
        }
        for (auto& t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * clients * kPerClient);
    state.counters["failed"] = failed.load();
    for (uint32_t& l : links) aLink_Destroy(&l);
    aLink_Destroy(&own);
}

// Four subscribers; the module streams every readable value of the hub at each of its ticks.
void BM_StreamFanOut4(benchmark::State& state) {
    constexpr int kSubscribers = 4;
    uint16_t port = 0;
    uint32_t own = sShared(false, &port);
    if (!own) {
        state.SkipWithError("no server");
        return;
    }
    orvexsim::Simulator& sim = orvex::test::sharedSimulator();
    std::vector<uint32_t> subs;
    const uint8_t enable[7] = {93, 129, 0x20, 2, 3, 12, 0};
    for (int i = 0; i < kSubscribers; ++i) {
        subs.push_back(aLink_CreateClient(0x0100007Fu, port, 0));
        aPacket* p = aPacket_CreateWithData(2, sizeof enable, enable);
        aLink_PutPacket(subs.back(), p);
        aPacket_Destroy(&p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string error;
    sim.module(2)->setStreamRate(255, 255, 255, 1, &error);
    double received = 0, sent = 0, lost = 0, seconds = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<uint64_t> counts(kSubscribers, 0);
        std::vector<std::thread> readers;
        for (int i = 0; i < kSubscribers; ++i) {
            readers.emplace_back([&, i] {
                while (!stop) {
                    aPacket* p = aLink_AwaitPacket(subs[i], 20);
                    if (!p) continue;
                    if (aUEI_isStreamPacket(p)) ++counts[i];
                    aPacket_Destroy(&p);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t before = sim.counters().packetsOut;
        for (uint64_t& c : counts) c = 0;
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const uint64_t during = sim.counters().packetsOut - before;
        const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<uint64_t> snapshot = counts;                     // what each had when the module's count was read
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the tail in flight arrives
        stop = true;
        for (auto& t : readers) t.join();
        for (int i = 0; i < kSubscribers; ++i) {
            received += static_cast<double>(snapshot[i]);
            // A subscriber may count a few samples of the window's last moment late; lost is what never came.
            if (counts[i] + 50 < during) lost += static_cast<double>(during - counts[i]);
        }
        sent += static_cast<double>(during);
        seconds += window;
    }
    sim.module(2)->setStreamRate(255, 255, 255, 0, &error);
    state.counters["samples_per_s_each"] = received / kSubscribers / seconds;
    state.counters["module_samples_per_s"] = sent / seconds;
    state.counters["lost"] = lost;
    for (uint32_t& l : subs) aLink_Destroy(&l);
    aLink_Destroy(&own);
}

// The same request from a plain DEALER straight to the server (no client link, no client task): what the
// server's side of the round trip costs on its own.
void BM_RawDealerRoundTrip(benchmark::State& state) {
    uint16_t port = 0;
    uint32_t own = sShared(false, &port);
    if (!own) {
        state.SkipWithError("no server");
        return;
    }
    void* ctx = zmq_ctx_new();
    void* dealer = zmq_socket(ctx, ZMQ_DEALER);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    zmq_connect(dealer, endpoint.c_str());
    const uint8_t request[5] = {2, 3, 3, 0x40 | 12, 0x20};
    uint8_t reply[64];
    for (auto _ : state) {
        zmq_send(dealer, request, sizeof request, 0);
        while (zmq_recv(dealer, reply, sizeof reply, 0) != 9) {}
    }
    const int linger = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(dealer);
    zmq_ctx_term(ctx);
    aLink_Destroy(&own);
}

} // namespace

BENCHMARK(BM_DirectRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SharedRoundTrip)->Arg(0)->Arg(1)->ArgName("tcp_pairs")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawDealerRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SharedClients)->Arg(1)->Arg(8)->ArgName("clients")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamFanOut4)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
