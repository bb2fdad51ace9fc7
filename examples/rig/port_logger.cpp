// Switches each port of a USB hub off and on again and logs what it reads:
// one CSV row per reading (seconds, port, enabled, volts, amps). A user's
// job, written against the class layer; try it against the simulated rig:
//
//   orvex-sim --model hub8 &            # prints {"tcp_port":N,...}
//   port_logger 127.0.0.1 N ports.csv
//
// Arguments: HOST PORT [CSV file, default: standard output] [ports, default 8]
#include <Orvex.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace Vantrel::Orvex;

namespace {

using Clock = std::chrono::steady_clock;

// Reads one port and writes its row; false when the hub does not answer.
bool sLogPort(std::FILE* csv, Clock::time_point start, PortClass& port, uint8_t index) {
    uint8_t enabled = 0;
    int32_t microvolts = 0, microamps = 0;
    if (port.getEnabled(&enabled) != aErrNone || port.getVbusVoltage(&microvolts) != aErrNone ||
        port.getVbusCurrent(&microamps) != aErrNone)
        return false;
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(csv, "%.3f,%u,%u,%.3f,%.3f\n", t, index, enabled, microvolts / 1e6, microamps / 1e6);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s HOST PORT [CSV] [PORTS]\n", argv[0]);
        return 2;
    }
    std::FILE* csv = argc > 3 && std::strcmp(argv[3], "-") != 0 ? std::fopen(argv[3], "w") : stdout;
    if (!csv) {
        std::perror(argv[3]);
        return 1;
    }
    const int ports = argc > 4 ? std::atoi(argv[4]) : 8;

    Module hub(2, false, 0);
    aEtherConfig config;
    config.sharingEnabled = false;
    hub.setConfig(config);
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = kLinkTypeTCPIP;
    spec.moduleAddress = 2;
    inet_pton(AF_INET, argv[1], &spec.t.ip.ipAddress);
    spec.t.ip.ipPort = static_cast<uint32_t>(std::atoi(argv[2]));
    if (aErr e = hub.connectFromSpec(spec); e != aErrNone) {
        std::fprintf(stderr, "cannot connect to %s:%s: %s\n", argv[1], argv[2], aError_GetErrorText(e));
        return 1;
    }

    std::fprintf(csv, "seconds,port,enabled,volts,amps\n");
    const Clock::time_point start = Clock::now();
    bool ok = true;
    for (int i = 0; i < ports && ok; ++i) {
        PortClass port;
        port.init(&hub, static_cast<uint8_t>(i));
        ok = sLogPort(csv, start, port, static_cast<uint8_t>(i));
        // Off: a hub takes a moment to cut VBUS; on: VBUS rises again.
        for (uint8_t state : {uint8_t(0), uint8_t(1)}) {
            ok = ok && port.setEnabled(state) == aErrNone;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ok = ok && sLogPort(csv, start, port, static_cast<uint8_t>(i));
        }
    }
    if (csv != stdout) std::fclose(csv);
    hub.disconnect();
    if (!ok) std::fprintf(stderr, "the hub stopped answering\n");
    return ok ? 0 : 1;
}
