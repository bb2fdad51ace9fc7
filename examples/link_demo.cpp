// The free-function demo: brings up a simulated USB hub with a power-delivery meter
// behind it, opens a TCP link and a serial link to it with the library's
// free-function layer, asks the modules a few questions, and shows what
// crossed the wire. Needs no hardware.
//
//   link_demo                  run against an in-process simulated module
//   link_demo --port N         run against an orvex-sim already listening on 127.0.0.1:N
#include <Orvex.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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
    if (sim) sim->stop();
    if (failures) {
        std::printf("Demo finished with %d failures\n", failures);
        return 1;
    }
    std::printf("Demo finished: every request was answered\n");
    return 0;
}
