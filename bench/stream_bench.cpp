// Costs of value streaming, each beside its baseline in this binary:
//   - stream samples from the simulated module over a TCP link, through the
//     stream filter on the reader thread into the cache and the delivery ring,
//     to one registered callback on the dispatch thread; against the same
//     packets handed from the reader thread to a consumer thread through a
//     mutex and a condition variable. Reported: samples per second, drops,
//     and the latency from arrival on the reader thread to the callback
//     (lat_median_us, lat_p99_us). Batch 1 sends one sample and waits for it
//     (pure handoff latency); batch 400 sends bursts (throughput, queueing
//     included). poll:1 makes the dispatch thread sleep 1 ms whenever its
//     ring is empty instead of being woken, to show what polling costs;
//   - the same two handoffs in one process, the calling thread playing the
//     reader (batches of 400, gap_ns apart): the handoff's own latency;
//   - the module streaming every value it has at its highest rate: samples
//     per second taken and delivered, and how many deliveries were dropped;
//   - EntityClass::getUEI32 (one request and its reply through the class
//     layer) while 1,000 samples per second stream on the same link to a
//     registered callback, against the same without streaming;
//   - a Module, direct and shared, with the module streaming every value at
//     its highest rate to one callback while every CPU is kept busy by a
//     spinning thread at normal priority (busy_load.h; more with
//     ORVEX_STREAM_LOAD_PER_CPU), for ORVEX_STREAM_LOAD_SECONDS (60 by
//     default): deliveries dropped at the ring, samples lost before the
//     Link's filter (sent by the module, never seen), and the longest wait of
//     a delivery in the ring (max_wait_ms: how long the dispatch thread was
//     kept off a CPU with work pending) with the most deliveries pending at
//     once. Its baseline is the same run with the machine idle (load:0).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EntityClass.h"
#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "bench/busy_load.h"
#include "cpp/stream_table.h"
#include "sim/sim.h"

using namespace orvex;

namespace {

constexpr uint32_t kSerial = 0x5E000017;
constexpr uint8_t kAddress = 2;
constexpr uint8_t kCmd = 37; // a port entity of the hub model
constexpr uint8_t kOption = 3;
constexpr size_t kSlots = 1 << 16; // sequence numbers wrap here

int64_t sNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One simulator with a fast tick and one engine link to it, shared by every benchmark.
struct Rig {
    orvexsim::Simulator sim;
    uint32_t id = 0;
    Rig() {
        orvexsim::Config config;
        config.tickMs = 1;
        std::string error;
        if (!sim.start(config, &error)) return;
        id = aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), sim.tcpPort());
    }
};

Rig& sRig() {
    static Rig* rig = new Rig;
    return *rig;
}

orvexsim::Packet sSample(uint32_t seq) {
    orvexsim::Packet p;
    p.address = kAddress;
    p.data = {kCmd, kOption, 0x40, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 3; i >= 0; --i) p.data.push_back(static_cast<uint8_t>(seq >> (8 * i)));
    p.data.push_back(0);
    return p;
}

uint32_t sSeq(const aPacket* p) {
    return (uint32_t{p->data[12]} << 24) | (uint32_t{p->data[13]} << 16) | (uint32_t{p->data[14]} << 8) | p->data[15];
}

bool sIsBenchSample(const aPacket* p) {
    return p->dataSize == 17 && p->data[0] == kCmd && p->data[1] == kOption && (p->data[2] & 0x40);
}

// Arrival and delivery times by sequence number; the reader writes arrivals, the consumer deliveries.
struct Timing {
    std::vector<std::atomic<int64_t>> arrived = std::vector<std::atomic<int64_t>>(kSlots);
    std::vector<int64_t> delivered = std::vector<int64_t>(kSlots);
    std::atomic<uint64_t> count{0};

    void deliver(const aPacket* p) {
        const uint32_t seq = sSeq(p);
        delivered[seq % kSlots] = sNowNs();
        count.fetch_add(1, std::memory_order_release);
    }
    // Median and 99th percentile of delivered - arrived over [first, last), in microseconds.
    void report(benchmark::State& state, uint32_t first, uint32_t last) {
        std::vector<double> lat;
        lat.reserve(last - first);
        for (uint32_t s = first; s != last; ++s) {
            const int64_t a = arrived[s % kSlots].load(std::memory_order_acquire);
            lat.push_back(static_cast<double>(delivered[s % kSlots] - a) / 1000.0);
        }
        if (lat.empty()) return;
        std::sort(lat.begin(), lat.end());
        state.counters["lat_median_us"] = lat[lat.size() / 2];
        state.counters["lat_p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
    }
};

// ---- the stream filter path -----------------------------------------------------------

struct FilterPath {
    cpp::StreamState stream;
    Timing timing;
};

uint8_t sTimedStreamFilter(const aPacket* p, const void* ref) {
    auto* path = static_cast<FilterPath*>(const_cast<void*>(ref));
    if (sIsBenchSample(p)) path->timing.arrived[sSeq(p) % kSlots].store(sNowNs(), std::memory_order_release);
    return cpp::StreamState::filter(p, &path->stream);
}

// ---- the baseline: a mutex, a condition variable and a queue of packet copies -----------------

struct CondvarPath {
    std::mutex m;
    std::condition_variable cv;
    std::deque<aPacket> queue;
    bool stop = false;
    Timing timing;
    std::thread consumer;

    CondvarPath() {
        consumer = std::thread([this] {
            std::unique_lock<std::mutex> lock(m);
            for (;;) {
                cv.wait(lock, [&] { return stop || !queue.empty(); });
                if (queue.empty()) return;
                aPacket p = queue.front();
                queue.pop_front();
                lock.unlock();
                timing.deliver(&p);
                lock.lock();
            }
        });
    }
    ~CondvarPath() {
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_one();
        consumer.join();
    }
};

uint8_t sTimedCondvarFilter(const aPacket* p, const void* ref) {
    auto* path = static_cast<CondvarPath*>(const_cast<void*>(ref));
    if (!sIsBenchSample(p)) return 0;
    path->timing.arrived[sSeq(p) % kSlots].store(sNowNs(), std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(path->m);
        path->queue.push_back(*p);
    }
    path->cv.notify_one();
    return 1;
}

// Sends batch samples per iteration and waits until each reached the consumer or was dropped (dropped() counts
// those, so a drop ends the wait instead of hanging it).
template <class Path, class Dropped>
void sRun(benchmark::State& state, Path& path, aPacketFilter filter, Dropped dropped) {
    Rig& rig = sRig();
    if (!rig.id) {
        state.SkipWithError("no link to the simulator");
        return;
    }
    const uint32_t batch = static_cast<uint32_t>(state.range(0));
    aLink_InstallUserPacketFilter(rig.id, filter, &path);
    uint32_t seq = 0;
    const uint32_t first = seq;
    for (auto _ : state) {
        const uint64_t want = path.timing.count.load() + batch;
        for (uint32_t i = 0; i < batch; ++i) rig.sim.sendPacket(sSample(seq++), orvexsim::Channel::kTcp);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (path.timing.count.load(std::memory_order_acquire) + dropped() < want) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError("samples lost");
                break;
            }
            std::this_thread::yield();
        }
    }
    aLink_InstallUserPacketFilter(rig.id, nullptr, nullptr);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    path.timing.report(state, seq - first > kSlots ? seq - kSlots : first, seq);
}

void BM_StreamFilterToCallback(benchmark::State& state) {
    cpp::setDispatchPollForTest(state.range(1) != 0);
    auto path = std::make_unique<FilterPath>();
    path->stream.insert(
        cpp::makeStreamKey(kAddress, kCmd, kOption, 0, 0),
        [&path](const aPacket* p, void*) {
            path->timing.deliver(p);
            return uint8_t{0};
        },
        nullptr);
    path->stream.startDispatch();
    sRun(state, *path, &sTimedStreamFilter, [&path] { return path->stream.dropped(); });
    state.counters["dropped"] = static_cast<double>(path->stream.dropped());
    path->stream.stopDispatch();
    cpp::setDispatchPollForTest(false);
}

void BM_MutexCondvarBaseline(benchmark::State& state) {
    auto path = std::make_unique<CondvarPath>();
    sRun(state, *path, &sTimedCondvarFilter, [] { return uint64_t{0}; });
    state.counters["dropped"] = 0;
}

// ---- the same handoffs without the socket: the calling thread plays the reader ---------------------

// A sample with its sequence number as the value, as the filter sees it.
aPacket sPacket(uint32_t seq) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = kAddress;
    const orvexsim::Packet s = sSample(seq);
    for (uint8_t b : s.data) p.data[p.dataSize++] = b;
    p.byteCount = static_cast<uint8_t>(p.dataSize + 2);
    return p;
}

// Feeds batches of samples gap_ns apart straight into the filter (no link, no simulator), so the figures are the
// handoff's own: arrival on the calling thread to the callback on the dispatch thread.
template <class Path>
void sRunInProcess(benchmark::State& state, Path& path, aPacketFilter filter, uint64_t (*dropped)(Path&)) {
    const uint32_t batch = 400;
    const int64_t gap = state.range(0);
    uint32_t seq = 0;
    for (auto _ : state) {
        const uint64_t want = path.timing.count.load() + batch;
        for (uint32_t i = 0; i < batch; ++i) {
            const aPacket p = sPacket(seq++);
            filter(&p, &path);
            const int64_t until = sNowNs() + gap;
            while (sNowNs() < until) {}
        }
        while (path.timing.count.load(std::memory_order_acquire) + dropped(path) < want) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batch);
    path.timing.report(state, seq > kSlots ? seq - kSlots : 0, seq); // the newest samples, whose times are kept
    state.counters["dropped"] = static_cast<double>(dropped(path));
}

void BM_InProcessRingHandoff(benchmark::State& state) {
    auto path = std::make_unique<FilterPath>();
    path->stream.insert(
        cpp::makeStreamKey(kAddress, kCmd, kOption, 0, 0),
        [&path](const aPacket* p, void*) {
            path->timing.deliver(p);
            return uint8_t{0};
        },
        nullptr);
    path->stream.startDispatch();
    sRunInProcess<FilterPath>(state, *path, &sTimedStreamFilter, [](FilterPath& f) { return f.stream.dropped(); });
    path->stream.stopDispatch();
}

void BM_InProcessCondvarHandoff(benchmark::State& state) {
    auto path = std::make_unique<CondvarPath>();
    sRunInProcess<CondvarPath>(state, *path, &sTimedCondvarFilter, [](CondvarPath&) { return uint64_t{0}; });
}

// ---- the module streaming everything at its highest rate --------------------------------------

struct CountingFilter {
    cpp::StreamState stream;
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> delivered{0};
};

uint8_t sCountingFilter(const aPacket* p, const void* ref) {
    auto* f = static_cast<CountingFilter*>(const_cast<void*>(ref));
    const uint8_t took = cpp::StreamState::filter(p, &f->stream);
    if (took) f->taken.fetch_add(1, std::memory_order_relaxed);
    return took;
}

void BM_ModuleFullSpeed(benchmark::State& state) {
    Rig& rig = sRig();
    if (!rig.id) {
        state.SkipWithError("no link to the simulator");
        return;
    }
    auto f = std::make_unique<CountingFilter>();
    f->stream.insert(
        cpp::makeStreamKey(kAddress, 255, 255, 255, 255),
        [&f](const aPacket*, void*) {
            f->delivered.fetch_add(1, std::memory_order_relaxed);
            return uint8_t{0};
        },
        nullptr);
    f->stream.startDispatch();
    aLink_InstallUserPacketFilter(rig.id, &sCountingFilter, f.get());
    auto module = rig.sim.module(kAddress);
    module->setStreamRate(255, 255, 255, 1, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    module->setStreamRate(255, 255, 255, 0, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the last samples reach the callback
    aLink_InstallUserPacketFilter(rig.id, nullptr, nullptr);
    f->stream.stopDispatch();
    state.counters["samples_per_s"] = static_cast<double>(f->taken.load()) / seconds;
    state.counters["delivered_per_s"] = static_cast<double>(f->delivered.load()) / seconds;
    state.counters["dropped"] = static_cast<double>(f->stream.dropped());
}

// ---- a request round trip while streaming ---------------------------------------------------

// A simulator of its own (one TCP host at a time) and a Module on it through the class layer, sharing off.
struct ClassRig {
    orvexsim::Simulator sim;
    std::unique_ptr<Vantrel::Orvex::Module> module;
    ClassRig() {
        orvexsim::Config config;
        config.tickMs = 1;
        std::string error;
        if (!sim.start(config, &error)) return;
        module = std::make_unique<Vantrel::Orvex::Module>(kAddress, false, 0);
        aEtherConfig ether;
        ether.sharingEnabled = false;
        module->setConfig(ether);
        linkSpec spec{};
        spec.type = kLinkTypeTCPIP;
        spec.moduleAddress = kAddress;
        spec.t.ip.ipAddress = inet_addr("127.0.0.1");
        spec.t.ip.ipPort = sim.tcpPort();
        if (module->connectFromSpec(spec) != aErrNone) module.reset();
    }
};

// EntityClass::getUEI32 of a value that is not streamed (system entity, option 12), while (samples_per_s 1000)
// the module streams another value of the same link every millisecond to a registered callback.
void BM_GetUEI32WhileStreaming(benchmark::State& state) {
    static ClassRig* rig = new ClassRig;
    if (!rig->module) {
        state.SkipWithError("no Module connected to the simulator");
        return;
    }
    const bool streaming = state.range(0) != 0;
    Vantrel::Orvex::Link* link = rig->module->getLink();
    std::atomic<uint64_t> delivered{0};
    if (streaming) {
        if (link->registerStreamCallback(
                kAddress, 3, 7, 0, true,
                [&delivered](const aPacket*, void*) {
                    delivered.fetch_add(1, std::memory_order_relaxed);
                    return uint8_t{0};
                },
                nullptr) != aErrNone) {
            state.SkipWithError("registration failed");
            return;
        }
        rig->sim.module(kAddress)->setStreamRate(3, 7, 0, 1, nullptr); // one sample every millisecond
    }
    Vantrel::Orvex::EntityClass system;
    system.init(rig->module.get(), 3, 0);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint32_t value = 0;
        if (system.getUEI32(12, &value) != aErrNone) {
            state.SkipWithError("no reply");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (streaming) {
        link->registerStreamCallback(kAddress, 3, 7, 0, false, nullptr, nullptr);
        rig->sim.module(kAddress)->setStreamRate(3, 7, 0, 0, nullptr);
        state.counters["samples_per_s"] = static_cast<double>(delivered.load()) / seconds;
    }
}

// ---- streaming every value on a busy machine --------------------------------------------------

unsigned sLoadSeconds() {
    const char* text = std::getenv("ORVEX_STREAM_LOAD_SECONDS");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<unsigned>(n) : 60u;
}

// Spinning threads per CPU under load: ORVEX_STREAM_LOAD_PER_CPU, 1 by default.
unsigned sLoadPerCpu() {
    const char* text = std::getenv("ORVEX_STREAM_LOAD_PER_CPU");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

// Stream samples the simulator has sent: every packet out but the replies to requests and the heartbeats.
uint64_t sSamplesSent(const orvexsim::Simulator& sim) {
    const orvexsim::Counters c = sim.counters();
    return c.packetsOut - c.moduleRequests - c.heartbeatsSent - c.syncAnswers;
}

void BM_StreamEverythingUnderLoad(benchmark::State& state) {
    const bool shared = state.range(0) != 0;
    const bool loaded = state.range(1) != 0;
    orvexsim::Simulator sim;
    orvexsim::Config config;
    config.tickMs = 1;
    std::string error;
    if (!sim.start(config, &error)) {
        state.SkipWithError("no simulator");
        return;
    }
    auto module = std::make_unique<Vantrel::Orvex::Module>(kAddress, false, 0);
    aEtherConfig ether;
    ether.sharingEnabled = shared;
    module->setConfig(ether);
    linkSpec spec{};
    spec.type = kLinkTypeTCPIP;
    spec.moduleAddress = kAddress;
    spec.t.ip.ipAddress = inet_addr("127.0.0.1");
    spec.t.ip.ipPort = sim.tcpPort();
    if (module->connectFromSpec(spec) != aErrNone) {
        state.SkipWithError("no Module connected to the simulator");
        return;
    }
    Vantrel::Orvex::Link* link = module->getLink();
    std::atomic<uint64_t> delivered{0};
    const unsigned seconds = sLoadSeconds();
    double elapsed = 0;
    uint64_t sent = 0, dropped = 0;
    cpp::DispatchMeasure measure;
    for (auto _ : state) {
        std::unique_ptr<bench::BusyLoad> load;
        if (loaded) load = std::make_unique<bench::BusyLoad>(bench::usableCpus() * sLoadPerCpu());
        state.counters["load_threads"] = load ? load->threads() : 0;
        cpp::setDispatchMeasureForTest(true);
        const uint64_t sentBefore = sSamplesSent(sim);
        if (link->registerStreamCallback(
                kAddress, 255, 255, 255, true,
                [&delivered](const aPacket*, void*) {
                    delivered.fetch_add(1, std::memory_order_relaxed);
                    return uint8_t{0};
                },
                nullptr) != aErrNone) {
            state.SkipWithError("registration failed");
            break;
        }
        sim.module(kAddress)->setStreamRate(255, 255, 255, 1, nullptr);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        sim.module(kAddress)->setStreamRate(255, 255, 255, 0, nullptr);
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // What is still on its way arrives: wait until the count stands still for half a second.
        for (uint64_t last = ~uint64_t{0}; last != delivered.load() + dropped;) {
            last = delivered.load() + dropped;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            link->getStreamDeliveriesDropped(&dropped);
        }
        sent = sSamplesSent(sim) - sentBefore;
        measure = cpp::dispatchMeasureForTest();
        cpp::setDispatchMeasureForTest(false);
        link->registerStreamCallback(kAddress, 255, 255, 255, false, nullptr, nullptr);
    }
    const uint64_t seen = delivered.load() + dropped;
    state.counters["seconds"] = elapsed;
    state.counters["samples_per_s"] = static_cast<double>(sent) / elapsed;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["delivered"] = static_cast<double>(delivered.load());
    state.counters["dropped"] = static_cast<double>(dropped);
    state.counters["lost_before_filter"] = static_cast<double>(sent > seen ? sent - seen : 0);
    state.counters["max_wait_ms"] = static_cast<double>(measure.maxWaitNs) / 1e6;
    state.counters["max_pending"] = measure.maxPending;
    module.reset();
}

} // namespace

BENCHMARK(BM_StreamFilterToCallback)
    ->ArgNames({"batch", "poll"})
    ->Args({1, 0})
    ->Args({400, 0})
    ->Args({1, 1})
    ->Args({400, 1})
    ->UseRealTime();
BENCHMARK(BM_MutexCondvarBaseline)->ArgName("batch")->Arg(1)->Arg(400)->UseRealTime();
BENCHMARK(BM_InProcessRingHandoff)->ArgName("gap_ns")->Arg(2000)->Arg(0)->UseRealTime();
BENCHMARK(BM_InProcessCondvarHandoff)->ArgName("gap_ns")->Arg(2000)->Arg(0)->UseRealTime();
BENCHMARK(BM_ModuleFullSpeed)->Iterations(10)->UseRealTime();
BENCHMARK(BM_GetUEI32WhileStreaming)->ArgName("samples_per_s")->Arg(0)->Arg(1000)->UseRealTime();
BENCHMARK(BM_StreamEverythingUnderLoad)
    ->ArgNames({"shared", "load"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime();

BENCHMARK_MAIN();
