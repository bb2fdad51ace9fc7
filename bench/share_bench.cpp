// Costs of sharing a module, each beside its baseline in this binary:
//   - BM_SharedAgainstFloor: a UEI read round trip through client link ->
//     sharing server -> direct TCP link -> simulated module, against its floor:
//     the same round trip on a direct link plus a plain libzmq DEALER -> ROUTER
//     echo round trip of the same frame sizes (5 bytes out, 9 back). The three
//     are measured in interleaved rounds (each round runs all three, in turn
//     first) and reported as medians of the rounds, with the ratio shared /
//     (direct + echo) for the time and for the process CPU per request; a
//     plain DEALER's round trip through the same server, in the same rounds,
//     tells the client link's share (client_ratio) from the server's;
//   - BM_ClientsEightAgainstOne: requests per second of 8 clients at once
//     through one server against one client alone, in interleaved rounds, with
//     every reply checked: lost, misrouted (another client's answer) and
//     duplicated replies are counted (0 expected);
//   - BM_IdleModule: the share of a core a connected, shared, idle Module costs
//     over 10 s, against the process with no Module (the simulator runs as its
//     own process here, so only the library's threads count), and the process's
//     voluntary context switches per second (every wake-up of a thread counts one);
//   - the server's side alone: a plain ZeroMQ DEALER's round trip through it;
//   - stream samples per second fanned out to 4 subscribers, and how many of
//     the samples the module sent each subscriber missed.
// Round trips report CPU as process CPU microseconds per request (getrusage, so
// every thread of the process counts: ZeroMQ's I/O threads, the server's tasks,
// the simulator, the echo's thread).
//
// The client side's thread hand-offs of one shared request. The client link
// used to take six: caller -> link writer (out-queue) -> client task (inproc
// pair) -> ZeroMQ I/O thread (DEALER), and back ZeroMQ I/O thread -> client
// task -> link reader (inproc pair) -> caller (in-queue). Now it takes two: the
// caller sends on the DEALER itself (-> ZeroMQ I/O thread), and the reply
// wakes the caller reading for itself (ZeroMQ I/O thread -> caller); the link
// threads only step in for a caller that does not wait (a put alone, a full
// socket) or while nobody awaits a reply.
//
//   ninja -C build share_bench
//   build/share_bench --benchmark_filter='Floor|EightAgainstOne|Idle'
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Orvex.h"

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

// A direct link to the simulated module: the shared one for the link a server wraps, the second one for
// the direct links measured on their own (a served link is the server's to read: its clients get every
// packet the module sends, and a simulator keeps one connection).
uint32_t sDirect(bool served = false) {
    const uint16_t port = served ? orvex::test::sharedSimulator().tcpPort() : orvex::test::secondSimulator().tcpPort();
    return aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), port);
}

// A served link and its server's client link, with the server's internal pairs over TCP when asked; 0 on
// failure.
uint32_t sShared(bool tcpPairs, uint16_t* port) {
    orvex::share::setTcpPairsForTest(tcpPairs);
    uint32_t direct = sDirect(true);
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

// ---- side by side: the shared round trip against its floor -----------------------------------------------

double sMedian(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A plain libzmq DEALER -> ROUTER echo over loopback TCP, both ends in this process on one context (as a
// client link and its server in one process share CZMQ's): the ROUTER's thread answers every request frame
// with a frame of the shared reply's size.
class Echo {
  public:
    Echo() {
        ctx_ = zmq_ctx_new();
        router_ = zmq_socket(ctx_, ZMQ_ROUTER);
        dealer_ = zmq_socket(ctx_, ZMQ_DEALER);
        const int linger = 0;
        zmq_setsockopt(router_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(dealer_, ZMQ_LINGER, &linger, sizeof linger);
        if (zmq_bind(router_, "tcp://127.0.0.1:*") != 0) return;
        char endpoint[64];
        size_t size = sizeof endpoint;
        zmq_getsockopt(router_, ZMQ_LAST_ENDPOINT, endpoint, &size);
        if (zmq_connect(dealer_, endpoint) != 0) return;
        thread_ = std::thread([this] { serve(); });
        ok_ = true;
    }
    ~Echo() {
        if (ok_) {
            const uint8_t stop[1] = {0};
            zmq_send(dealer_, stop, 1, 0); // a one-byte frame ends the echo
            thread_.join();
        }
        zmq_close(dealer_);
        zmq_close(router_);
        zmq_ctx_term(ctx_);
    }
    bool ok() const { return ok_; }
    bool roundTrip() {
        const uint8_t request[5] = {2, 3, 3, 0x40 | 12, 0x20};
        uint8_t reply[64];
        if (zmq_send(dealer_, request, sizeof request, 0) != sizeof request) return false;
        return zmq_recv(dealer_, reply, sizeof reply, 0) == 9;
    }

  private:
    void serve() {
        const uint8_t reply[9] = {2, 7, 3, 12, 0x20, 0, 0, 0x13, 0x88};
        for (;;) {
            uint8_t identity[256], frame[64];
            const int n = zmq_recv(router_, identity, sizeof identity, 0);
            const int m = zmq_recv(router_, frame, sizeof frame, 0);
            if (n <= 0 || m <= 1) return;
            zmq_send(router_, identity, static_cast<size_t>(n), ZMQ_SNDMORE);
            zmq_send(router_, reply, sizeof reply, 0);
        }
    }
    void* ctx_ = nullptr;
    void* router_ = nullptr; // the echo's thread
    void* dealer_ = nullptr; // the benchmark's thread
    std::thread thread_;
    bool ok_ = false;
};

// Wall and process CPU microseconds per round trip over count round trips; false when one failed.
template <class Trip>
bool sMeasure(int count, Trip trip, double* wallUs, double* cpuUs) {
    const double cpu0 = orvex::test::processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        if (!trip()) return false;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *wallUs = wall / count * 1e6;
    *cpuUs = (orvex::test::processCpuSeconds() - cpu0) / count * 1e6;
    return true;
}

// A plain libzmq DEALER of its own context straight to a sharing server, as a client of another binding
// would talk to it: the shared round trip without the client link.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        ctx_ = zmq_ctx_new();
        dealer_ = zmq_socket(ctx_, ZMQ_DEALER);
        const int linger = 0;
        zmq_setsockopt(dealer_, ZMQ_LINGER, &linger, sizeof linger);
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        ok_ = zmq_connect(dealer_, endpoint.c_str()) == 0;
    }
    ~RawClient() {
        zmq_close(dealer_);
        zmq_ctx_term(ctx_);
    }
    bool ok() const { return ok_; }
    bool roundTrip() {
        const uint8_t request[5] = {2, 3, 3, 0x40 | 12, 0x20};
        uint8_t reply[64];
        if (zmq_send(dealer_, request, sizeof request, 0) != sizeof request) return false;
        zmq_pollitem_t item{dealer_, 0, ZMQ_POLLIN, 0};
        while (zmq_poll(&item, 1, 1000) > 0) {
            if (zmq_recv(dealer_, reply, sizeof reply, 0) == 9) return true;
        }
        return false;
    }

  private:
    void* ctx_ = nullptr;
    void* dealer_ = nullptr;
    bool ok_ = false;
};

// Besides the floor, the same server's round trip from a plain DEALER (server_us): shared_us against it is
// what the client link adds (client_ratio), the rest of the ratio is the server's.
void BM_SharedAgainstFloor(benchmark::State& state) {
    constexpr int kRounds = 15;
    constexpr int kPerRound = 400;
    constexpr int kKinds = 4;
    uint32_t direct = sDirect();
    uint16_t port = 0;
    uint32_t shared = sShared(false, &port);
    Echo echo;
    RawClient raw(port);
    aPacket* request = aPacket_CreateWithData(2, sizeof kRead, kRead);
    if (!direct || !shared || !echo.ok() || !raw.ok() || !request) {
        state.SkipWithError("no link, server or echo");
    } else {
        const std::function<bool()> trips[kKinds] = {
            [&] { return sRoundTrip(direct, request); }, // the direct round trip
            [&] { return echo.roundTrip(); },            // the plain ZeroMQ echo
            [&] { return sRoundTrip(shared, request); }, // the shared round trip
            [&] { return raw.roundTrip(); },             // a plain DEALER through the same server
        };
        for (int i = 0; i < 100; ++i) {
            for (const auto& trip : trips) trip();
        }
        std::vector<double> wall[kKinds], cpu[kKinds];
        for (auto _ : state) {
            bool ok = true;
            int failed = 0;
            for (int round = 0; round < kRounds && ok; ++round) {
                for (int k = 0; k < kKinds && ok; ++k) { // each kind first in turn
                    const int kind = (round + k) % kKinds;
                    ok = sMeasure(kPerRound, trips[kind], &wall[kind].emplace_back(), &cpu[kind].emplace_back());
                    if (!ok) failed = kind;
                }
            }
            static const char* const kKindNames[kKinds] = {"no direct reply", "no echo reply", "no shared reply",
                                                           "no reply through the server to a plain DEALER"};
            if (!ok) state.SkipWithError(kKindNames[failed]);
        }
        const double d = sMedian(wall[0]), e = sMedian(wall[1]), sh = sMedian(wall[2]), sv = sMedian(wall[3]);
        const double cd = sMedian(cpu[0]), ce = sMedian(cpu[1]), cs = sMedian(cpu[2]), cv = sMedian(cpu[3]);
        state.counters["direct_us"] = d;
        state.counters["echo_us"] = e;
        state.counters["shared_us"] = sh;
        state.counters["server_us"] = sv;
        state.counters["ratio"] = d + e > 0 ? sh / (d + e) : 0;
        state.counters["client_ratio"] = sv > 0 ? sh / sv : 0;
        state.counters["cpu_direct_us"] = cd;
        state.counters["cpu_echo_us"] = ce;
        state.counters["cpu_shared_us"] = cs;
        state.counters["cpu_server_us"] = cv;
        state.counters["cpu_ratio"] = cd + ce > 0 ? cs / (cd + ce) : 0;
        state.counters["cpu_client_ratio"] = cv > 0 ? cs / cv : 0;
    }
    aPacket_Destroy(&request);
    if (shared) aLink_Destroy(&shared);
    if (direct) aLink_Destroy(&direct);
}

// ---- 8 clients at once against one ----------------------------------------------------------------------

constexpr uint8_t kOptions[8] = {1, 2, 3, 4, 6, 7, 8, 9}; // readable options of the hub's system entity

struct Tally {
    int answered = 0, lost = 0, misrouted = 0, duplicated = 0;
};

// count reads of 3/option on link, one at a time, every packet that arrives checked.
void sReadMany(uint32_t link, uint8_t option, int count, Tally* t) {
    const uint8_t read[3] = {3, static_cast<uint8_t>(0x40 | option), 0x20};
    aPacket* request = aPacket_CreateWithData(2, sizeof read, read);
    for (int i = 0; i < count; ++i) {
        if (aLink_PutPacket(link, request) != aErrNone) {
            ++t->lost;
            continue;
        }
        aPacket* r = aLink_AwaitPacket(link, 2000);
        if (!r) {
            ++t->lost;
        } else if (r->dataSize >= 2 && r->data[0] == 3 && r->data[1] == option) {
            ++t->answered;
        } else {
            ++t->misrouted;
        }
        if (r) aPacket_Destroy(&r);
    }
    aPacket_Destroy(&request);
}

// Anything still arriving after a client's run is one reply too many.
void sCountExtras(uint32_t link, Tally* t) {
    for (aPacket* extra = aLink_AwaitPacket(link, 100); extra; extra = aLink_AwaitPacket(link, 20)) {
        aPacket_Destroy(&extra);
        ++t->duplicated;
    }
}

void BM_ClientsEightAgainstOne(benchmark::State& state) {
    constexpr int kClients = 8;
    constexpr int kRounds = 7;
    constexpr int kPerClient = 300;
    uint16_t port = 0;
    uint32_t own = sShared(false, &port);
    if (!own) {
        state.SkipWithError("no server");
        return;
    }
    std::vector<uint32_t> links;
    for (int i = 0; i < kClients; ++i) links.push_back(aLink_CreateClient(0x0100007Fu, port, 0));
    std::vector<double> one, eight;
    Tally sum;
    auto add = [&](const Tally& t) {
        sum.answered += t.answered;
        sum.lost += t.lost;
        sum.misrouted += t.misrouted;
        sum.duplicated += t.duplicated;
    };
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            {
                Tally t;
                const auto t0 = std::chrono::steady_clock::now();
                sReadMany(links[0], kOptions[0], kPerClient, &t);
                one.push_back(kPerClient /
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                sCountExtras(links[0], &t);
                add(t);
            }
            std::vector<Tally> tallies(kClients);
            std::vector<std::thread> threads;
            const auto t0 = std::chrono::steady_clock::now();
            for (int c = 0; c < kClients; ++c) {
                threads.emplace_back([&, c] { sReadMany(links[c], kOptions[c], kPerClient, &tallies[c]); });
            }
            for (auto& t : threads) t.join();
            eight.push_back(kClients * kPerClient /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            for (int c = 0; c < kClients; ++c) {
                sCountExtras(links[c], &tallies[c]);
                add(tallies[c]);
            }
        }
    }
    const double r1 = sMedian(one), r8 = sMedian(eight);
    state.counters["rps_1"] = r1;
    state.counters["rps_8"] = r8;
    state.counters["ratio_1_to_8"] = r8 > 0 ? r1 / r8 : 0;
    state.counters["answered"] = sum.answered;
    state.counters["lost"] = sum.lost;
    state.counters["misrouted"] = sum.misrouted;
    state.counters["duplicated"] = sum.duplicated;
    for (uint32_t& l : links) aLink_Destroy(&l);
    aLink_Destroy(&own);
}

// ---- an idle Module -------------------------------------------------------------------------------------

// range(0) 1: a Module connected the default way (shared) to the simulator, then left alone for 10 s;
// range(0) 0: the same 10 s without it.
void BM_IdleModule(benchmark::State& state) {
    std::unique_ptr<Vantrel::Orvex::Module> module;
    if (state.range(0) != 0) {
        const uint16_t port = orvex::test::simProcessPort();
        module = std::make_unique<Vantrel::Orvex::Module>(2, 0);
        if (!port || module->connectTCP("127.0.0.1", port) != aErrNone) {
            state.SkipWithError("no module");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // what connecting started settles
    }
    double cpu = 0, wall = 0, switches = 0;
    for (auto _ : state) {
        rusage u0{}, u1{};
        getrusage(RUSAGE_SELF, &u0);
        const double cpu0 = orvex::test::processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += orvex::test::processCpuSeconds() - cpu0;
        getrusage(RUSAGE_SELF, &u1);
        switches += static_cast<double>(u1.ru_nvcsw - u0.ru_nvcsw) - 1; // the sleep's own
        wall += w;
        state.SetIterationTime(w);
    }
    if (wall > 0) {
        state.counters["core_share_pct"] = cpu / wall * 100.0;
        state.counters["wakes_per_s"] = switches / wall;
    }
}

} // namespace

BENCHMARK(BM_SharedAgainstFloor)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientsEightAgainstOne)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleModule)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("module")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SharedRoundTrip)->Arg(0)->Arg(1)->ArgName("tcp_pairs")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawDealerRoundTrip)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SharedClients)->Arg(1)->Arg(8)->ArgName("clients")->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_StreamFanOut4)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
