// How long a link stays deaf after line noise, and how long destroying a link
// takes when its peer has stopped reading, each beside its baseline:
//   - deaf time: from the moment the simulated module has put a noise burst
//     on the serial line (100 frames that fail their check, or 30,000 noise
//     bytes without a delimiter) until a request of the host is answered,
//     against the same on a clean line;
//   - destroy time: aLink_Destroy of a TCP or serial link whose peer stopped
//     reading while the host still had packets queued, against the same with
//     a peer that reads.
// Every iteration runs on a fresh simulator and link, so nothing a slow
// iteration left behind disturbs the next. Times are wall-clock (manual time).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aPacketFifo.h"
#include "common/link/link_internal.h"
#include "sim/sim.h"
#include "tests/support/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvexsim::Channel;

constexpr uint32_t kSerial = 0x5E000001;
constexpr int kGiveUpMs = 60000; // a measurement that takes longer than this is reported as this

uint8_t sIsReadReply(const aPacket* p, const void*) {
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 12;
}

aPacket* sReadRequest() {
    const uint8_t data[] = {3, 0x40 | 12, 0x20}; // command 3, read option 12, index 0
    return aPacket_CreateWithData(2, 3, data);
}

double sSeconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// A simulator with the link of the wanted kind to it.
struct Rig {
    orvexsim::Simulator sim;
    uint32_t id = 0;

    bool open(bool serial) {
        orvexsim::Config c;
        c.tcp = !serial;
        c.pty = serial;
        std::string error;
        if (!sim.start(c, &error)) return false;
        id = serial ? aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200)
                    : aLink_CreateTCPIP(kSerial, inet_addr("127.0.0.1"), sim.tcpPort());
        if (!id) return false;
        return sim.waitFor([&] { return sim.counters().lastRoute == 1; }, 3000);
    }
    ~Rig() {
        if (id) aLink_Destroy(&id);
        sim.stop();
    }
};

// Requests until one is answered; seconds from `from`.
double sUntilAnswered(uint32_t id, Clock::time_point from) {
    aPacket* request = sReadRequest();
    double took = kGiveUpMs / 1000.0;
    while (sSeconds(from) * 1000 < kGiveUpMs) {
        aLink_PutPacket(id, request);
        const auto asked = Clock::now();
        aPacket* reply = aLink_AwaitFirst(id, sIsReadReply, nullptr, 20);
        if (reply) {
            aPacket_Destroy(&reply);
            took = sSeconds(from);
            break;
        }
        // A link that is not running answers at once: do not spin on it.
        if (sSeconds(asked) < 0.005) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    aPacket_Destroy(&request);
    return took;
}

std::vector<uint8_t> sBadFrames(int count) {
    std::vector<uint8_t> b;
    for (int i = 0; i < count; ++i) b.insert(b.end(), {0x03, 0x11, 0x22, 0x33, 0x00}); // fails its check
    return b;
}

std::vector<uint8_t> sNoise(int count) {
    std::vector<uint8_t> b;
    uint32_t x = 12345;
    for (int i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        b.push_back(static_cast<uint8_t>(1 + (x >> 16) % 255)); // never a delimiter
    }
    return b;
}

// Deaf time after a burst on the serial line: 0 clean, 1 bad frames, 2 noise bytes.
void BM_SerialDeafTime(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Rig rig;
        if (!rig.open(true)) {
            state.SkipWithError("no link");
            return;
        }
        const std::vector<uint8_t> burst = kind == 1   ? sBadFrames(static_cast<int>(state.range(1)))
                                           : kind == 2 ? sNoise(static_cast<int>(state.range(1)))
                                                       : std::vector<uint8_t>{};
        const auto from = Clock::now();
        if (!burst.empty() && !rig.sim.sendRaw(burst, Channel::kPty)) {
            state.SkipWithError("no host on the line");
            return;
        }
        state.SetIterationTime(sUntilAnswered(rig.id, from));
    }
}

// Puts packets until the out-queue holds 900 and the writer has taken none of
// them for 300 ms; false when that does not happen within 20 s.
bool sFillUntilStuck(uint32_t id, uint64_t fifo, const aPacket* p) {
    const auto from = Clock::now();
    while (sSeconds(from) < 20) {
        while (aPacketFifo_GetLength(fifo) < 900) aLink_PutPacket(id, p);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (aPacketFifo_GetLength(fifo) >= 900) return true;
    }
    return false;
}

// Destroy time with packets still queued: range(0) serial, range(1) the peer stopped reading.
// A TCP peer that stopped reading is a listener with small buffers that never
// reads (on loopback the kernel would take megabytes from the link first); a
// serial one is the simulator gone deaf, whose line fills after a few kilobytes.
void BM_DestroyTime(benchmark::State& state) {
    const bool serial = state.range(0) != 0;
    const bool deaf = state.range(1) != 0;
    for (auto _ : state) {
        auto rig = std::make_unique<Rig>();
        orvex::test::Listener listener(16, true);
        int accepted = -1;
        if (!serial && deaf) {
            rig->id = aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), listener.port);
            accepted = listener.accept();
        } else if (!rig->open(serial)) {
            state.SkipWithError("no link");
            return;
        }
        orvex::link::linkRef l = orvex::link::sLookupLinkByID(rig->id);
        if (!l) {
            state.SkipWithError("no link");
            return;
        }
        if (deaf && serial) rig->sim.setDeaf(true);
        aLink_EnablePooledPackets(rig->id, true);
        uint8_t data[28] = {};
        aPacket* p = aPacket_CreateWithData(0x40, 28, data);
        if (!deaf) {
            for (int i = 0; i < 900; ++i) aLink_PutPacket(rig->id, p);
        } else if (!sFillUntilStuck(rig->id, l->outFifo.load(), p)) {
            aPacket_Destroy(&p);
            state.SkipWithError("the line never filled");
            return;
        }
        aPacket_Destroy(&p);
        l.reset();
        const auto from = Clock::now();
        aLink_Destroy(&rig->id);
        state.SetIterationTime(sSeconds(from));
        if (accepted >= 0) ::close(accepted);
    }
}

} // namespace

BENCHMARK(BM_SerialDeafTime)
    ->Args({0, 0})
    ->Args({1, 100})
    ->Args({2, 30000})
    ->ArgNames({"burst", "size"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DestroyTime)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"serial", "deaf"})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
