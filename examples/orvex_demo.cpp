// The Orvex demo: brings up a simulated USB hub with a power-delivery meter
// behind it, opens a TCP link and a serial link to it with the library's
// free-function layer, asks the modules a few questions, and shows what
// crossed the wire. Needs no hardware.
//
//   orvex_demo                 run against an in-process simulated module
//   orvex_demo --port N        run against an orvex-sim already listening on 127.0.0.1:N
#include <Orvex.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

constexpr uint8_t kController = 2; // the hub
constexpr uint8_t kMeter = 4;      // the meter, reached through the hub's link

// Request flags of the UEI layout: bit 6 of the option byte asks to read,
// bit 5 of the specifier marks a request from the host.
constexpr uint8_t kReadFlag = 0x40;
constexpr uint8_t kHostFlag = 0x20;

struct Expect {
    uint8_t address, cmd, option;
};

// Accepts the reply to one read request: same module, command and option.
uint8_t sIsReply(const aPacket* p, const void* ref) {
    const Expect* e = static_cast<const Expect*>(ref);
    return p->address == e->address && p->dataSize >= 3 && p->data[0] == e->cmd && (p->data[1] & 0x3F) == e->option &&
           (p->data[1] & 0xC0) == 0;
}

// Reads one 32-bit value; false when the module does not answer in time or answers with an error.
bool sRead32(uint32_t link, uint8_t address, uint8_t cmd, uint8_t option, uint32_t* value) {
    const uint8_t req[3] = {cmd, static_cast<uint8_t>(kReadFlag | option), kHostFlag};
    aPacket* out = aPacket_CreateWithData(address, sizeof req, req);
    if (!out) return false;
    const aErr err = aLink_PutPacket(link, out);
    aPacket_Destroy(&out);
    if (err != aErrNone) return false;
    const Expect e{address, cmd, option};
    aPacket* reply = aLink_AwaitFirst(link, sIsReply, &e, 1000);
    if (!reply) return false;
    const bool ok = (reply->data[2] & 0x80) == 0 && reply->dataSize == 7;
    if (ok) *value = aUEI_RetrieveInt(&reply->data[3]);
    aPacket_Destroy(&reply);
    return ok;
}

// Prints a module's serial number and firmware version (system entity, command 3).
bool sShowModule(uint32_t link, uint8_t address, const char* label) {
    uint32_t serial = 0, version = 0;
    if (!sRead32(link, address, 3, 9, &serial) || !sRead32(link, address, 3, 7, &version)) {
        std::printf("  %-6s at address %u: no answer\n", label, address);
        return false;
    }
    char text[32] = "";
    aVersion_ParseString(version, text, sizeof text);
    std::printf("  %-6s at address %u: serial number 0x%08X, firmware %s\n", label, address, serial, text);
    return true;
}

// One received sample: the module's timestamp (microseconds) and the value.
struct Sample {
    uint64_t timestamp;
    uint32_t value;
};

// Streams port 0's current (port entity 37, option 2) from the hub for one second through the class layer and
// prints the samples with their times. With an in-process module the current is changed along the way, so
// the samples show it moving. Answers false when nothing arrived.
bool sStreamOneValue(uint16_t port, orvexsim::Simulator* sim) {
    constexpr uint8_t kPort = 37, kCurrent = 2;
    Vantrel::Orvex::Module hub(kController, false, 0);
    linkSpec spec{};
    spec.type = kLinkTypeTCPIP;
    spec.moduleAddress = kController;
    spec.t.ip.ipAddress = htonl(INADDR_LOOPBACK);
    spec.t.ip.ipPort = port;
    aErr err = hub.connectFromSpec(spec);
    if (err != aErrNone) {
        std::printf("  cannot connect the hub through the class layer: %s\n", aError_GetErrorText(err));
        return false;
    }
    Vantrel::Orvex::Link* link = hub.getLink();
    std::mutex lock;
    std::vector<Sample> samples;
    err = link->registerStreamCallback(
        kController, kPort, kCurrent, 0, true,
        [&](const aPacket* packet, void*) {
            Sample s{};
            if (Vantrel::Orvex::Link::getStreamSample(packet, &s.timestamp, &s.value, nullptr) == aErrNone) {
                std::lock_guard<std::mutex> hold(lock);
                samples.push_back(s);
            }
            return uint8_t{0};
        },
        nullptr);
    if (err != aErrNone) {
        std::printf("  cannot start streaming: %s\n", aError_GetErrorText(err));
        return false;
    }
    for (int step = 0; step < 5; ++step) {
        if (sim) sim->module(kController)->setValue(kPort, kCurrent, 0, 152000 + 25000 * step, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    link->registerStreamCallback(kController, kPort, kCurrent, 0, false, nullptr, nullptr);
    std::lock_guard<std::mutex> hold(lock); // no callback runs once the registration is gone
    std::printf("Streamed port 0 current for one second: %zu samples\n", samples.size());
    for (const Sample& s : samples)
        std::printf("  +%7.3f s  %7.3f mA\n", static_cast<double>(s.timestamp - samples.front().timestamp) / 1e6,
                    static_cast<double>(static_cast<int32_t>(s.value)) / 1000.0);
    return !samples.empty();
}

} // namespace

int main(int argc, char** argv) {
    uint16_t externalPort = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            externalPort = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("Orvex %s demo\n", aVersion_GetString());

    std::unique_ptr<orvexsim::Simulator> sim;
    uint16_t port = externalPort;
    std::string pty;
    if (!externalPort) {
        orvexsim::Config config;
        config.modules = {{"hub8", kController, 0}, {"pd-meter", kMeter, 0}};
        config.pty = true;
        config.heartbeatMs = 200;
        sim = std::make_unique<orvexsim::Simulator>();
        std::string error;
        if (!sim->start(config, &error)) {
            std::fprintf(stderr, "cannot start the simulated module: %s\n", error.c_str());
            return 1;
        }
        port = sim->tcpPort();
        pty = sim->ptyPath();
        std::printf("Simulated hub8 with a pd-meter behind it on 127.0.0.1:%u and %s\n", port, pty.c_str());
    }

    int failures = 0;

    // Over TCP, the way a module on the network is reached.
    uint32_t tcp = aLink_CreateTCPIP(0, htonl(INADDR_LOOPBACK), port);
    if (!tcp) {
        std::fprintf(stderr, "cannot open a TCP link to 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("TCP link %u, status %d\n", tcp, static_cast<int>(aLink_GetStatus(tcp)));
    failures += !sShowModule(tcp, kController, "hub");
    if (sim) failures += !sShowModule(tcp, kMeter, "meter");

    // Over the pseudo-terminal, the way a module on a serial port is reached.
    if (!pty.empty()) {
        uint32_t serial = aLink_CreateSerial(1, pty.c_str(), 115200);
        if (!serial) {
            std::fprintf(stderr, "cannot open a serial link on %s\n", pty.c_str());
            ++failures;
        } else {
            std::printf("Serial link %u on %s, status %d\n", serial, pty.c_str(),
                        static_cast<int>(aLink_GetStatus(serial)));
            failures += !sShowModule(serial, kController, "hub");
            aLink_Destroy(&serial);
        }
    }

    if (sim) {
        sim->waitFor(&orvexsim::Counters::heartbeatMatched, 1, 1000);
        const orvexsim::Counters c = sim->counters();
        std::printf(
            "The module saw %llu packets in and sent %llu; %llu route packets (last %d); "
            "%llu of %llu heartbeats answered\n",
            static_cast<unsigned long long>(c.packetsIn), static_cast<unsigned long long>(c.packetsOut),
            static_cast<unsigned long long>(c.routePackets), c.lastRoute,
            static_cast<unsigned long long>(c.heartbeatMatched), static_cast<unsigned long long>(c.heartbeatsSent));
    }
    aLink_Destroy(&tcp);

    // Through the class layer: the module pushes one value on its own and a callback collects it.
    failures += !sStreamOneValue(port, sim.get());

    if (sim) sim->stop();
    if (failures) {
        std::printf("Demo finished with %d failures\n", failures);
        return 1;
    }
    std::printf("Demo finished: every request was answered\n");
    return 0;
}
